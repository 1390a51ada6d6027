// The session's congestion control: the controller built from [transport], the viewer's rate
// requests (clamped to the session's bounds), and the pacing loop's path-epoch check.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "sender_rig.hpp"
#include "service/cc.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/relay_state.hpp"

namespace zv::host::service {
namespace {

using transport::cc::FixedRateController;
using transport::cc::GccEstimator;

TEST(CongestionStart, KindAndControllerFollowTheSettings) {
  struct Row {
    app::CcMode cc;
    bool noise_probe;
    std::uint8_t kind;
    bool fixed;
    std::uint32_t start_rate;  // as the handle keeps it
  };
  const Row rows[] = {
      {app::CcMode::GccMin, false, 0, false, 20'000'000},
      {app::CcMode::GccMin, true, 1, false, 20'000'000},
      {app::CcMode::Fixed, false, 2, true, 0},
      {app::CcMode::Fixed, true, 2, true, 0},  // the noise probe means nothing to fixed
  };
  for (const auto& r : rows) {
    testing::LogCapture log;
    const CcConfig config{r.cc, r.noise_probe, 20'000'000};
    const auto cc = start_congestion_control(config);
    EXPECT_EQ(cc.state().kind, r.kind);
    EXPECT_EQ(cc.state().start_rate_bps.load(), r.start_rate);
    EXPECT_EQ(cc.state().rate_limit_bps.load(), 20'000'000u);
    EXPECT_FALSE(cc.state().rate_limit_requested.load());
    EXPECT_EQ(cc.target_rate_bps(), 20'000'000u);
    cc.with_controller([&](RateController& c) {
      EXPECT_EQ(dynamic_cast<FixedRateController*>(&c) != nullptr, r.fixed);
      if (auto* g = dynamic_cast<GccEstimator*>(&c)) {
        EXPECT_EQ(g->state().params.min_bps, 300'000u);
        EXPECT_EQ(g->state().params.max_bps, 20'000'000u);
        EXPECT_EQ(g->state().params.start_bps, 20'000'000u);
        EXPECT_EQ(g->state().noise_probe, r.noise_probe);
      }
    });
    // The start line shows the configured switches, the noise probe even for fixed.
    const auto lines = log.with("congestion control поднят");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_NE(lines[0].find(r.cc == app::CcMode::Fixed ? "mode=Fixed" : "mode=GccMin"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("start_bps=20000000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(r.noise_probe ? "noise_probe=true" : "noise_probe=false"),
              std::string::npos)
        << lines[0];
  }
}

TEST(ViewerRateRequest, IsClampedToTheSessionsBounds) {
  struct Row {
    std::uint8_t kind;
    std::uint32_t configured, requested, applied;
  };
  const Row rows[] = {
      {0, 20'000'000, 5'000'000, 5'000'000},  // inside the bounds
      {0, 20'000'000, 100'000, 300'000},      // below the estimator's floor
      {1, 20'000'000, 299'999, 300'000},
      {0, 20'000'000, 50'000'000, 20'000'000},  // the viewer cannot lift the host's ceiling
      {2, 20'000'000, 100'000, 100'000},        // fixed goes down to 100 000
      {2, 20'000'000, 1, 100'000},
      {2, 5'000'000, 4'000'000'000u, 5'000'000},
      {0, 200'000, 250'000, 200'000},  // the configured rate wins where bounds cross
  };
  for (const auto& r : rows)
    EXPECT_EQ(clamp_requested_rate(r.kind, r.configured, r.requested), r.applied)
        << int(r.kind) << " " << r.configured << " " << r.requested;
}

TEST(ViewerRateRequest, SwapsTheControllerOnlyForANewLimit) {
  testing::LogCapture log;
  const auto cc = start_congestion_control({app::CcMode::GccMin, false, 20'000'000});
  auto& s = cc.state();
  const RateController* first = s.controller.get();

  EXPECT_EQ(handle_rate_request(cc, 0), 20'000'000u);  // 0 changes nothing at all
  EXPECT_FALSE(s.rate_limit_requested.load());
  EXPECT_EQ(s.controller.get(), first);

  // The configured rate itself (after the clamp) keeps the running controller.
  EXPECT_EQ(handle_rate_request(cc, 90'000'000), 20'000'000u);
  EXPECT_TRUE(s.rate_limit_requested.load());
  EXPECT_EQ(s.controller.get(), first);
  EXPECT_EQ(log.count("запрошенная зрителем скорость ограничена"), 1u) << log.all();

  {
    std::lock_guard l(s.snapshot_mu);
    s.snapshot.emplace();
  }
  EXPECT_EQ(handle_rate_request(cc, 100'000), 300'000u);
  EXPECT_NE(s.controller.get(), first);
  EXPECT_EQ(cc.target_rate_bps(), 300'000u);
  EXPECT_EQ(s.rate_limit_bps.load(), 300'000u);
  EXPECT_EQ(s.start_rate_bps.load(), 300'000u);
  cc.with_controller([](RateController& c) {
    auto* g = dynamic_cast<GccEstimator*>(&c);
    ASSERT_NE(g, nullptr);
    EXPECT_LE(g->state().params.min_bps, g->state().params.max_bps);  // never min > max
  });
  std::lock_guard l(s.snapshot_mu);
  EXPECT_FALSE(s.snapshot.has_value());
}

TEST(ViewerRateRequest, FixedRateFollowsTheClampedRequest) {
  testing::LogCapture log;
  const auto cc = start_congestion_control({app::CcMode::Fixed, false, 5'000'000});
  EXPECT_EQ(handle_rate_request(cc, 50'000), 100'000u);
  EXPECT_EQ(cc.target_rate_bps(), 100'000u);
  EXPECT_EQ(cc.state().start_rate_bps.load(), 0u);
  EXPECT_EQ(handle_rate_request(cc, 900'000'000), 5'000'000u);
  EXPECT_EQ(cc.target_rate_bps(), 5'000'000u);
}

TEST(PathEpoch, ChangesAreCountedLoggedAndToldTheController) {
  testing::LogCapture log;
  auto owned = std::make_unique<testing::RecordingController>(1'000'000);
  auto* controller = owned.get();
  CongestionHandle cc(std::move(owned), 0, 1'000'000, 2);

  // Without a path state nothing is ever compared.
  std::uint32_t last = cc.initial_epoch();
  EXPECT_EQ(last, 0u);
  check_path_epoch(cc, 10, last);
  EXPECT_EQ(cc.state().path_epoch_changes.load(), 0u);

  auto path = std::make_shared<SessionPath>();
  path->path_epoch = 7;
  cc.attach_path(path);
  last = cc.initial_epoch();
  EXPECT_EQ(last, 7u);

  struct Step {
    std::uint32_t epoch;
    std::uint64_t send;
    bool change;
    std::string_view text;  // of the log line
  };
  const Step steps[] = {
      {7, 0, false, ""},           // unchanged
      {8, 0, true, "send=Relay"},  // over a relay
      {8, 0, false, ""},           // the same epoch again
      {3, (0xC0A80105ull << 16) | 4433, true, "send=Direct(192.168.1.5:4433)"},  // back: a change
  };
  int changes = 0;
  std::uint64_t now = 1000;
  for (const auto& s : steps) {
    log.clear();
    path->path_epoch = s.epoch;
    path->direct_send = s.send;
    check_path_epoch(cc, ++now, last);
    EXPECT_EQ(last, s.epoch);
    if (s.change) ++changes;
    EXPECT_EQ(controller->path_changes, changes);
    EXPECT_EQ(cc.state().path_epoch_changes.load(), static_cast<std::uint64_t>(changes));
    EXPECT_EQ(log.count("CC: эпоха пути сменилась"), s.change ? 1u : 0u);
    if (s.change) {
      EXPECT_EQ(controller->last_path_now, now);
      EXPECT_NE(log.all().find(s.text), std::string::npos) << log.all();
      EXPECT_NE(log.all().find(fmt::format("epoch={}", s.epoch)), std::string::npos);
    }
  }
}

// Over a path socket the session's path is the socket's: each switch of its send target is
// one new epoch, and the send address is the socket's packed one.
TEST(PathEpoch, APathSocketsSwitchesAreTheSessionsPathChanges) {
  testing::LogCapture log;
  auto owned = std::make_unique<testing::RecordingController>(1'000'000);
  auto* controller = owned.get();
  CongestionHandle cc(std::move(owned), 0, 1'000'000, 2);
  namespace path = transport::path;
  auto st = path::new_relay_state(path::ipv4_address(198, 51, 100, 1, 3478), path::RelaySlot::Host,
                                  7, 8000, true, {});
  cc.attach_path(std::make_shared<SessionPath>(st));
  const auto direct = path::ipv4_address(203, 0, 113, 9, 40000);
  {
    std::lock_guard lk(st->paths_mu);
    auto p = path::DirectPath::make(direct, path::PathOrigin::Candidate, st->now());
    p.state = path::PathState::Validated;
    st->paths.add_path(p);
    ASSERT_TRUE(path::switch_send_path(*st, direct, st->now(), path::kReasonNominated));
  }
  // The pacing loop's thread may start after the first switch: it is still a change.
  std::uint32_t last = cc.initial_epoch();
  EXPECT_EQ(last, 0u);
  check_path_epoch(cc, 100, last);
  EXPECT_EQ(last, 1u);
  EXPECT_NE(log.all().find("send=Direct(203.0.113.9:40000)"), std::string::npos) << log.all();
  {
    std::lock_guard lk(st->paths_mu);
    path::fall_back_to_relay(*st, st->now(), path::kReasonSilence);
  }
  check_path_epoch(cc, 200, last);
  check_path_epoch(cc, 300, last);
  EXPECT_EQ(last, 2u);
  EXPECT_EQ(controller->path_changes, 2);
  EXPECT_EQ(log.count("CC: эпоха пути сменилась"), 2u);
  EXPECT_NE(log.all().find("send=Relay"), std::string::npos) << log.all();
}

}  // namespace
}  // namespace zv::host::service

// The updater's state: the phase table, the queued confirmation, a confirmation for another
// version, progress throttling and the schedule on a fake clock.
#include <gtest/gtest.h>

#include <deque>
#include <tuple>
#include <vector>

#include "corvane/update/schedule.hpp"
#include "corvane/update/update_state.hpp"

namespace corvane::update {
namespace {

using Kind = InstallBegun::Kind;
using zv::update::CheckOutcome;
using zv::update::Manifest;
using zv::update::UpdateError;

// Every member of two views (the view itself has no comparison).
bool same(const UpdateView& a, const UpdateView& b) {
  return std::tie(a.supported, a.enabled, a.current, a.phase, a.latest, a.notes, a.done, a.total,
                  a.error, a.offered, a.ask) == std::tie(b.supported, b.enabled, b.current, b.phase,
                                                         b.latest, b.notes, b.done, b.total,
                                                         b.error, b.offered, b.ask);
}

Manifest manifest(std::uint32_t patch, std::uint64_t size = 1000) {
  Manifest m;
  m.version = {0, 4, patch};
  m.notes = "Fixes " + std::to_string(patch);
  m.size = size;
  m.file_name = "corvane-0.4." + std::to_string(patch) + ".run";
  return m;
}

CheckResult offered(std::uint32_t patch) {
  return CheckOutcome{CheckOutcome::Kind::Offered, {0, 4, patch}, manifest(patch)};
}
CheckResult up_to_date() {
  return CheckOutcome{CheckOutcome::Kind::UpToDate, {0, 4, 33}, {}};
}
CheckResult outside_rollout() {
  return CheckOutcome{CheckOutcome::Kind::OutsideRollout, {0, 4, 40}, {}};
}
CheckResult failure() {
  return i18n::UiMessage::key("update.err.network", {{"error", "x"}});
}

// A state holding the offer of 0.4.<patch>.
std::unique_ptr<UpdateState> offering(std::uint32_t patch) {
  auto s = std::make_unique<UpdateState>(true, "0.4.33");
  EXPECT_TRUE(s->begin_check());
  s->finish_check(offered(patch));
  return s;
}

TEST(UpdateState, InitialView) {
  UpdateState s(false, "0.4.33");
  const UpdateView v = s.snapshot();
  EXPECT_TRUE(v.supported);
  EXPECT_FALSE(v.enabled);
  EXPECT_EQ(v.current, "0.4.33");
  EXPECT_EQ(v.phase, UpdatePhase::idle);
  EXPECT_FALSE(v.latest);
  EXPECT_FALSE(v.offered);
  EXPECT_FALSE(v.ask);
}

TEST(UpdateState, CheckResultsSetPhaseLatestAndOffer) {
  struct Case {
    const char* name;
    std::vector<CheckResult> checks;  // in order
    UpdatePhase phase;
    std::optional<std::string> latest;
    bool offered;
    bool error;
  };
  const Case cases[] = {
      {"offer", {offered(34)}, UpdatePhase::available, "0.4.34", true, false},
      {"up to date", {up_to_date()}, UpdatePhase::latest, "0.4.33", false, false},
      {"outside the rollout", {outside_rollout()}, UpdatePhase::latest, "0.4.40", false, false},
      {"failure, nothing held", {failure()}, UpdatePhase::error, std::nullopt, false, true},
      {"failure keeps an offer",
       {offered(34), failure()},
       UpdatePhase::available,
       "0.4.34",
       true,
       true},
      {"a newer offer replaces",
       {offered(34), offered(35)},
       UpdatePhase::available,
       "0.4.35",
       true,
       false},
      {"up to date drops the offer",
       {offered(34), up_to_date()},
       UpdatePhase::latest,
       "0.4.33",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState s(true, "0.4.33");
    CheckFinished f;
    for (const auto& r : c.checks) {
      ASSERT_TRUE(s.begin_check());
      EXPECT_EQ(s.snapshot().phase, UpdatePhase::checking);
      f = s.finish_check(r);
    }
    EXPECT_EQ(f.view.phase, c.phase);
    EXPECT_EQ(f.view.latest, c.latest);
    EXPECT_EQ(f.view.offered, c.offered);
    EXPECT_EQ(f.view.error.has_value(), c.error);
    EXPECT_EQ(f.view.notes, c.offered ? "Fixes " + c.latest->substr(4) : "");
    EXPECT_TRUE(same(f.view, s.snapshot()));
  }
}

TEST(UpdateState, OneCheckOrInstallAtATime) {
  auto s = offering(34);
  ASSERT_TRUE(s->begin_check());
  EXPECT_FALSE(s->begin_check());
  // A request while the check runs changes nothing and raises no wake flag.
  const UpdateView before = s->snapshot();
  EXPECT_TRUE(same(s->request_check_now(), before));
  EXPECT_EQ(s->wait_for_wake({}, std::chrono::milliseconds(0)), WakeWait::deadline);
  s->finish_check(offered(34));

  ASSERT_EQ(s->begin_install({"0.4.34", false, false}).kind, Kind::started);
  EXPECT_FALSE(s->begin_check());
  EXPECT_EQ(s->request_check_now().phase, UpdatePhase::downloading);
  EXPECT_EQ(s->begin_install({"0.4.34", false, false}).kind, Kind::already_installing);
}

TEST(UpdateState, InstallBeginsOnlyWithAnOfferOfTheConfirmedVersion) {
  UpdateState none(true, "0.4.33");
  EXPECT_EQ(none.begin_install({"0.4.34", false, false}).kind, Kind::no_offer);

  auto s = offering(34);
  s->cancel_flag() = true;
  const auto begun = s->begin_install({"0.4.34", true, false});
  ASSERT_EQ(begun.kind, Kind::started);
  EXPECT_EQ(begun.manifest->version, (zv::update::Version{0, 4, 34}));
  EXPECT_EQ(begun.view.phase, UpdatePhase::downloading);
  EXPECT_EQ(begun.view.total, 1000u);
  EXPECT_FALSE(s->cancel_flag());

  // A confirmation for a release that is no longer the offer installs nothing: the question is
  // put again for the offered one.
  auto t = offering(35);
  const auto other = t->begin_install({"0.4.34", true, false});
  EXPECT_EQ(other.kind, Kind::other_version);
  EXPECT_EQ(other.view.phase, UpdatePhase::available);
  EXPECT_EQ(other.view.ask, (Confirm{"0.4.35", true, false}));
  EXPECT_TRUE(t->begin_check());  // nothing is installing
}

TEST(UpdateState, ConfirmationDuringACheck) {
  // Started by the check's end when it offers; forgotten when it offers nothing; the second
  // confirmation of the same check replaces the first.
  auto s = offering(34);
  ASSERT_TRUE(s->begin_check());
  EXPECT_EQ(s->begin_install({"0.4.34", false, false}).kind, Kind::queued);
  EXPECT_EQ(s->begin_install({"0.4.34", true, true}).kind, Kind::queued);
  const auto f = s->finish_check(offered(34));
  EXPECT_EQ(f.start, (Confirm{"0.4.34", true, true}));

  ASSERT_TRUE(s->begin_check());
  EXPECT_EQ(s->begin_install({"0.4.34", false, false}).kind, Kind::queued);
  EXPECT_FALSE(s->finish_check(up_to_date()).start);
  ASSERT_TRUE(s->begin_check());
  EXPECT_FALSE(s->finish_check(offered(34)).start);  // dropped, not kept for later
}

TEST(UpdateState, InstallOutcomes) {
  struct Case {
    const char* name;
    InstallOutcome outcome;
    UpdatePhase phase;
    std::optional<i18n::UiMessage> error;
    std::optional<Confirm> ask;
  };
  const Case cases[] = {
      {"started", InstallOutcome::started_installer(), UpdatePhase::installing, std::nullopt,
       std::nullopt},
      {"cancelled", InstallOutcome::failed(UpdateError::cancelled()), UpdatePhase::available,
       i18n::UiMessage::key("update.err.cancelled"), std::nullopt},
      {"installer failed",
       InstallOutcome::failed(UpdateError::launch("installer exited with code 2")),
       UpdatePhase::available,
       i18n::UiMessage::key("update.err.launch", {{"error", "installer exited with code 2"}}),
       std::nullopt},
      {"ask again", InstallOutcome::ask_again({"0.4.34", true, false}), UpdatePhase::available,
       std::nullopt, Confirm{"0.4.34", true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = offering(34);
    ASSERT_EQ(s->begin_install({"0.4.34", false, false}).kind, Kind::started);
    const UpdateView v = s->finish_install(c.outcome);
    EXPECT_EQ(v.phase, c.phase);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.ask, c.ask);
    EXPECT_TRUE(v.offered);
    // The offer stays: another installation may begin (but not while "installing" closes us).
    EXPECT_EQ(s->begin_install({"0.4.34", false, false}).kind, Kind::started);
  }
}

TEST(UpdateState, ProgressIsSentOnWholePercentsAndTheEnd) {
  auto s = offering(34);
  ASSERT_EQ(s->begin_install({"0.4.34", false, false}).kind, Kind::started);
  int sent = 0;
  for (std::uint64_t done = 0; done <= 1000; done += 3)
    if (s->record_progress(done, 1000)) ++sent;
  EXPECT_TRUE(s->record_progress(1000, 1000));
  EXPECT_EQ(sent, 99);  // 1 % to 99 % (300 steps of 3 bytes never land on 1000)
  // No size known: only done == total is sent.
  EXPECT_FALSE(s->record_progress(5, 0));
  EXPECT_TRUE(s->record_progress(0, 0));
  EXPECT_EQ(s->snapshot().done, 0u);
}

TEST(UpdateState, CheckNowRaisesTheWakeFlagOnce) {
  UpdateState s(true, "0.4.33");
  const UpdateView v = s.request_check_now();
  EXPECT_EQ(v.phase, UpdatePhase::checking);
  EXPECT_EQ(s.wait_for_wake({}, std::chrono::milliseconds(0)), WakeWait::woken);
  EXPECT_EQ(s.wait_for_wake({}, std::chrono::milliseconds(0)), WakeWait::deadline);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(s.wait_for_wake(stop.get_token(), std::chrono::milliseconds(60000)), WakeWait::stopped);
}

TEST(UpdateSchedule, WaitsInWholeMillisecondsAndJitters) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  EXPECT_EQ(wait_millis(t0, t0 + nanoseconds(1)), milliseconds(1));
  EXPECT_EQ(wait_millis(t0, t0 + microseconds(2001)), milliseconds(3));
  EXPECT_EQ(wait_millis(t0, t0 + seconds(60)), milliseconds(60000));
  EXPECT_EQ(wait_millis(t0 + seconds(1), t0), milliseconds(0));
  EXPECT_EQ(check_jitter(-1), seconds(0));
  EXPECT_EQ(check_jitter(7200), seconds(7200));
  EXPECT_EQ(check_jitter(7201), seconds(0));
  EXPECT_EQ(check_jitter(1'767'000'000'123'456'789), seconds(1'767'000'000'123'456'789 % 7201));
}

// The schedule on a fake clock: each wait is answered from a script (wake at some point, or
// let the time pass), and the check records when it ran.
struct FakeSchedule {
  using clock = std::chrono::steady_clock;
  clock::time_point now{};
  std::int64_t wall = 1'767'000'000'000'000'000;  // its jitter is (wall mod 7201) s
  bool enabled = true;
  // A wake after this much of a wait, or none (the wait runs out).
  std::deque<std::optional<std::chrono::milliseconds>> wakes;
  int waits_left = 10;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<clock::duration> checks;  // times since start

  void run() {
    run_schedule({
        .now = [&] { return now; },
        .wall_ns = [&] { return wall; },
        .wait =
            [&](std::chrono::milliseconds limit) {
              if (waits_left-- == 0) return WakeWait::stopped;
              waits.push_back(limit);
              std::optional<std::chrono::milliseconds> wake;
              if (!wakes.empty()) {
                wake = wakes.front();
                wakes.pop_front();
              }
              if (wake && *wake < limit) {
                now += *wake;
                return WakeWait::woken;
              }
              now += limit;
              return WakeWait::deadline;
            },
        .checks_enabled = [&] { return enabled; },
        .check = [&] { checks.push_back(now - clock::time_point{}); },
    });
  }
};

TEST(UpdateSchedule, FirstAt60SecondsThenAboutDaily) {
  using namespace std::chrono;
  FakeSchedule f;
  f.waits_left = 3;
  f.run();
  const auto jitter = seconds(f.wall % 7201);
  ASSERT_EQ(f.checks.size(), 3u);
  EXPECT_EQ(f.checks[0], seconds(60));
  EXPECT_EQ(f.checks[1] - f.checks[0], seconds(82800) + jitter);
  EXPECT_GE(f.checks[1] - f.checks[0], hours(23));
  EXPECT_LE(f.checks[1] - f.checks[0], hours(25));
  EXPECT_EQ(f.waits[0], milliseconds(60000));
}

TEST(UpdateSchedule, SwitchedOffChecksOnlyWhenAsked) {
  using namespace std::chrono;
  FakeSchedule f;
  f.enabled = false;
  // Asked for 10 s after start: a check at once; the 60 s deadline stays where it was and
  // passes without a request.
  f.wakes = {milliseconds(10000)};
  f.waits_left = 4;
  f.run();
  ASSERT_EQ(f.checks.size(), 1u);
  EXPECT_EQ(f.checks[0], seconds(10));
  ASSERT_GE(f.waits.size(), 2u);
  EXPECT_EQ(f.waits[1], milliseconds(50000));  // the rest to the first deadline
  EXPECT_EQ(f.waits[2], seconds(82800) + seconds(f.wall % 7201));
}

}  // namespace
}  // namespace corvane::update

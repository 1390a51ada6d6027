// The candidate exchange on explicit times with its sources given by the test: the mapped
// candidate, our generations (the key export on the first, spacing, change and regather
// rules, the list order and merging), and the peer's generations (ignore rules, the entry
// filter, one application per second, rebuilt paths and the fallback when the send address
// is gone).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "path_core_support.hpp"
#include "quic_test_support.hpp"
#include "runtime_support.hpp"
#include "zv/transport/path/candidates.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/path_task.hpp"
#include "zv/transport/path/socket_slot.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using coretest::CoreState;

// Runs a CandidateExchange against a CoreState whose clock the test moves by hand.
// build_path_candidates produces our generations from the sources, handle_path_candidates takes
// the peer's, and both change the path table reached through s.t(). The peer's generations are
// ignored until our first one exists, so tests of that side build once before they hand any in.
// The spacing of one second applies to each direction, which is why the clock is advanced between
// steps.
const sockaddr_storage kHost1 = ipv4_address(192, 168, 1, 20, 5000);
const sockaddr_storage kObserved = ipv4_address(203, 0, 113, 7, 40000);

// Holds the state, the fake sources and the exchange. The sources keep a pointer to the Rig, so it
// must stay where it was built. The exchange is declared last because its constructor uses the
// members above it.
struct Rig {
  CoreState s;
  std::vector<LocalCandidate> hosts{{kHost1, 0x5A0003FF, CandidateKind::Host}};
  bool gather_fails = false;
  int gathers = 0;
  bool export_fails = false;
  int tasks = 0;
  std::optional<PortMappingView> mapping;
  CandidateExchange ex;

  // With false the table starts without a path key, so the first generation has to export one.
  explicit Rig(RelaySlot slot = RelaySlot::Host) : s(slot, false), ex(s.st, sources(), 5000) {}

  ExchangeSources sources() {
    ExchangeSources src;
    // The flag is read at each call, so a test can let one build fail and the next succeed on the
    // same exchange.
    src.export_key = [this]() -> std::optional<PathKey> {
      if (export_fails) return std::nullopt;
      return coretest::kTestKey;
    };
    src.gather =
        [this](std::uint16_t) -> std::expected<std::vector<LocalCandidate>, std::error_code> {
      // Counted before the failure check, so failed walks are included.
      ++gathers;
      if (gather_fails) return std::unexpected(std::make_error_code(std::errc::io_error));
      return hosts;
    };
    src.tun_route = [](const sockaddr_storage&) { return std::optional<std::string>{}; };
    // Counts the start and reports success without running any task.
    src.start_path_task = [this](const std::shared_ptr<RelayState>&) { return ++tasks, true; };
    return src;
  }
  std::optional<proto::PathCandidates> build(std::uint64_t features = kFeaturePathCandidates) {
    return ex.build_path_candidates(features, s.now);
  }
};

// In the lists below, kind 1 marks host candidates and kind 2 the observed and mapped ones.
proto::PathCandidate cand(std::vector<std::uint8_t> ip, std::uint32_t port, std::uint32_t prio,
                          int kind = 1) {
  return proto::PathCandidate{kind, ip, port, prio};
}

// A private external address is only usable behind a public observed one. The result then joins
// the observed IP with the mapping's port, so 6000 and not the observed 40000. A public external
// address needs no observation, while port 0 and loopback give nothing.
TEST(Candidates, MappedCandidate) {
  struct Case {
    std::string name;
    sockaddr_storage external;
    std::optional<sockaddr_storage> observed;
    std::optional<sockaddr_storage> addr;
    std::uint32_t prio;
  } cases[] = {
      {"private behind public", ipv4_address(192, 168, 1, 50, 6000), kObserved,
       ipv4_address(203, 0, 113, 7, 6000), kPrioMappedPrivate},
      {"private, nothing observed", ipv4_address(192, 168, 1, 50, 6000), std::nullopt, std::nullopt,
       0},
      {"private behind private", ipv4_address(192, 168, 1, 50, 6000),
       ipv4_address(10, 1, 1, 1, 7000), std::nullopt, 0},
      {"public", ipv4_address(198, 51, 100, 9, 6000), std::nullopt,
       ipv4_address(198, 51, 100, 9, 6000), kPrioSrflx},
      {"port 0", ipv4_address(198, 51, 100, 9, 0), std::nullopt, std::nullopt, 0},
      {"loopback", ipv4_address(127, 0, 0, 1, 6000), std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto m = mapped_candidate(c.external, c.observed);
    ASSERT_EQ(m.has_value(), c.addr.has_value()) << c.name;
    if (!m) continue;
    EXPECT_TRUE(same_address(m->addr, *c.addr)) << c.name;
    EXPECT_EQ(m->prio, c.prio) << c.name;
  }
}

TEST(Candidates, FirstGenerationExportsTheKeyOnce) {
  Rig r(RelaySlot::Initiator);
  EXPECT_FALSE(r.build(0));  // the exchange is off
  r.export_fails = true;
  // A failed export leaves no key and keeps direct paths off. It also uses up no generation
  // number, since the next successful build is still number 1.
  EXPECT_FALSE(r.build());
  EXPECT_FALSE(r.s.t().key);
  EXPECT_FALSE(r.s.st->direct_enabled.load());
  r.export_fails = false;
  set_observed_address(r.s.st->observed, kObserved);
  r.mapping = PortMappingView{ipv4_address(192, 168, 1, 50, 6000), 5000};
  // The callback is asked for the mapping when a list is built, so the exchange does not depend on
  // a value fixed in advance.
  r.ex.set_port_mapping([&r] { return r.mapping; });
  const auto msg = r.build();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->gen, 1u);
  EXPECT_TRUE(msg->port_mapped);
  // The comparison covers the order as well: observed address, mapped address, then host. The
  // first two share an IP and differ in port, so they stay separate entries.
  const std::vector<proto::PathCandidate> want = {
      cand({203, 0, 113, 7}, 40000, kPrioSrflx, 2),
      cand({203, 0, 113, 7}, 6000, kPrioMappedPrivate, 2),
      cand({192, 168, 1, 20}, 5000, 0x5A0003FF, 1),
  };
  EXPECT_EQ(msg->cands, want);
  EXPECT_EQ(r.s.t().key, coretest::kTestKey);
  EXPECT_TRUE(r.s.st->direct_enabled.load());  // probes and direct datagrams are taken now
  EXPECT_EQ(r.s.t().relay_next, r.s.now);
  // The Initiator waits for the peer to apply the list even without the Host's feature bit.
  EXPECT_TRUE(r.s.t().await_apply);
  EXPECT_EQ(r.tasks, 1);
}

// The starter the sessions use takes the table's lock to keep the task's handle, so the first
// generation must call it with that lock released: before, the first build waited for its own
// lock forever and the session's control task with it.
TEST(Candidates, TheFirstGenerationStartsThePathTaskThroughTheSessionsStarter) {
  Rig r;
  auto src = r.sources();
  // Replaces the counting starter with the real one, since only that one takes the table's lock.
  src.start_path_task = [](const std::shared_ptr<RelayState>& st) {
    start_path_task(testing::test_runtime().context().get_executor(), st);
    return true;
  };
  CandidateExchange ex(r.s.st, std::move(src), 5000);
  std::promise<bool> built;
  auto done = built.get_future();
  // The build runs on its own thread so that the test can give up waiting if it blocks.
  std::jthread caller([&] {
    built.set_value(ex.build_path_candidates(kFeaturePathCandidates, r.s.now).has_value());
  });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the first generation waits for the path table's lock it holds";
    // std::_Exit does not flush stdio, so the failure message has to be written out here.
    std::fflush(stdout);
    // Returning would run the jthread's destructor, which joins a thread that is still blocked,
    // and the test would hang.
    std::_Exit(1);
  }
  EXPECT_TRUE(done.get());
  // The path task now runs on the runtime, so the table may only be read under its lock.
  std::lock_guard lk(r.s.st->paths_mu);
  EXPECT_TRUE(r.s.t().prober);
}

TEST(Candidates, ObservedAddressOnAHostCandidateStaysAHost) {
  Rig r;
  set_observed_address(r.s.st->observed, kHost1);
  const auto msg = r.build();
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->cands.size(), 1u);
  // The observed address equals the host's, so there is one entry and not two. It keeps kind 1 but
  // takes the higher-level kPrioSrflx in place of the gathered priority.
  EXPECT_EQ(msg->cands[0], cand({192, 168, 1, 20}, 5000, kPrioSrflx, 1));
  EXPECT_FALSE(r.s.t().await_apply);  // the Host waits only with the feature bit

  // Needs a fresh Rig, because the other one has already built its first generation.
  Rig w;
  ASSERT_TRUE(w.build(kFeaturePathCandidates | kFeatureHostAwaitsApply));
  EXPECT_TRUE(w.s.t().await_apply);
}

TEST(Candidates, LaterGenerations) {
  Rig r;
  ASSERT_TRUE(r.build());
  set_observed_address(r.s.st->observed, kObserved);
  r.s.now += 999ms;
  EXPECT_FALSE(r.build());  // changed, but within the second
  // 999 ms + 1 ms reaches the full second, and the change refused before is sent now.
  r.s.now += 1ms;
  auto msg = r.build();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->gen, 2u);
  // Two seconds are well past the spacing, so the refusal below can only come from the unchanged
  // list.
  r.s.now += 2s;
  EXPECT_FALSE(r.build());  // nothing changed

  // A regather of level 1 walks the adapters again and sends only on a difference.
  const int walked = r.gathers;
  r.s.st->regather.store(1);
  EXPECT_FALSE(r.build());
  EXPECT_EQ(r.gathers, walked + 1);
  // Level 2 sends a new generation even though the list is the same, unlike level 1 above.
  r.s.st->regather.store(2);
  msg = r.build();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->gen, 3u);

  // A regather taken within the second is served later, not lost.
  r.s.st->regather.store(1);
  r.hosts.push_back({ipv4_address(10, 0, 0, 5, 5000), 0x5A0002FF, CandidateKind::Host});
  EXPECT_FALSE(r.build());
  r.s.now += 1s;
  msg = r.build();
  ASSERT_TRUE(msg);
  // The observed address and two hosts.
  EXPECT_EQ(msg->cands.size(), 3u);

  // A failed walk with entries before still sends, with only the observed address.
  r.s.now += 1s;
  r.gather_fails = true;
  r.s.st->regather.store(1);
  msg = r.build();
  ASSERT_TRUE(msg);
  // Three entries shrink to one: the hosts are dropped and not carried over from the last good
  // walk.
  EXPECT_EQ(msg->cands.size(), 1u);
}

TEST(Candidates, PeerGenerationIgnoreRulesAndEntryFilter) {
  Rig r;
  // Ignoring this message must not record its number, because generation 1 is handed in again
  // below and has to be applied.
  proto::PathCandidates early{1, {cand({198, 51, 100, 1}, 4000, 1)}, false};
  r.ex.handle_path_candidates(kFeaturePathCandidates, early, r.s.now);
  EXPECT_EQ(r.ex.applied_gen(), 0u);  // before our first generation
  ASSERT_TRUE(r.build());

  proto::PathCandidates msg{1, {}, true};
  // Priorities rise with the index, so the result can show both which entries were read and how
  // they were sorted.
  for (std::uint8_t i = 0; i < 10; ++i) msg.cands.push_back(cand({198, 51, 100, i}, 4000, i));
  msg.cands[1] = cand(std::vector<std::uint8_t>(16, 1), 4000, 1);  // IPv6
  msg.cands[2] = cand({198, 51, 100, 2}, 0, 2);                    // port 0
  msg.cands[3] = cand({127, 0, 0, 1}, 4000, 3);                    // loopback
  msg.cands[4] = cand({198, 51, 100, 4}, 4000, 4, 3);              // unknown kind
  r.ex.handle_path_candidates(kFeaturePathCandidates, msg, r.s.now);
  EXPECT_EQ(r.ex.applied_gen(), 1u);
  // Entries 8 and 9 have the highest priorities but are absent, as only the first eight entries
  // are considered. Of those, 1 to 4 are filtered out, and 7, 6, 5 and 0 remain with the highest
  // priority first.
  const std::vector<sockaddr_storage> want = {
      ipv4_address(198, 51, 100, 7, 4000), ipv4_address(198, 51, 100, 6, 4000),
      ipv4_address(198, 51, 100, 5, 4000), ipv4_address(198, 51, 100, 0, 4000)};
  ASSERT_EQ(r.s.t().cands.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(same_address(r.s.t().cands[i], want[i])) << i;
  EXPECT_EQ(r.s.t().paths.size(), 4u);
  EXPECT_EQ(r.s.t().retry_at, r.s.now + 45s);

  // Five seconds exclude the spacing rule, so the message is dropped for its repeated number.
  r.s.now += 5s;
  r.ex.handle_path_candidates(kFeaturePathCandidates, msg, r.s.now);  // same generation
  EXPECT_EQ(r.ex.applied_gen(), 1u);
  EXPECT_FALSE(r.ex.pending());
}

TEST(Candidates, OneApplicationPerSecondTheNewestWins) {
  Rig r;
  ASSERT_TRUE(r.build());
  // The first generation applied may be number 2, since a number only has to be newer than the
  // last one.
  r.ex.handle_path_candidates(kFeaturePathCandidates, {2, {cand({198, 51, 100, 1}, 4000, 1)}},
                              r.s.now);
  EXPECT_EQ(r.ex.applied_gen(), 2u);
  r.s.now += 300ms;
  r.ex.handle_path_candidates(kFeaturePathCandidates, {3, {cand({198, 51, 100, 3}, 4000, 1)}},
                              r.s.now);
  r.s.now += 300ms;
  // Generation 4 replaces the waiting 3, which is never applied.
  r.ex.handle_path_candidates(kFeaturePathCandidates, {4, {cand({198, 51, 100, 4}, 4000, 1)}},
                              r.s.now);
  ASSERT_TRUE(r.ex.pending());
  EXPECT_EQ(r.ex.pending()->gen, 4u);
  // Has the same number as the waiting one but no entries. If it were taken, the path expected at
  // the end would be missing.
  r.ex.handle_path_candidates(kFeaturePathCandidates, {4, {}}, r.s.now);  // not above pending
  // 300 + 300 + 399 = 999 ms after generation 2, one short of the second.
  r.s.now += 399ms;
  r.ex.apply_pending_generation(r.s.now);
  EXPECT_EQ(r.ex.applied_gen(), 2u);
  r.s.now += 1ms;
  // The message it may return does not matter here; the call is made for its effect on the waiting
  // generation.
  r.build();  // the next build applies it
  EXPECT_EQ(r.ex.applied_gen(), 4u);
  ASSERT_EQ(r.s.t().paths.size(), 1u);
  EXPECT_TRUE(same_address(r.s.t().paths[0].addr, ipv4_address(198, 51, 100, 4, 4000)));
}

TEST(Candidates, AnEmptyGenerationKeepsPeerReflexivePathsOnlyTheFirstTime) {
  Rig r;
  ASSERT_TRUE(r.build());
  {
    std::lock_guard lk(r.s.st->paths_mu);
    r.s.t().add_path(
        DirectPath::make(ipv4_address(198, 51, 100, 80, 9), PathOrigin::Prflx, r.s.now));
  }
  // The only entry is IPv6 and gets filtered out, so the generation counts as empty although its
  // list was not.
  r.ex.handle_path_candidates(kFeaturePathCandidates,
                              {1, {cand(std::vector<std::uint8_t>(16, 1), 4000, 1)}}, r.s.now);
  EXPECT_EQ(r.ex.applied_gen(), 1u);
  EXPECT_TRUE(r.s.t().cands.empty());
  EXPECT_EQ(r.s.t().paths.size(), 1u);  // the peer-reflexive path stays
  r.s.now += 1s;
  // The second empty generation clears the table, including the peer-reflexive path.
  r.ex.handle_path_candidates(kFeaturePathCandidates, {2, {}}, r.s.now);
  EXPECT_TRUE(r.s.t().paths.empty());
}

TEST(Candidates, GenerationWithoutTheSendAddressFallsBackToTheRelay) {
  Rig r;
  ASSERT_TRUE(r.build());
  const auto a = ipv4_address(198, 51, 100, 1, 4000);
  r.ex.handle_path_candidates(kFeaturePathCandidates, {1, {cand({198, 51, 100, 1}, 4000, 1)}},
                              r.s.now);
  {
    std::lock_guard lk(r.s.st->paths_mu);
    // Marks the path as validated by hand, standing in for a probe exchange, so that it can become
    // the send path.
    r.s.t().find(a)->state = PathState::Validated;
    switch_send_path(*r.s.st, a, r.s.now, kReasonNominated);
  }
  r.s.now += 1s;
  r.ex.handle_path_candidates(kFeaturePathCandidates, {2, {cand({198, 51, 100, 2}, 4000, 1)}},
                              r.s.now);
  EXPECT_FALSE(r.s.t().send);
  // One step for the switch to the direct path and one for the fallback to the relay.
  EXPECT_EQ(r.s.st->send_epoch.load(), 2u);
  EXPECT_TRUE(r.s.st->confirm_pending.load());
}

// Both ends of a real QUIC connection derive the same path key from their TLS sessions with
// the exporter context of the offer, so the probes of one verify at the other.
TEST(Candidates, BothEndsOfAConnectionExportTheSamePathKey) {
  zv::transport::testing::LoopbackPair pair(false);
  auto [client, server] = pair.establish();
  ASSERT_TRUE(client && server);
  // Both ends have to use the same context, since the exported key depends on it as well as on the
  // TLS session.
  const ExporterContext context = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  CoreState host(RelaySlot::Host, false), viewer(RelaySlot::Initiator, false);
  auto host_src = system_exchange_sources(server, context);
  auto viewer_src = system_exchange_sources(client, context);
  for (auto* src : {&host_src, &viewer_src}) {
    // A default std::expected holds a value, so this is a successful walk with no adapters and the
    // build still yields a generation.
    src->gather = [](std::uint16_t) {
      return std::expected<std::vector<LocalCandidate>, std::error_code>{};
    };
    src->start_path_task = [](const std::shared_ptr<RelayState>&) { return true; };
  }
  CandidateExchange hx(host.st, host_src, 5000), vx(viewer.st, viewer_src, 5001);
  ASSERT_TRUE(hx.build_path_candidates(kFeaturePathCandidates, host.now));
  ASSERT_TRUE(vx.build_path_candidates(kFeaturePathCandidates, viewer.now));
  ASSERT_TRUE(host.t().key && viewer.t().key);
  EXPECT_EQ(*host.t().key, *viewer.t().key);
  EXPECT_NE(*host.t().key, PathKey{});

  proto::ProbeFields f;
  f.kind = proto::probe_kind_long;
  // The probe goes from viewer to Host, so it carries the Initiator's role.
  f.role = static_cast<std::uint8_t>(RelaySlot::Initiator);
  f.nonce = coretest::txid(1);
  std::vector<std::uint8_t> ping(proto::probe_long_size);
  // Encoded with the viewer's key and checked below with the Host's own, which shows that the two
  // exports can be used together.
  ASSERT_TRUE(proto::encode_probe_packet(f, *viewer.t().key, ping));
  EXPECT_TRUE(accept_probe(*host.st, ping, std::nullopt, host.now));
}

}  // namespace
}  // namespace zv::transport::path

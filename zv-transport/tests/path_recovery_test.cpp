// The way back from the relay as cores on explicit times: re-offers, the counters line, the
// dead-tuple check and its renewal backoff, the ECHO retries after a renewal, TUN mappings,
// and the path holds that ECHO answers, their timeouts and new mappings release.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "path_core_support.hpp"
#include "zv/app/log.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/recovery.hpp"
#include "zv/transport/path/relay_leg.hpp"
#include "zv/transport/path/socket_slot.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using coretest::CoreState;

const sockaddr_storage kPublic = ipv4_address(203, 0, 113, 7, 5000);
const sockaddr_storage kPublic2 = ipv4_address(198, 51, 100, 9, 6000);
const sockaddr_storage kPrivate = ipv4_address(192, 168, 1, 5, 5000);

// Collects the log lines written while it lives on this thread.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> sink =
      app::log::make_dispatcher(*app::log::Filter::parse("info"), [this](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
      });
  app::log::ScopedDispatch here{sink};
  std::size_t count(std::string_view text) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
};

// A Client on the relay since `now`, with its own mapping known and a public candidate.
struct ClientOnRelay : CoreState {
  ClientOnRelay() : CoreState(RelaySlot::Initiator) {
    t().own_public = true;
    t().cands = {kPublic};
    t().relay_since = now;
    add(kPublic, PathState::Probing);
  }
};

// --- Re-offers ---------------------------------------------------------------------------------

TEST(Reoffer, FirstAt42sAfterTheReturnThenAfter90AndAfter180AndASwitchResetsThem) {
  ClientOnRelay c;
  const Instant back = c.now;
  auto& t = c.t();

  c.now = back + 41s;
  EXPECT_EQ(run_relay_maintenance(*c.st, c.now).value_or(Instant{}), back + 42s);
  EXPECT_EQ(t.reoffers, 0u);

  struct Step {
    Duration at;             // after the return
    std::uint32_t reoffers;  // after the step
    Duration next_reoffer;   // the deadline after the regather step (after the return)
  };
  const Step steps[] = {{42s, 1, 42s + 90s},
                        {42s + 90s, 2, 42s + 90s + 180s},
                        {42s + 90s + 180s, 3, 42s + 90s + 360s}};
  for (const auto& s : steps) {
    c.now = back + s.at - 1ms;
    run_relay_maintenance(*c.st, c.now);
    EXPECT_EQ(t.reoffers, s.reoffers - 1) << "too early at " << s.at.count();
    c.now = back + s.at;
    c.st->echo_wanted.store(false);
    c.st->regather.store(0);
    const auto wake = run_relay_maintenance(*c.st, c.now);
    EXPECT_EQ(t.reoffers, s.reoffers);
    EXPECT_EQ(t.last_reoffer, c.now);
    EXPECT_TRUE(c.st->echo_wanted.load());
    EXPECT_EQ(wake, c.now + 1s);  // the regather one second later
    // The public path starts over and waits for our new generation.
    const auto& p = t.paths[0];
    EXPECT_EQ(t.own_public, false);
    EXPECT_EQ(p.holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration);
    EXPECT_EQ(p.started, c.now + 3150ms);
    EXPECT_EQ(t.gen_started, c.now);

    c.now += 1s;
    // The counters line may want to run sooner; the re-offer is not before its spacing.
    const auto next = run_relay_maintenance(*c.st, c.now);
    EXPECT_EQ(reoffer_deadline(t), std::optional<Instant>(back + s.next_reoffer));
    ASSERT_TRUE(next);
    EXPECT_LE(*next, back + s.next_reoffer);
    EXPECT_EQ(c.st->regather.load(), 2);
    EXPECT_FALSE(t.reoffer_echo);
  }

  // A switch to a direct path resets the re-offers; the next return starts them again.
  ASSERT_TRUE(switch_send_path(*c.st, kPublic, c.now, kReasonNominated));
  EXPECT_EQ(t.reoffers, 0u);
  EXPECT_FALSE(t.last_reoffer);
  EXPECT_FALSE(reoffer_deadline(t));
  ASSERT_TRUE(switch_send_path(*c.st, std::nullopt, c.now + 5s, kReasonSilence));
  t.paths[0].state = PathState::Failed;
  EXPECT_EQ(reoffer_deadline(t), c.now + 5s + 42s);
}

TEST(Reoffer, DeadlineBaseAndTheConditionsThatHoldItBack) {
  struct Case {
    const char* name;
    void (*change)(ClientOnRelay&);
    std::optional<Duration> deadline;  // after the return
  };
  const Case cases[] = {
      {"plain", [](ClientOnRelay&) {}, 42s},
      {"own generation sent 20 s after the return",
       [](ClientOnRelay& c) { c.t().own_sent_at = c.now + 20s; }, 20s + 55s + 32s},
      {"a late public PING", [](ClientOnRelay& c) { c.t().last_public_ping = c.now + 30s; },
       30s + 32s},
      {"never on the relay, only a PING",
       [](ClientOnRelay& c) {
         c.t().relay_since.reset();
         c.t().last_public_ping = c.now + 1s;
       },
       33s},
      {"nothing to start from", [](ClientOnRelay& c) { c.t().relay_since.reset(); }, {}},
      {"host", [](ClientOnRelay& c) { c.t().role = PathRole::Host; }, {}},
      {"no key", [](ClientOnRelay& c) { c.t().key.reset(); }, {}},
      {"own mapping unknown", [](ClientOnRelay& c) { c.t().own_public.reset(); }, {}},
      {"direct", [](ClientOnRelay& c) { c.t().send = kPublic; }, {}},
      {"echo hold", [](ClientOnRelay& c) { c.t().echo_hold = c.now; }, {}},
      {"echo rearm", [](ClientOnRelay& c) { c.t().echo_rearm = true; }, {}},
      {"reoffer echo pending", [](ClientOnRelay& c) { c.t().reoffer_echo = c.now; }, {}},
      {"private candidates only", [](ClientOnRelay& c) { c.t().cands = {kPrivate}; }, {}},
      {"public path validated",
       [](ClientOnRelay& c) { c.t().paths[0].state = PathState::Validated; },
       {}},
      {"private path validated", [](ClientOnRelay& c) { c.add(kPrivate, PathState::Validated); },
       42s},
  };
  for (const auto& k : cases) {
    ClientOnRelay c;
    const Instant back = c.now;
    k.change(c);
    const auto d = reoffer_deadline(c.t());
    if (k.deadline) {
      EXPECT_EQ(d, std::optional<Instant>(back + *k.deadline)) << k.name;
    } else {
      EXPECT_FALSE(d) << k.name;
    }
  }
}

TEST(Reoffer, MissingCandidatesGetPlainPathsAndOnlyPublicOnesAreHeld) {
  ClientOnRelay c;
  auto& t = c.t();
  t.cands = {kPublic, kPrivate, kPublic2};
  t.paths[0].wait_peer = true;
  t.paths[0].holds = kHoldAfterOwnGeneration | kHoldAwaitEcho;
  c.now += 42s;
  run_relay_maintenance(*c.st, c.now);
  ASSERT_EQ(t.paths.size(), 3u);
  const auto* priv = t.find(kPrivate);
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->holds, 0);
  EXPECT_EQ(priv->started, c.now);
  const auto* pub = t.find(kPublic);
  EXPECT_FALSE(pub->wait_peer);
  EXPECT_EQ(pub->holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration);
  const auto* pub2 = t.find(kPublic2);
  EXPECT_EQ(pub2->holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration);
  EXPECT_EQ(pub2->started, c.now + 3150ms);
}

// --- The counters line -------------------------------------------------------------------------

TEST(PathCounters, LineAtMostEveryTenSecondsOnlyOnAChangeAndOnlyOnTheRelay) {
  LogLines log;
  CoreState c(RelaySlot::Host);
  auto& t = c.t();
  auto& p = c.add(kPublic, PathState::Probing);
  p.tx_pings = 3;
  c.add(kPrivate, PathState::Validated).rx_pongs = 2;
  EXPECT_EQ(format_path_counters(t.paths),
            "203.0.113.7:5000 Probing ping_tx=3 ping_rx=0 pong_rx=0; "
            "192.168.1.5:5000 Validated ping_tx=0 ping_rx=0 pong_rx=2");

  const Instant t0 = c.now;
  struct Step {
    Duration at;
    std::uint32_t tx;  // the first path's ping_tx before the step
    std::size_t lines;
  };
  const Step steps[] = {
      {0s, 3, 1},   // first look: written
      {5s, 4, 1},   // changed but within 10 s
      {10s, 4, 2},  // due and changed
      {20s, 4, 2},  // due, unchanged
      {25s, 5, 2},  // changed, not due
      {30s, 5, 3},  // due and changed since the last line
  };
  for (const auto& s : steps) {
    c.now = t0 + s.at;
    t.paths[0].tx_pings = s.tx;
    const auto wake = run_relay_maintenance(*c.st, c.now);
    EXPECT_EQ(log.count("path: счётчики путей"), s.lines) << s.at.count();
    ASSERT_TRUE(wake);
    EXPECT_LE(*wake, *t.counters_next);
  }
  // A new path counts as a change.
  c.now = t0 + 40s;
  c.add(kPublic2, PathState::Probing);
  run_relay_maintenance(*c.st, c.now);
  EXPECT_EQ(log.count("path: счётчики путей"), 4u);

  // On a direct path: no line, no wake-up for it.
  t.send = kPrivate;
  c.now = t0 + 60s;
  t.paths[0].tx_pings = 99;
  EXPECT_FALSE(run_relay_maintenance(*c.st, c.now));
  EXPECT_FALSE(t.counters_next);
  EXPECT_EQ(log.count("path: счётчики путей"), 4u);
}

// --- Dead tuples -------------------------------------------------------------------------------

// A public path that carried traffic before, PINGed 8 times over 3 s from its lead start
// without an answer.
struct DeadTuple : CoreState {
  Instant lead;
  DeadTuple() : CoreState(RelaySlot::Initiator) {
    t().relay_since = now;
    add(kPublic, PathState::Probing);
    arm();
  }
  DirectPath& path() { return *t().find(kPublic); }
  void arm() {
    t().note_validated_public(kPublic);
    lead = now;
    auto& p = path();
    p.lead_since = lead;
    p.lead_first = lead + 10ms;
    p.lead_pings = 8;
    now = lead + 3s;
  }
};

TEST(DeadTupleCheck, RenewsWhenTheRelayCarriesThePeerAndBacksOff60To300) {
  DeadTuple c;
  auto& t = c.t();
  const Duration expected[] = {60s, 120s, 240s, 300s, 300s};
  for (const auto want : expected) {
    const auto r = check_dead_tuple(t, c.now, c.lead + 10ms + 1s);
    ASSERT_TRUE(r.renew);
    EXPECT_TRUE(same_address(r.renew->addr, kPublic));
    EXPECT_EQ(r.renew->pings, 8u);
    EXPECT_EQ(r.renew->since_ms, 3000u);
    EXPECT_TRUE(t.swap_done);
    EXPECT_EQ(t.swap_echo, c.now + 2s);
    EXPECT_EQ(t.swap_echo_tries, 1);
    EXPECT_EQ(t.swap_next, c.now + want);
    EXPECT_TRUE(t.validated_public.empty());
    EXPECT_FALSE(c.path().lead_since);

    // Armed: nothing more until the episode ends and `swap_next` passes.
    EXPECT_FALSE(check_dead_tuple(t, c.now, c.now).renew);
    t.swap_done = false;
    t.swap_echo.reset();
    c.now = *t.swap_next - 3s;
    c.arm();
    c.now -= 1ms;
    EXPECT_FALSE(check_dead_tuple(t, c.now, c.lead + 2s).renew) << "before swap_next";
    c.now += 1ms;
  }
}

TEST(DeadTupleCheck, WithoutProofThroughTheRelayARelayPingFirstAndNoRenewal) {
  DeadTuple c;
  auto& t = c.t();
  for (const std::optional<Instant> heard :
       {std::optional<Instant>{}, std::optional<Instant>(c.lead + 10ms + 999ms)}) {
    t.swap_probe = false;
    t.relay_next.reset();
    const auto r = check_dead_tuple(t, c.now, heard);
    EXPECT_FALSE(r.renew);
    EXPECT_TRUE(t.swap_probe);
    EXPECT_EQ(t.relay_next, c.now);
    EXPECT_EQ(r.next, c.now);
    EXPECT_FALSE(t.swap_done);
    // Only the first time.
    t.relay_next = c.now + 5s;
    const auto again = check_dead_tuple(t, c.now + 100ms, heard);
    EXPECT_FALSE(again.renew);
    EXPECT_EQ(t.relay_next, c.now + 5s);
    EXPECT_FALSE(again.next);
  }
}

TEST(DeadTupleCheck, PathsThatDoNotCountAndTheTimesToLookAgain) {
  struct Case {
    const char* name;
    void (*change)(DeadTuple&);
    bool next_at_lead_plus_3s;
  };
  const Case cases[] = {
      {"answered after the lead start", [](DeadTuple& c) { c.path().last_answered = c.lead + 1s; },
       false},
      {"the peer's PING after the lead start", [](DeadTuple& c) { c.path().peer_ping_at = c.lead; },
       false},
      {"waiting for the ECHO", [](DeadTuple& c) { c.path().holds = kHoldAwaitEcho; }, false},
      {"waiting for our mapping", [](DeadTuple& c) { c.path().holds = kHoldAwaitOwnMapping; },
       false},
      {"blocked", [](DeadTuple& c) { c.path().blocked_until = c.now + 1s; }, false},
      {"never validated", [](DeadTuple& c) { c.t().validated_public.clear(); }, false},
      {"validated state", [](DeadTuple& c) { c.path().state = PathState::Validated; }, false},
      {"seven PINGs", [](DeadTuple& c) { c.path().lead_pings = 7; }, false},
      {"no PING since the lead start", [](DeadTuple& c) { c.path().lead_first.reset(); }, false},
      {"less than 3 s", [](DeadTuple& c) { c.now = c.lead + 2s; }, true},
      {"on a direct path", [](DeadTuple& c) { c.t().send = kPrivate; }, false},
      {"an ECHO hold", [](DeadTuple& c) { c.t().echo_hold = c.now; }, false},
      {"no key", [](DeadTuple& c) { c.t().key.reset(); }, false},
      {"swap ECHO pending", [](DeadTuple& c) { c.t().swap_echo = c.now + 1s; }, false},
  };
  for (const auto& k : cases) {
    DeadTuple c;
    k.change(c);
    const auto r = check_dead_tuple(c.t(), c.now, c.now);
    EXPECT_FALSE(r.renew) << k.name;
    EXPECT_FALSE(c.t().swap_done) << k.name;
    if (k.next_at_lead_plus_3s)
      EXPECT_EQ(r.next, c.lead + 3s) << k.name;
    else
      EXPECT_FALSE(r.next) << k.name;
  }
  // A Failed path counts like a Probing one.
  DeadTuple c;
  c.path().state = PathState::Failed;
  EXPECT_TRUE(check_dead_tuple(c.t(), c.now, c.now).renew);
}

TEST(SwapEcho, RetriesAtTwoAndFourSecondsThenTheWaitIsDropped) {
  LogLines log;
  CoreState c(RelaySlot::Initiator);
  auto& t = c.t();
  EXPECT_FALSE(poll_swap_echo(t, c.now).send_echo);
  const Instant armed = c.now;
  t.swap_echo = armed + 2s;
  t.swap_echo_tries = 1;
  struct Step {
    Duration at;
    bool send;
    std::optional<Duration> next;
  };
  const Step steps[] = {{1s, false, 2s}, {2s, true, 4s},  {3s, false, 4s},
                        {4s, true, 6s},  {6s, false, {}}, {8s, false, {}}};
  for (const auto& s : steps) {
    const auto r = poll_swap_echo(t, armed + s.at);
    EXPECT_EQ(r.send_echo, s.send) << s.at.count();
    EXPECT_EQ(r.next, s.next ? std::optional<Instant>(armed + *s.next) : std::nullopt)
        << s.at.count();
  }
  EXPECT_FALSE(t.swap_echo);
  EXPECT_EQ(log.count("path: ECHO с нового сокета не ответил — ожидание снято"), 1u);
}

// --- TUN routes --------------------------------------------------------------------------------

TEST(TunMapping, ANewMappingGoesToRebindFirstAndTheSameWithinTwoSecondsDoesNothingMore) {
  ClientOnRelay c;
  c.t().tun = true;
  const auto old = ipv4_address(203, 0, 113, 1, 4000);
  const auto fresh = ipv4_address(203, 0, 113, 1, 4001);
  set_observed_address(c.st->observed, old);

  EXPECT_TRUE(note_tun_mapping(*c.st, fresh, c.now));
  EXPECT_TRUE(c.st->rebind_now.exchange(false));
  {
    std::lock_guard lk(c.st->echo_rebind_mu);
    ASSERT_TRUE(c.st->echo_rebind);
    EXPECT_TRUE(same_address(c.st->echo_rebind->mapping, fresh));
  }
  // Again within 2 s while no BIND_ACK came: taken, no second REBIND.
  EXPECT_TRUE(note_tun_mapping(*c.st, fresh, c.now + 1900ms));
  EXPECT_FALSE(c.st->rebind_now.load());
  // After 2 s the record goes and the answer is the handler's again.
  EXPECT_FALSE(note_tun_mapping(*c.st, fresh, c.now + 2s));
  {
    std::lock_guard lk(c.st->echo_rebind_mu);
    EXPECT_FALSE(c.st->echo_rebind);
  }
  // A BIND_ACK ends the wait at once.
  EXPECT_TRUE(note_tun_mapping(*c.st, fresh, c.now));
  c.st->rebind_ack.fetch_add(1);
  EXPECT_FALSE(note_tun_mapping(*c.st, fresh, c.now + 100ms));

  struct Case {
    const char* name;
    void (*change)(ClientOnRelay&);
    sockaddr_storage addr;
  };
  const Case cases[] = {
      {"no TUN route", [](ClientOnRelay& x) { x.t().tun = false; }, fresh},
      {"the recorded mapping", [](ClientOnRelay&) {}, old},
      {"a private mapping", [](ClientOnRelay&) {}, kPrivate},
      {"on a direct path", [](ClientOnRelay& x) { x.t().send = kPublic; }, fresh},
      {"own mapping unknown", [](ClientOnRelay& x) { x.t().own_public.reset(); }, fresh},
  };
  for (const auto& k : cases) {
    ClientOnRelay x;
    x.t().tun = true;
    set_observed_address(x.st->observed, old);
    {
      std::lock_guard lk(x.st->echo_rebind_mu);
      x.st->echo_rebind = EchoRebind{fresh, 0, x.now};
    }
    k.change(x);
    EXPECT_FALSE(note_tun_mapping(*x.st, k.addr, x.now)) << k.name;
    EXPECT_FALSE(x.st->rebind_now.load()) << k.name;
    std::lock_guard lk(x.st->echo_rebind_mu);
    EXPECT_FALSE(x.st->echo_rebind) << k.name;
  }
  // Not fresh, but an ECHO hold in force: a first mapping is taken too.
  ClientOnRelay h;
  h.t().tun = true;
  h.t().echo_hold = h.now;
  EXPECT_TRUE(note_tun_mapping(*h.st, fresh, h.now));
}

TEST(TunMapping, RouteLinesWhenTheRouteComesAndGoes) {
  LogLines log;
  log_tun_route(std::string("tun0"), false);
  log_tun_route(std::nullopt, true);
  log_tun_route(std::nullopt, false);
  EXPECT_EQ(log.count("path: маршрут к пиру через TUN"), 1u);
  EXPECT_EQ(log.count("tun0"), 1u);
  EXPECT_EQ(log.count("path: маршрут к пиру больше не через TUN — открывающие пакеты снова"), 1u);
}

// --- Holds after ECHO answers ------------------------------------------------------------------

// A Client back on the relay at `back` with its public paths held for the ECHO.
struct HeldForEcho : ClientOnRelay {
  Instant back;
  HeldForEcho() {
    t().cands = {kPublic, kPrivate};
    add(kPrivate, PathState::Validated);
    back = now;
    EXPECT_EQ(hold_public_paths_for_echo(t(), now), 1u);
  }
  DirectPath& pub() { return *t().find(kPublic); }
};

TEST(EchoHolds, QuickSameLateSameAndChangedAnswers) {
  {
    HeldForEcho c;
    EXPECT_EQ(c.pub().holds, kHoldAwaitEcho);
    EXPECT_EQ(c.pub().started, c.back + 20s);
  }
  {  // Quick, same mapping: the own network was alive; wait for the peer's PING.
    HeldForEcho c;
    c.now = c.back + 200ms;
    EXPECT_TRUE(is_quick_echo(c.t(), true, c.now));
    EXPECT_EQ(release_echo_holds(c.t(), true, true, c.now), 1u);
    EXPECT_TRUE(c.t().relay_wait);
    EXPECT_TRUE(c.pub().wait_peer);
    EXPECT_EQ(c.pub().holds, kHoldAfterOwnGeneration);
    EXPECT_EQ(c.pub().started, c.back + 25s);
    EXPECT_FALSE(c.t().echo_hold);
    EXPECT_EQ(release_echo_holds(c.t(), true, true, c.now), 0u) << "no hold any more";
  }
  {  // Late, same mapping: the own network came back; probe at once from a lead start.
    HeldForEcho c;
    c.now = c.back + 2s;
    EXPECT_FALSE(is_quick_echo(c.t(), true, c.now));
    c.pub().not_before = c.back + 2500ms;
    EXPECT_EQ(release_echo_holds(c.t(), true, false, c.now), 1u);
    EXPECT_EQ(c.pub().holds, 0);
    EXPECT_EQ(c.pub().started, c.back + 2500ms);
    EXPECT_EQ(c.pub().lead_since, c.now);
    EXPECT_FALSE(c.pub().wait_peer);
    EXPECT_FALSE(c.t().relay_wait);
  }
  {  // A changed mapping: the peer must learn our new generation first.
    HeldForEcho c;
    c.now = c.back + 150ms;
    EXPECT_EQ(release_echo_holds(c.t(), false, false, c.now), 1u);
    EXPECT_EQ(c.t().own_public, false);
    EXPECT_EQ(c.pub().holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration);
    EXPECT_EQ(c.pub().started, c.now + 3150ms);
    EXPECT_FALSE(c.pub().wait_peer);
  }
  {  // No hold: nothing changes.
    ClientOnRelay c;
    EXPECT_EQ(release_echo_holds(c.t(), true, true, c.now), 0u);
    EXPECT_FALSE(c.t().relay_wait);
  }
}

TEST(EchoHolds, TheReturnToTheRelayMarksTheHoldForTheEchoTask) {
  ClientOnRelay c;
  ASSERT_TRUE(switch_send_path(*c.st, kPublic, c.now, kReasonNominated));
  c.now += 5s;
  fall_back_to_relay(*c.st, c.now, kReasonSilence);
  EXPECT_EQ(c.t().echo_hold, c.now);
  EXPECT_EQ(c.st->echo_hold_ms.load(), c.st->ms_at(c.now) + 1);
  EXPECT_TRUE(c.st->echo_wanted.load());
  // The final deadline ends it.
  {
    std::lock_guard lk(c.st->paths_mu);
    EXPECT_EQ(release_echo_hold(*c.st, false, c.now + 45s), 1u);
  }
  EXPECT_EQ(c.st->echo_hold_ms.load(), 0u);
  // Nothing held (the Host): no mark.
  CoreState h(RelaySlot::Host);
  h.t().own_public = true;
  h.add(kPublic, PathState::Probing);
  ASSERT_TRUE(switch_send_path(*h.st, kPublic, h.now, kReasonNominated));
  fall_back_to_relay(*h.st, h.now + 1s, kReasonSilence);
  EXPECT_EQ(h.st->echo_hold_ms.load(), 0u);
}

TEST(EchoHolds, QuickMeansClientSameMappingAndAtMost300Ms) {
  HeldForEcho c;
  EXPECT_TRUE(is_quick_echo(c.t(), true, c.back + 300ms));
  EXPECT_FALSE(is_quick_echo(c.t(), true, c.back + 301ms));
  EXPECT_FALSE(is_quick_echo(c.t(), false, c.back + 100ms));
  c.t().role = PathRole::Host;
  EXPECT_FALSE(is_quick_echo(c.t(), true, c.back + 100ms));
  c.t().role = PathRole::Client;
  c.t().echo_hold.reset();
  EXPECT_FALSE(is_quick_echo(c.t(), true, c.back + 100ms));
}

TEST(EchoHolds, TimeoutReleaseReArmsAndTheFinalOneEndsTheHold) {
  LogLines log;
  {  // First deadline without a hold: nothing.
    ClientOnRelay c;
    c.st->echo_hold_ms.store(5);
    EXPECT_EQ(release_echo_hold(*c.st, true, c.now), 0u);
    EXPECT_FALSE(c.t().echo_rearm);
    EXPECT_EQ(c.st->echo_hold_ms.load(), 5u);
  }
  {  // First deadline: probe now, the next answer re-arms.
    HeldForEcho c;
    {
      std::lock_guard lk(c.st->echo_rebind_mu);
      c.st->echo_rebind = EchoRebind{kPublic, 0, c.now};
    }
    c.now = c.back + 20s;
    EXPECT_EQ(release_echo_hold(*c.st, true, c.now), 1u);
    EXPECT_TRUE(c.t().echo_rearm);
    EXPECT_FALSE(c.t().echo_hold);
    EXPECT_EQ(c.pub().holds, 0);
    EXPECT_EQ(c.pub().started, c.now);
    EXPECT_EQ(c.pub().lead_since, c.now);
    std::lock_guard lk(c.st->echo_rebind_mu);
    EXPECT_FALSE(c.st->echo_rebind);
  }
  EXPECT_EQ(log.count("path: ECHO после возврата не ответил — пробы без него"), 1u);
  {  // Final deadline: the hold and the re-arm end.
    ClientOnRelay c;
    c.t().echo_rearm = true;
    c.st->echo_hold_ms.store(5);
    EXPECT_EQ(release_echo_hold(*c.st, false, c.now), 0u);
    EXPECT_FALSE(c.t().echo_rearm);
    EXPECT_EQ(c.st->echo_hold_ms.load(), 0u);
  }
}

TEST(EchoHolds, AnAnswerAfterABlindReleaseRestartsThePublicPaths) {
  struct Case {
    const char* name;
    void (*change)(ClientOnRelay&);
    bool same;
    std::size_t count;
  };
  const Case cases[] = {
      {"not re-armed", [](ClientOnRelay& c) { c.t().echo_rearm = false; }, true, 0},
      {"direct", [](ClientOnRelay& c) { c.t().send = kPrivate; }, true, 0},
      {"a public path works", [](ClientOnRelay& c) { c.t().paths[0].state = PathState::Validated; },
       true, 0},
      {"same mapping", [](ClientOnRelay&) {}, true, 2},
      {"changed mapping", [](ClientOnRelay&) {}, false, 2},
  };
  for (const auto& k : cases) {
    ClientOnRelay c;
    c.t().cands = {kPublic, kPublic2};
    c.t().echo_rearm = true;
    k.change(c);
    EXPECT_EQ(rearm_after_echo(c.t(), k.same, c.now), k.count) << k.name;
    EXPECT_FALSE(c.t().echo_rearm) << k.name;
    if (k.count == 0) continue;
    ASSERT_EQ(c.t().paths.size(), 2u) << k.name;
    for (const auto& p : c.t().paths) {
      if (k.same) {
        EXPECT_EQ(p.holds, 0) << k.name;
        EXPECT_EQ(p.started, c.now) << k.name;
        EXPECT_EQ(p.lead_since, c.now) << k.name;
      } else {
        EXPECT_EQ(p.holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration) << k.name;
        EXPECT_EQ(p.started, c.now + 3150ms) << k.name;
      }
    }
    EXPECT_FALSE(c.t().echo_hold) << k.name;
  }
}

TEST(OwnPublic, PathsWaitingForOurMappingAreTimedAfterThePeersLag) {
  for (const bool tun : {false, true}) {
    ClientOnRelay c;
    auto& t = c.t();
    t.tun = tun;
    auto& p = t.paths[0];
    p.holds = kHoldAwaitOwnMapping | kHoldAfterOwnGeneration;
    p.started = c.now + 60s;
    auto& q = c.add(kPublic2, PathState::Probing);
    q.holds = kHoldAwaitOwnMapping;
    q.started = c.now + 60s;
    auto& r = c.add(kPrivate, PathState::Probing);
    r.holds = kHoldAwaitGeneration;
    EXPECT_EQ(set_own_public(t, true, 5s, c.now), 2u) << tun;
    EXPECT_EQ(t.own_public, true);
    EXPECT_EQ(t.own_sent_at, c.now);
    const Instant base = c.now + 2s + (tun ? 50ms : 150ms);
    const auto& p2 = *t.find(kPublic);
    const auto& q2 = *t.find(kPublic2);
    EXPECT_EQ(p2.not_before, base) << tun;
    EXPECT_EQ(q2.not_before, base) << tun;
    EXPECT_EQ(p2.opening, !tun) << tun;
    if (tun) {
      // No opening packets, no wait for our generation: start at the base.
      EXPECT_EQ(p2.holds, 0);
      EXPECT_EQ(p2.started, base);
      EXPECT_LE(p2.started, c.now + 3150ms);
    } else {
      EXPECT_EQ(p2.holds, kHoldAfterOwnGeneration);
      EXPECT_EQ(p2.started, c.now + 3150ms);
    }
    EXPECT_EQ(q2.holds, 0) << tun;
    EXPECT_EQ(q2.started, base) << tun;
    EXPECT_EQ(t.find(kPrivate)->holds, kHoldAwaitGeneration);
  }
  {  // A short lag, and no public mapping at all.
    ClientOnRelay c;
    c.t().paths[0].holds = kHoldAwaitOwnMapping;
    c.t().paths[0].started = c.now + 60s;
    EXPECT_EQ(set_own_public(c.t(), true, 300ms, c.now), 1u);
    EXPECT_EQ(c.t().paths[0].started, c.now + 450ms);
    ClientOnRelay d;
    d.t().paths[0].holds = kHoldAwaitOwnMapping;
    EXPECT_EQ(set_own_public(d.t(), false, 300ms, d.now), 0u);
    EXPECT_EQ(d.t().own_public, false);
    EXPECT_EQ(d.t().paths[0].holds, kHoldAwaitOwnMapping);
  }
}

TEST(OwnPublic, ReofferHoldsReleasedOnlyWhileOurMappingIsUnconfirmed) {
  for (const std::optional<bool> own :
       {std::optional<bool>(false), std::optional<bool>(true), std::optional<bool>()}) {
    ClientOnRelay c;
    c.t().own_public = own;
    auto& p = c.t().paths[0];
    p.holds = kHoldAwaitOwnMapping;
    p.started = c.now + 60s;
    auto& q = c.add(kPublic2, PathState::Probing);
    q.holds = kHoldAwaitOwnMapping;
    q.pings = 1;
    q.started = c.now + 60s;
    release_reoffer_holds(c.t(), c.now + 3150ms);
    EXPECT_EQ(c.t().find(kPublic)->started, own == false ? c.now + 3150ms : c.now + 60s);
    EXPECT_EQ(c.t().find(kPublic2)->started, c.now + 60s);
  }
}

TEST(NewMapping, PublicPathsAnewAfterOurGenerationOnlyOnTheRelay) {
  {
    ClientOnRelay c;
    c.t().send = kPublic;
    EXPECT_EQ(reprobe_after_new_mapping(c.t(), c.now), 0u);
    EXPECT_EQ(c.t().own_public, true);
  }
  ClientOnRelay c;
  auto& t = c.t();
  t.cands = {kPublic, kPrivate, kPublic2};
  t.relay_wait = true;
  t.relay_dark = 3;
  auto& p = t.paths[0];
  p.state = PathState::Failed;
  p.pings = 4;
  p.wait_peer = p.urgent = p.sparse = true;
  p.holds = kHoldAwaitEcho;
  EXPECT_EQ(reprobe_after_new_mapping(t, c.now), 2u);
  EXPECT_EQ(t.own_public, false);
  EXPECT_FALSE(t.relay_wait);
  EXPECT_EQ(t.relay_dark, 0);
  ASSERT_EQ(t.paths.size(), 3u);
  for (const auto& a : {kPublic, kPublic2}) {
    const auto& q = *t.find(a);
    EXPECT_EQ(q.state, PathState::Probing);
    EXPECT_EQ(q.pings, 0u);
    EXPECT_FALSE(q.wait_peer || q.urgent || q.sparse || q.opening);
    EXPECT_EQ(q.holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration);
    EXPECT_EQ(q.started, c.now + 3150ms);
  }
  EXPECT_EQ(t.find(kPrivate)->holds, 0);
}

TEST(HostFailedPaths, AfterTheEchoOnlyWaitingOrLongQuietOnesAreWoken) {
  const auto quiet = ipv4_address(203, 0, 113, 20, 7000);
  const auto recent = ipv4_address(203, 0, 113, 21, 7000);
  const auto waiting = ipv4_address(203, 0, 113, 22, 7000);
  const auto setup = [&](CoreState& c) {
    auto& t = c.t();
    t.peer_first_until = c.now + 1s;
    auto& a = c.add(quiet, PathState::Failed);
    a.failed_at = c.now - 20s;
    auto& b = c.add(recent, PathState::Failed);
    b.failed_at = c.now - 2s;
    auto& w = c.add(waiting, PathState::Failed);
    w.failed_at = c.now - 2s;
    w.wait_peer = true;
    c.add(kPrivate, PathState::Failed).wait_peer = true;
  };
  {  // In time: the waiting ones keep waiting.
    CoreState c(RelaySlot::Host);
    setup(c);
    EXPECT_EQ(release_failed_after_echo(c.t(), true, c.now + 1s),
              (std::pair<std::size_t, std::size_t>{1, 0}));
    EXPECT_FALSE(c.t().peer_first_until);
    EXPECT_EQ(release_failed_after_echo(c.t(), true, c.now + 1s),
              (std::pair<std::size_t, std::size_t>{0, 0}));
  }
  {  // Late: the waiting one and the one quiet for 10 s are PINGed at once.
    CoreState c(RelaySlot::Host);
    setup(c);
    const Instant at = c.now + 2s;
    EXPECT_EQ(release_failed_after_echo(c.t(), true, at),
              (std::pair<std::size_t, std::size_t>{0, 2}));
    for (const auto& a : {quiet, waiting}) {
      const auto& p = *c.t().find(a);
      EXPECT_TRUE(p.urgent);
      EXPECT_FALSE(p.wait_peer);
      EXPECT_EQ(p.started, at);
      EXPECT_EQ(p.woke_at, at);
      EXPECT_EQ(p.lead_since, at);
    }
    EXPECT_FALSE(c.t().find(recent)->urgent);
    EXPECT_TRUE(c.t().find(kPrivate)->wait_peer);
  }
  {  // A changed mapping: nobody waits for the peer any more.
    CoreState c(RelaySlot::Host);
    setup(c);
    EXPECT_EQ(release_failed_after_echo(c.t(), false, c.now),
              (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_FALSE(c.t().find(waiting)->wait_peer);
    EXPECT_TRUE(c.t().find(kPrivate)->wait_peer);
  }
}

// --- The ECHO_REPLY handler --------------------------------------------------------------------

std::vector<std::uint8_t> echo_reply(std::uint64_t nonce, const sockaddr_storage& a) {
  std::vector<std::uint8_t> body(56, 0);
  for (int i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
  const std::uint16_t port = ntohs(v4.sin_port);
  body[8] = 4;
  body[9] = static_cast<std::uint8_t>(port);
  body[10] = static_cast<std::uint8_t>(port >> 8);
  std::memcpy(&body[11], &v4.sin_addr, 4);
  return body;
}

void answer(RelayState& st, std::uint64_t nonce, const sockaddr_storage& a) {
  handle_relay_message(st, RelayHeader{5, 0, 0, 0}, echo_reply(nonce, a));
}

void expect_nonce(RelayState& st, std::optional<std::uint64_t> n) {
  std::lock_guard lk(st.echo_nonce_mu);
  EXPECT_EQ(st.echo_nonce, n);
}

void set_nonce(RelayState& st, std::uint64_t n) {
  std::lock_guard lk(st.echo_nonce_mu);
  st.echo_nonce = n;
}

TEST(EchoReplyHandler, TheAnswerReleasesTheHoldAndBadAnswersChangeNothing) {
  const auto mapped = ipv4_address(203, 0, 113, 1, 4000);
  {  // Unexpected nonce, then a stale one: nothing, not even the observed address.
    HeldForEcho c;
    set_observed_address(c.st->observed, mapped);
    set_nonce(*c.st, 41);
    c.now = c.back + 100ms;
    answer(*c.st, 40, ipv4_address(203, 0, 113, 1, 4999));
    EXPECT_TRUE(same_address(*c.st->observed.get(), mapped));
    EXPECT_EQ(c.pub().holds, kHoldAwaitEcho);
    expect_nonce(*c.st, 41);
    // The right one, quick and the same mapping: the paths wait for the peer's PING.
    c.st->echo_hold_ms.store(c.st->ms_at(c.back) + 1);
    answer(*c.st, 41, mapped);
    expect_nonce(*c.st, std::nullopt);
    EXPECT_EQ(c.st->echo_hold_ms.load(), 0u);
    EXPECT_TRUE(c.pub().wait_peer);
    EXPECT_EQ(c.pub().started, c.back + 25s);
    EXPECT_TRUE(c.t().relay_wait);
    // The same answer again comes from a finished exchange: ignored.
    c.pub().wait_peer = false;
    answer(*c.st, 41, ipv4_address(203, 0, 113, 1, 4999));
    EXPECT_FALSE(c.pub().wait_peer);
    EXPECT_TRUE(same_address(*c.st->observed.get(), mapped));
  }
  {  // Late and the same mapping: probing at once.
    HeldForEcho c;
    set_observed_address(c.st->observed, mapped);
    set_nonce(*c.st, 9);
    c.now = c.back + 2s;
    answer(*c.st, 9, mapped);
    EXPECT_EQ(c.pub().holds, 0);
    EXPECT_EQ(c.pub().started, c.now);
  }
  {  // A changed mapping: our new generation first.
    HeldForEcho c;
    set_observed_address(c.st->observed, mapped);
    set_nonce(*c.st, 9);
    c.now = c.back + 100ms;
    answer(*c.st, 9, ipv4_address(203, 0, 113, 1, 4002));
    EXPECT_EQ(c.t().own_public, false);
    EXPECT_EQ(c.pub().holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration);
  }
  {  // Without a hold: a new public mapping resets the public paths; the renewal's ECHO
     // and a re-offer's ask for a regather.
    ClientOnRelay c;
    set_observed_address(c.st->observed, mapped);
    c.t().swap_echo = c.now + 2s;
    c.t().reoffer_echo = c.now + 1s;
    set_nonce(*c.st, 9);
    answer(*c.st, 9, ipv4_address(203, 0, 113, 1, 4003));
    EXPECT_FALSE(c.t().swap_echo);
    EXPECT_FALSE(c.t().reoffer_echo);
    EXPECT_EQ(c.st->regather.load(), 2);
    EXPECT_EQ(c.t().own_public, false);
    EXPECT_EQ(c.t().paths[0].holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration);
  }
  {  // Without a hold and with the recorded mapping: the paths stay as they are.
    ClientOnRelay c;
    set_observed_address(c.st->observed, mapped);
    set_nonce(*c.st, 9);
    answer(*c.st, 9, mapped);
    EXPECT_EQ(c.t().own_public, true);
    EXPECT_EQ(c.t().paths[0].holds, 0);
  }
  {  // Re-armed after a blind release: the public paths anew.
    ClientOnRelay c;
    set_observed_address(c.st->observed, mapped);
    c.t().echo_rearm = true;
    c.st->echo_hold_ms.store(7);
    set_nonce(*c.st, 9);
    answer(*c.st, 9, mapped);
    EXPECT_FALSE(c.t().echo_rearm);
    EXPECT_EQ(c.st->echo_hold_ms.load(), 0u);
    EXPECT_EQ(c.t().paths[0].lead_since, c.now);
  }
  {  // Behind a TUN route a new mapping waits for the REBIND; the nonce stays.
    ClientOnRelay c;
    c.t().tun = true;
    set_observed_address(c.st->observed, mapped);
    set_nonce(*c.st, 9);
    answer(*c.st, 9, ipv4_address(203, 0, 113, 1, 4004));
    expect_nonce(*c.st, 9);
    EXPECT_TRUE(c.st->rebind_now.load());
    EXPECT_TRUE(same_address(*c.st->observed.get(), mapped));
    EXPECT_EQ(c.t().own_public, true);
  }
}

}  // namespace
}  // namespace zv::transport::path

// Probes are handled inside the socket's receive poll: once warm, a PING answered with a
// PONG and an accepted PONG allocate nothing (this program counts every allocation).

#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "../path_core_support.hpp"
#include "zv/testing/counting_alloc.hpp"
#include "zv/transport/path/path_select.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using coretest::CoreState;

TEST(ProbeAlloc, PingPongAndAcceptedPongAllocateNothingOnceWarm) {
  CoreState s(RelaySlot::Host);
  const auto peer = ipv4_address(203, 0, 113, 5, 4000);
  s.add(peer, PathState::Validated, {20ms});
  {
    std::lock_guard lk(s.st->paths_mu);
    switch_send_path(*s.st, peer, s.now, kReasonNominated);
    s.t().pending.reserve(PathTable::kMaxPending);
  }
  std::array<std::uint8_t, proto::probe_short_size> out{};
  std::size_t answered = 0;
  std::size_t accepted_before = 0;
  auto round = [&](std::uint16_t i) {
    const TxId ping_id =
        coretest::txid(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8));
    TxId pong_id = ping_id;
    pong_id[11] = 1;
    const auto ping = coretest::ping(RelaySlot::Initiator, ping_id);
    const auto pong = coretest::pong(RelaySlot::Initiator, pong_id, 0, peer);
    {
      std::lock_guard lk(s.st->paths_mu);
      s.t().push_pending({pong_id, PathKind::to(peer), s.now});
    }
    s.now += 150ms;  // 200 PINGs in 30 s: the replay window turns over without filling
    zv::testing::g_counting = true;
    if (const auto r = accept_probe(*s.st, ping, peer, s.now))
      answered += proto::encode_probe_packet(r->fields, r->key, out).has_value();
    accept_probe(*s.st, pong, peer, s.now);
    zv::testing::g_counting = false;
  };
  for (std::uint16_t i = 0; i < 300; ++i) round(i);  // the replay window turns over once
  accepted_before = s.st->path_counters.pongs_accepted.load();
  answered = 0;
  zv::testing::g_allocations = 0;
  for (std::uint16_t i = 300; i < 600; ++i) round(i);
  EXPECT_EQ(zv::testing::g_allocations, 0u);
  EXPECT_EQ(answered, 300u);
  EXPECT_EQ(s.st->path_counters.pongs_accepted.load() - accepted_before, 300u);
  EXPECT_EQ(s.st->path_counters.probes_rejected.load(), 0u);
}

}  // namespace
}  // namespace zv::transport::path

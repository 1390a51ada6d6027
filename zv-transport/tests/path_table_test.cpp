// Bounds and starting state of the path table, the packed address form and the buckets.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_table.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;

sockaddr_storage v4(std::uint8_t last, std::uint16_t port) {
  return ipv4_address(10, 0, 0, last, port);
}

sockaddr_storage v6(const char* text, std::uint16_t port, std::uint32_t scope = 0,
                    std::uint32_t flow = 0) {
  sockaddr_storage s{};
  auto& x = reinterpret_cast<sockaddr_in6&>(s);
  x.sin6_family = AF_INET6;
  x.sin6_port = htons(port);
  x.sin6_scope_id = scope;
  x.sin6_flowinfo = flow;
  EXPECT_EQ(inet_pton(AF_INET6, text, &x.sin6_addr), 1);
  return s;
}

// Copies n into the first bytes and leaves the rest zero, so different numbers give different ids.
TxId tx(unsigned n) {
  TxId id{};
  std::memcpy(id.data(), &n, sizeof(n));
  return id;
}

TEST(PackedAddr, Forms) {
  struct Case {
    const char* name;
    sockaddr_storage addr;
    std::optional<PackedAddr> packed;
  };
  const Case cases[] = {
      {"ipv4", ipv4_address(192, 0, 2, 1, 7400), kPackedPresent | (0xC0000201ull << 16) | 7400},
      {"mapped", v6("::ffff:192.0.2.1", 7400), kPackedPresent | (0xC0000201ull << 16) | 7400},
      {"zero", ipv4_address(0, 0, 0, 0, 0), kPackedPresent},
      {"plain v6", v6("2001:db8::1", 7400), std::nullopt},
      {"unspec", sockaddr_storage{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_address(c.addr), c.packed) << c.name;
    if (c.packed) {
      auto back = unpack_address(*c.packed);
      ASSERT_TRUE(back) << c.name;
      // Compared in packed form, since the plain and mapped spellings of one address pack to the
      // same value and the original family cannot be recovered from it.
      EXPECT_EQ(pack_address(*back), c.packed) << c.name;
    }
  }
  EXPECT_FALSE(unpack_address(0));
  EXPECT_FALSE(unpack_address(0xC0000201ull << 16));
}

TEST(SameAddress, FamilyPortFlowAndScopeCount) {
  EXPECT_TRUE(same_address(v4(1, 5), v4(1, 5)));
  EXPECT_FALSE(same_address(v4(1, 5), v4(1, 6)));
  EXPECT_FALSE(same_address(v4(1, 5), v4(2, 5)));
  // Stricter than packing: the plain and mapped forms share a packed value but are different
  // addresses here.
  EXPECT_FALSE(same_address(ipv4_address(192, 0, 2, 1, 7400), v6("::ffff:192.0.2.1", 7400)));
  EXPECT_TRUE(same_address(v6("fe80::1", 9, 2), v6("fe80::1", 9, 2)));
  EXPECT_FALSE(same_address(v6("fe80::1", 9, 2), v6("fe80::1", 9, 3)));
  EXPECT_FALSE(same_address(v6("fe80::1", 9, 2, 7), v6("fe80::1", 9, 2, 8)));
  EXPECT_TRUE(is_virtual_peer(ipv4_address(192, 0, 2, 1, 7400)));
  EXPECT_FALSE(is_virtual_peer(ipv4_address(192, 0, 2, 1, 7401)));
}

TEST(PathTable, FreshTableSendsThroughRelayWithFullBuckets) {
  const Instant t0 = Clock::now();
  PathTable t(PathRole::Host, t0);
  // An empty send path stands for the relay, so a new table can send before any direct path
  // exists.
  EXPECT_FALSE(t.send);
  EXPECT_FALSE(t.key);
  EXPECT_TRUE(t.paths.empty());
  EXPECT_EQ(t.role, PathRole::Host);
  EXPECT_EQ(t.gen_started, t0);
  EXPECT_EQ(t.swap_backoff, 60s);
  EXPECT_EQ(t.peer_lag, Duration{0});
  EXPECT_EQ(t.ping_bucket.tokens, 20);
  EXPECT_EQ(t.pong_bucket.tokens, 50);
}

TEST(PathTable, RefusesThirteenthPathAndFifthPeerReflexive) {
  const Instant t0 = Clock::now();
  PathTable t(PathRole::Host, t0);
  for (std::uint8_t i = 0; i < 4; ++i)
    ASSERT_TRUE(t.add_path(DirectPath::make(v4(i, 1000), PathOrigin::Prflx, t0)));
  AddRefusal why{};
  // Only four of the twelve places are taken here, so this refusal comes from the peer-reflexive
  // limit alone.
  EXPECT_FALSE(t.add_path(DirectPath::make(v4(4, 1000), PathOrigin::Prflx, t0), &why));
  EXPECT_EQ(why, AddRefusal::PrflxLimit);
  for (std::uint8_t i = 4; i < 12; ++i)
    ASSERT_TRUE(t.add_path(DirectPath::make(v4(i, 1000), PathOrigin::Candidate, t0)));
  EXPECT_FALSE(t.add_path(DirectPath::make(v4(12, 1000), PathOrigin::Candidate, t0), &why));
  EXPECT_EQ(why, AddRefusal::TableFull);
  // The table is already full, yet the answer is Duplicate: a known address is recognised before
  // the size limit, even when it returns with another origin.
  EXPECT_FALSE(t.add_path(DirectPath::make(v4(3, 1000), PathOrigin::Candidate, t0), &why));
  EXPECT_EQ(why, AddRefusal::Duplicate);
  EXPECT_EQ(t.paths.size(), 12u);
  EXPECT_EQ(t.prflx, 4u);
  // New paths are appended; removal frees a place but not a peer-reflexive admission.
  EXPECT_TRUE(same_address(t.paths.back().addr, v4(11, 1000)));
  EXPECT_TRUE(t.remove_path(v4(0, 1000)));
  EXPECT_FALSE(t.remove_path(v4(0, 1000)));
  // Eleven paths remain, three of them peer-reflexive, and the fifth is still refused because
  // admissions are counted, not the paths present.
  EXPECT_FALSE(t.add_path(DirectPath::make(v4(20, 1000), PathOrigin::Prflx, t0), &why));
  EXPECT_EQ(why, AddRefusal::PrflxLimit);
  EXPECT_TRUE(t.add_path(DirectPath::make(v4(20, 1000), PathOrigin::Candidate, t0)));
}

TEST(PathTable, ReplayWindowRefusesUntilOldestAgeOut) {
  const Instant t0 = Clock::now();
  PathTable t(PathRole::Host, t0);
  for (unsigned i = 0; i < 256; ++i)
    ASSERT_TRUE(t.admit_ping(tx(i), t0 + std::chrono::milliseconds(i)));
  ReplayRefusal why{};
  EXPECT_FALSE(t.admit_ping(tx(1000), t0 + 1s, &why));
  EXPECT_EQ(why, ReplayRefusal::WindowFull);
  // Id 5 is still in the window, so a repeat is reported as Replayed even though the window is
  // also full.
  EXPECT_FALSE(t.admit_ping(tx(5), t0 + 1s, &why));
  EXPECT_EQ(why, ReplayRefusal::Replayed);
  EXPECT_EQ(t.replay.size(), 256u);
  // 30 s after the first two entries they leave, and exactly two new PINGs fit.
  const Instant later = t0 + 30s + 1ms;
  // Entry 1 is exactly 30 s old at this moment and already gives up its place, while entry 2, at
  // 29.999 s, keeps its own.
  EXPECT_TRUE(t.admit_ping(tx(1000), later));
  EXPECT_TRUE(t.admit_ping(tx(1001), later));
  EXPECT_FALSE(t.admit_ping(tx(1002), later, &why));
  EXPECT_EQ(why, ReplayRefusal::WindowFull);
  // A replayed id is admitted again once its entry has aged out.
  EXPECT_TRUE(t.admit_ping(tx(0), t0 + 31s));
  EXPECT_LE(t.replay.size(), 256u);
}

TEST(PathTable, PendingKeepsNewest128AndExpiresAfterFiveSeconds) {
  const Instant t0 = Clock::now();
  PathTable t(PathRole::Client, t0);
  for (unsigned i = 0; i < 130; ++i)
    t.push_pending(PendingPing{tx(i), PathKind::relay(), t0 + std::chrono::milliseconds(i * 10)});
  // 130 pushes into 128 places drop the two oldest, ids 0 and 1.
  ASSERT_EQ(t.pending.size(), 128u);
  EXPECT_EQ(t.pending.front().tx_id, tx(2));
  EXPECT_FALSE(t.take_pending(tx(0)));
  auto got = t.take_pending(tx(50));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->to.is_relay());
  // At t0 + 5 s + 100 ms the PINGs sent before t0 + 100 ms are older than 5 s.
  auto gone = t.expire_pending(t0 + 5s + 100ms);
  // Id 10 was sent at t0 + 100 ms and is exactly 5 s old, so it stays: expiry needs an age above
  // the limit.
  ASSERT_EQ(gone.size(), 8u);  // ids 2..9
  EXPECT_EQ(gone.front().tx_id, tx(2));
  // 127 because taking id 50 also removed it from the list.
  EXPECT_EQ(t.pending.size(), 127u - 8u);
}

TEST(Bucket, StartsFullAndNeverHoldsMoreThanItsRate) {
  struct Case {
    double rate;
    std::chrono::milliseconds pause;
  };
  for (const Case c : {Case{20, 0ms}, Case{20, 3600s}, Case{50, 10ms}, Case{50, 24h}}) {
    const Instant t0 = Clock::now();
    Bucket b = Bucket::full(c.rate, t0);
    // Every take uses the same instant, so no refill can add to the count.
    int taken = 0;
    while (b.take(t0)) ++taken;
    EXPECT_EQ(taken, static_cast<int>(c.rate));
    b.refill(t0 + c.pause);
    EXPECT_LE(b.tokens, c.rate);
    // A rate of 50 over 10 ms gives half a token, so fractions must be kept; a rate of 20 over an
    // hour would give 72000 and is capped at 20.
    EXPECT_NEAR(b.tokens, std::min(c.rate, c.rate * std::chrono::duration<double>(c.pause).count()),
                1e-6);
  }
  // A clock that reads earlier adds nothing.
  const Instant t0 = Clock::now();
  Bucket b = Bucket::full(20, t0);
  // Three is below the cap and above zero, so a change in either direction would show.
  b.tokens = 3;
  b.refill(t0 - 1s);
  EXPECT_EQ(b.tokens, 3);
}

TEST(DirectPath, RttRingsAndMedian) {
  auto p = DirectPath::make(v4(1, 1), PathOrigin::Candidate, Clock::now(), kHoldAwaitEcho);
  EXPECT_EQ(p.state, PathState::Probing);
  EXPECT_EQ(p.holds, kHoldAwaitEcho);
  EXPECT_FALSE(p.median_rtt());
  p.add_rtt(30ms);
  EXPECT_EQ(p.median_rtt(), Duration(30ms));
  p.add_rtt(10ms);
  p.add_rtt(20ms);
  EXPECT_EQ(p.median_rtt(), Duration(20ms));
  // With the three earlier samples this makes 23, enough to wrap both rings, of 3 and 16 places.
  for (int i = 0; i < 20; ++i) p.add_rtt(std::chrono::milliseconds(100 + i));
  EXPECT_EQ(p.rtt_n, 3u);
  EXPECT_EQ(p.hist_n, 16u);
  EXPECT_LT(p.rtt_next, 3u);
  EXPECT_LT(p.hist_next, 16u);
  // The short ring now holds 117, 118 and 119 ms, so the median follows the latest three samples
  // and not the longer history.
  EXPECT_EQ(p.median_rtt(), Duration(118ms));
  EXPECT_EQ(p.rtt, Duration(119ms));
}

}  // namespace
}  // namespace zv::transport::path

/*
 * Tests the deliberate dropping of incoming video datagrams, from its environment variables to its
 * log lines. Env supplies variables and both clocks, load_rx_drop_from_env turns them into a
 * state, and rx_drop_should_drop updates that state with each video datagram it judges. Decisions
 * depend on the seed and the packet's identity, so the tests recompute the expected results with
 * the same mixing arithmetic. LogCapture must be alive before the call whose log lines a test
 * reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/transport/rx_drop.hpp"

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using Clock = RxDropState::Clock;

// Collects the warnings of the rx_drop log target while it lives. The order of the members
// matters: scope is destroyed first, then the dispatcher, and lines last, so the callback never
// writes to a dead vector.
struct LogCapture {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d =
      app::log::make_dispatcher(*app::log::Filter::parse("zv_transport::rx_drop=warn"),
                                [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};
};

struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  Clock::time_point now = Clock::time_point{} + 1h;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{} + 1000ns;
  // The callbacks capture this Env by pointer, so it must outlive their use; changing vars, now or
  // wall later changes what they return.
  RxDropEnvironment get() {
    RxDropEnvironment e;
    e.variable = [this](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.now = [this] { return now; };
    e.wall_clock = [this] { return wall; };
    return e;
  }
};

// Builds a 100-byte video datagram with flags in byte 1, the slice in byte 3, the frame number in
// bytes 8 to 11 and the fragment in bytes 12 and 13, both little-endian.
std::vector<std::uint8_t> video(std::uint32_t frame, std::uint16_t fragment, std::uint8_t flags = 0,
                                std::uint8_t slice = 0) {
  std::vector<std::uint8_t> d(100, 0);
  d[0] = 0x15;
  d[1] = flags;
  d[3] = slice;
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<std::uint8_t>(frame >> (8 * i));
  d[12] = static_cast<std::uint8_t>(fragment);
  d[13] = static_cast<std::uint8_t>(fragment >> 8);
  return d;
}

TEST(RxDropConfig, PercentageValues) {
  struct Row {
    std::optional<std::string> value;
    std::optional<double> armed;  // nullopt: off
    std::size_t warnings;
  } rows[] = {
      {std::nullopt, std::nullopt, 0},
      {"0", std::nullopt, 0},
      {"0.0", std::nullopt, 0},
      {"  12.5 ", 12.5, 1},
      {"50", 50.0, 1},
      {"50.01", std::nullopt, 1},
      {"-1", std::nullopt, 1},
      {"inf", std::nullopt, 1},
      {"NaN", std::nullopt, 1},
      {"ten", std::nullopt, 1},
      {"", std::nullopt, 1},
  };
  // Unset and zero turn the dropping off silently, while an empty, malformed or out-of-range value
  // turns it off with a warning. Surrounding blanks are accepted and 50 is still in range.
  for (const auto& row : rows) {
    LogCapture logs;
    Env env;
    if (row.value) env.vars["ZV_TEST_RX_DROP_PCT"] = *row.value;
    // A valid seed keeps the seed's own warning out of the count; an armed state logs exactly one
    // line, its announcement.
    env.vars["ZV_TEST_RX_DROP_SEED"] = "1";
    auto st = load_rx_drop_from_env(env.get());
    ASSERT_EQ(st.has_value(), row.armed.has_value()) << row.value.value_or("<unset>");
    EXPECT_EQ(logs.lines.size(), row.warnings) << row.value.value_or("<unset>");
    if (st) {
      EXPECT_EQ(st->percentage, *row.armed);
    } else if (row.warnings == 1) {
      EXPECT_NE(logs.lines[0].find("ТЕСТ: ZV_TEST_RX_DROP_PCT игнорируется (нужно число 0..=50)"),
                std::string::npos);
    }
  }
}

TEST(RxDropConfig, ArmedStateAndItsLogLine) {
  LogCapture logs;
  Env env;
  env.vars["ZV_TEST_RX_DROP_PCT"] = "2.5";
  env.vars["ZV_TEST_RX_DROP_SEED"] = "42";
  auto st = load_rx_drop_from_env(env.get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->threshold, 225179981368524u);  // 2.5 / 100 × 2^53, truncated
  EXPECT_EQ(st->seed, 42u);
  EXPECT_EQ(st->generator, 42u);
  EXPECT_EQ(st->last_report, env.now);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(
      logs.lines[0].find("ТЕСТ: выбрасываю 2.5 % входящих видеодатаграмм (ZV_TEST_RX_DROP_PCT)"),
      std::string::npos);
  env.vars["ZV_TEST_RX_DROP_PCT"] = "5";
  LogCapture more;
  ASSERT_TRUE(load_rx_drop_from_env(env.get()));
  EXPECT_NE(more.lines[0].find("выбрасываю 5 %"), std::string::npos) << more.lines[0];
}

TEST(RxDropConfig, SeedValues) {
  struct Row {
    std::string value;
    std::optional<std::uint64_t> seed;  // nullopt: the clock seed with one warning
  } rows[] = {{"+7", 7},
              {"7 ", 7},
              {"18446744073709551615", 18446744073709551615ull},
              {"", std::nullopt},
              {"-7", std::nullopt},
              {"++7", std::nullopt},
              {"7a", std::nullopt},
              {"18446744073709551616", std::nullopt}};
  // A leading plus and trailing blanks are accepted. 18446744073709551615 is the largest 64-bit
  // value, and one more overflows and falls back to the clock.
  for (const auto& row : rows) {
    LogCapture logs;
    Env env;
    env.vars["ZV_TEST_RX_DROP_PCT"] = "10";
    env.vars["ZV_TEST_RX_DROP_SEED"] = row.value;
    auto st = load_rx_drop_from_env(env.get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->seed, row.seed.value_or(1000)) << row.value;  // the wall clock reads 1000 ns
    // The seed warning comes first and the announcement of the armed state second, hence two
    // lines.
    const bool warned =
        logs.lines.size() == 2 &&
        logs.lines[0].find("ТЕСТ: ZV_TEST_RX_DROP_SEED не число, взято время") != std::string::npos;
    EXPECT_EQ(warned, !row.seed) << row.value;
  }
  // Unset: the clock seed without a word; a clock before 1970 gives the fixed seed.
  LogCapture logs;
  Env env;
  env.vars["ZV_TEST_RX_DROP_PCT"] = "10";
  env.wall = std::chrono::system_clock::time_point{} - 5s;
  auto st = load_rx_drop_from_env(env.get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->seed, 0x12345678u);
  EXPECT_EQ(logs.lines.size(), 1u);
}

// Gives a state for the given percentage and seed. The result is dereferenced unchecked, so pct
// must be a value that arms the dropping.
RxDropState armed(const std::string& pct, const std::string& seed) {
  Env env;
  env.vars["ZV_TEST_RX_DROP_PCT"] = pct;
  env.vars["ZV_TEST_RX_DROP_SEED"] = seed;
  return *load_rx_drop_from_env(env.get());
}

TEST(RxDropDecision, SameSeedSameDropsOtherChannelsUntouched) {
  const auto t = Clock::time_point{} + 1h;
  auto run = [&](const std::string& seed) {
    auto st = armed("20", seed);
    std::vector<bool> out;
    for (std::uint32_t f = 0; f < 50; ++f)
      for (std::uint16_t frag = 0; frag < 20; ++frag)
        out.push_back(rx_drop_should_drop(st, Channel::Video, video(f, frag), t));
    for (auto ch : {Channel::Audio, Channel::CursorPosition, Channel::Repair})
      EXPECT_FALSE(rx_drop_should_drop(st, ch, video(1, 1), t));
    // 50 frames of 20 fragments make 1000; the three datagrams of other channels are not counted.
    EXPECT_EQ(st.total, 1000u);
    EXPECT_EQ(st.dropped, static_cast<std::uint64_t>(std::count(out.begin(), out.end(), true)));
    return out;
  };
  const auto a = run("99"), b = run("99"), c = run("100");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const auto dropped = std::count(a.begin(), a.end(), true);
  // The expected count is 200 with a standard deviation of about 13, so these bounds are wide, and
  // the fixed seed makes the result repeatable.
  EXPECT_GT(dropped, 140);  // about 20 % of 1000
  EXPECT_LT(dropped, 260);
}

TEST(RxDropDecision, KeyTakesIdentityFieldsOnly) {
  const auto base = rx_drop_packet_key(video(0x01020304, 0x0506, 0, 7));
  // From the top: 32 bits of frame, 16 of fragment, 8 of slice, then a low byte for two flags and
  // the copy number.
  EXPECT_EQ(base, 0x0102030407050600ull);
  EXPECT_EQ(rx_drop_packet_key(video(0x01020304, 0x0506, 0x08, 7)), base | 0x80);
  EXPECT_EQ(rx_drop_packet_key(video(0x01020304, 0x0506, 0x20, 7)), base | 0x40);
  // The resend mark 0x80 leaves the key unchanged, so a resent copy is counted under the identity
  // of its original.
  EXPECT_EQ(rx_drop_packet_key(video(0x01020304, 0x0506, 0x80 | 0x01, 7)), base);
}

TEST(RxDropDecision, ResentCopiesCountUpToSixtyThree) {
  auto st = armed("50", "5");
  const auto t = Clock::time_point{} + 1h;
  const auto copy = video(10, 3, 0x80);
  std::vector<bool> decisions;
  for (int i = 0; i < 70; ++i)
    decisions.push_back(rx_drop_should_drop(st, Channel::Video, copy, t));
  const auto key = rx_drop_packet_key(copy);
  ASSERT_EQ(st.retransmitted.count(key), 1u);
  // The counter runs on past 63; only the number mixed into the key stops there, because the key
  // has six free low bits.
  EXPECT_EQ(st.retransmitted[key].copies, 70);
  // Copy n decides as an unmarked packet whose key carries n: compare against a fresh state.
  auto expect_for = [&](std::uint64_t n) {
    // Those six bits are zero in the key, so OR inserts the copy number without touching the
    // identity.
    std::uint64_t z = key | n;
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    std::uint64_t m = z ^ (z >> 31) ^ st.seed;
    m ^= m >> 30;
    m *= 0xBF58476D1CE4E5B9ull;
    m ^= m >> 27;
    m *= 0x94D049BB133111EBull;
    // This is the top 53 bits of m ^ (m >> 31), the mixer's last step, compared with a threshold
    // scaled to 2^53; at 50 % the threshold is 2^52.
    return ((m >> 11) ^ (m >> 42)) < st.threshold;
  };
  for (int i = 0; i < 70; ++i) EXPECT_EQ(decisions[i], expect_for(std::min(i + 1, 63))) << i;
  // From the 63rd copy on the decision repeats.
  for (int i = 63; i < 70; ++i) EXPECT_EQ(decisions[i], decisions[62]);
}

TEST(RxDropDecision, SweepDropsEntriesOfOldFrames) {
  auto st = armed("10", "1");
  const auto t = Clock::time_point{} + 1h;
  std::size_t recent = 0;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    // Frames run from 3000 to 4199. Those above 3976, which is 5000 - 1024, should survive: 223
    // frames in each of three full rounds, 669 entries.
    const std::uint32_t frame = 3000 + i % 1200;
    st.retransmitted[i] = RxDropCopies{frame, 1};
    recent += frame > 3976;
  }
  // Starting at 4900 shows that the sweep uses the frame number just received: a cutoff taken from
  // 4900 would be 3876 and would keep more entries.
  st.newest_frame = 4900;
  rx_drop_should_drop(st, Channel::Video, video(5000, 0, 0x80), t);
  EXPECT_EQ(st.newest_frame, 5000u);
  for (const auto& [k, v] : st.retransmitted) EXPECT_GT(v.frame_id, 3976u) << k;
  EXPECT_EQ(st.retransmitted.size(), recent + 1);  // the survivors and the new packet
  // Too many recent ones left: all go.
  for (std::uint32_t i = 0; i < 4096; ++i) st.retransmitted[1000000 + i] = RxDropCopies{4999, 1};
  rx_drop_should_drop(st, Channel::Video, video(5000, 1, 0x80), t);
  EXPECT_EQ(st.retransmitted.size(), 1u);
}

TEST(RxDropDecision, ShortDatagramsUseTheSequentialGenerator) {
  auto st = armed("50", "3");
  const auto t = Clock::time_point{} + 1h;
  // Ten bytes end before the fragment field at bytes 12 and 13, so no packet key can be formed.
  const std::vector<std::uint8_t> tiny(10, 0);
  std::uint64_t g = 3;
  for (int i = 0; i < 40; ++i) {
    // The generator starts at the seed and advances by this constant for each short datagram, so
    // the decision depends on arrival order and not on content.
    g += 0x9E3779B97F4A7C15ull;
    std::uint64_t m = g;
    m ^= m >> 30;
    m *= 0xBF58476D1CE4E5B9ull;
    m ^= m >> 27;
    m *= 0x94D049BB133111EBull;
    EXPECT_EQ(rx_drop_should_drop(st, Channel::Video, tiny, t),
              ((m >> 11) ^ (m >> 42)) < st.threshold);
  }
  EXPECT_EQ(st.total, 40u);
}

TEST(RxDropDecision, ReportsAtMostEveryTenSeconds) {
  auto st = armed("10", "1");
  LogCapture logs;
  const auto t0 = st.last_report;
  const auto d = video(1, 1);
  rx_drop_should_drop(st, Channel::Video, d, t0 + 9s);
  EXPECT_TRUE(logs.lines.empty());
  rx_drop_should_drop(st, Channel::Video, d, t0 + 10s);
  // Only 5 s after the last report, so this datagram is counted but logs nothing; the next one at
  // 20 s reports again.
  rx_drop_should_drop(st, Channel::Video, d, t0 + 15s);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(logs.lines[0].find("ТЕСТ: rx_drop dropped="), std::string::npos) << logs.lines[0];
  EXPECT_NE(logs.lines[0].find("/2 видеодатаграмм (ZV_TEST_RX_DROP_PCT=10)"), std::string::npos)
      << logs.lines[0];
  rx_drop_should_drop(st, Channel::Video, d, t0 + 20s);
  EXPECT_EQ(logs.lines.size(), 2u);
  // The direct call is not held back by the ten-second spacing, and it reports the totals of the
  // whole run: four datagrams.
  report_rx_drop(st);  // the final one when the demultiplexer ends
  EXPECT_EQ(logs.lines.size(), 3u);
  EXPECT_NE(logs.lines[2].find("total=4"), std::string::npos) << logs.lines[2];
}

}  // namespace
}  // namespace zv::transport

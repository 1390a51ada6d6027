#include "zv/transport/rx_drop.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace zv::transport {
namespace {

constexpr std::string_view kTarget = "zv_transport::rx_drop";
constexpr std::size_t kSweepAt = 4096;
constexpr std::size_t kKeepAtMost = 2048;
constexpr std::uint32_t kStaleFrames = 1024;
constexpr auto kReportEvery = std::chrono::seconds(10);

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<double> parse_percentage(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_seed(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  return z;
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

RxDropEnvironment RxDropEnvironment::from_process() {
  RxDropEnvironment env;
  env.variable = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !zv::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  env.now = [] { return RxDropState::Clock::now(); };
  env.wall_clock = [] { return std::chrono::system_clock::now(); };
  return env;
}

std::optional<RxDropState> load_rx_drop_from_env(const RxDropEnvironment& env) {
  const auto pct_text = env.variable(kRxDropPctVariable);
  if (!pct_text) return std::nullopt;
  const auto pct = parse_percentage(*pct_text);
  if (!pct || !std::isfinite(*pct) || *pct < 0 || *pct > 50) {
    ZV_WARN(kTarget, "ТЕСТ: ZV_TEST_RX_DROP_PCT игнорируется (нужно число 0..=50)",
            app::log::text("value", *pct_text));
    return std::nullopt;
  }
  if (*pct == 0) return std::nullopt;

  std::optional<std::uint64_t> seed;
  if (const auto seed_text = env.variable(kRxDropSeedVariable)) {
    seed = parse_seed(*seed_text);
    if (!seed)
      ZV_WARN(kTarget, "ТЕСТ: ZV_TEST_RX_DROP_SEED не число, взято время",
              app::log::text("value", *seed_text));
  }
  if (!seed) {
    const auto since = env.wall_clock().time_since_epoch();
    seed = since.count() < 0
               ? 0x12345678ull
               : static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  }

  RxDropState st;
  st.percentage = *pct;
  const long double scaled = static_cast<long double>(*pct) / 100.0L * 9007199254740992.0L;
  st.threshold =
      scaled >= 18446744073709551615.0L ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
  st.seed = *seed;
  st.generator = *seed;
  st.last_report = env.now();
  ZV_WARN(kTarget,
          fmt::format("ТЕСТ: выбрасываю {} % входящих видеодатаграмм (ZV_TEST_RX_DROP_PCT)", *pct));
  return st;
}

std::uint64_t rx_drop_packet_key(std::span<const std::uint8_t> d) {
  const std::uint8_t flags = d[1];
  std::uint64_t key = static_cast<std::uint64_t>(le32(d.data() + 8)) << 32;
  key |= static_cast<std::uint64_t>(d[3]) << 24;
  key |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(d[12] | d[13] << 8)) << 8;
  if (flags & 0x08) key |= 0x80;
  if (flags & 0x20) key |= 0x40;
  return key;
}

bool rx_drop_should_drop(RxDropState& st, Channel channel, std::span<const std::uint8_t> datagram,
                         RxDropState::Clock::time_point now) {
  if (channel != Channel::Video) return false;
  ++st.total;
  std::uint64_t h;
  if (datagram.size() >= 24) {
    std::uint64_t key = rx_drop_packet_key(datagram);
    if (datagram[1] & 0x80) {
      const std::uint32_t frame = le32(datagram.data() + 8);
      if (static_cast<std::int32_t>(st.newest_frame - frame) < 0) st.newest_frame = frame;
      if (st.retransmitted.size() >= kSweepAt) {
        std::erase_if(st.retransmitted, [&](const auto& e) {
          return st.newest_frame - e.second.frame_id >= kStaleFrames;
        });
        if (st.retransmitted.size() > kKeepAtMost) st.retransmitted.clear();
      }
      auto [it, inserted] = st.retransmitted.try_emplace(key, RxDropCopies{frame, 0});
      if (it->second.copies < 255) ++it->second.copies;
      key |= std::min<std::uint64_t>(it->second.copies, 63);
    }
    h = mix(key);
    h ^= h >> 31;
    h ^= st.seed;
  } else {
    st.generator += 0x9E3779B97F4A7C15ull;
    h = st.generator;
  }
  const std::uint64_t m = mix(h);
  const std::uint64_t r = (m >> 11) ^ (m >> 42);
  const bool drop = r < st.threshold;
  if (drop) ++st.dropped;
  if (now >= st.last_report && now - st.last_report >= kReportEvery) {
    st.last_report = now;
    report_rx_drop(st);
  }
  return drop;
}

void report_rx_drop(const RxDropState& st) {
  ZV_WARN(kTarget,
          fmt::format("ТЕСТ: rx_drop dropped={}/{} видеодатаграмм (ZV_TEST_RX_DROP_PCT={})",
                      st.dropped, st.total, st.percentage),
          app::log::field("dropped", st.dropped), app::log::field("total", st.total));
}

}  // namespace zv::transport

/*
 * Expands the packet ranges of a Nack into single offers to the repair queue and limits how often
 * the refusals are logged. serve_nack first turns away a disabled or oversized Nack, then walks
 * the 8-byte ranges in order until they or the request budget run out. The limiters are shared by
 * the sessions of the process through atomics, so concurrent callers need no lock.
 */
#include "service/control/nack.hpp"

#include "zv/app/log.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kNackTarget = "zv_host::service::control";
namespace log = app::log;

// Little-endian read: bytes 01 02 00 00 give 513. There is no bounds check, so the caller must
// know that four bytes exist at `at`.
std::uint32_t u32_at(proto::ByteView b, std::size_t at) noexcept {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t u16_at(proto::ByteView b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

std::optional<std::uint64_t> WarnLimiter::admit(std::uint64_t now_ms) noexcept {
  auto last = last_ms_.load();
  for (;;) {
    // kNever needs its own test because adding the interval to it wraps round to 9999, which would
    // hold back a first warning at now_ms = 5000.
    if (last != kNever && now_ms < last + kNackWarnIntervalMs) {
      skipped_.fetch_add(1);
      return std::nullopt;
    }
    // A failed exchange reloads `last`, so a thread that lost the race tests again against the
    // winner's time and is normally counted as skipped.
    if (last_ms_.compare_exchange_weak(last, now_ms)) break;
  }
  return skipped_.exchange(0);
}

NackLimiters& process_nack_limiters() noexcept {
  static NackLimiters limiters;
  return limiters;
}

NackServed serve_nack(const proto::NackView& nack, bool nack_enabled, RepairQueue& queue,
                      NackLimiters& limiters, std::uint64_t now_ms) {
  const auto header = nack.header.get();
  const std::uint16_t ranges = header.range_cnt;
  if (!nack_enabled) {
    ZV_DEBUG(kNackTarget, "Nack получен, но transport.nack = false — игнорирую");
    return {.refused = true};
  }
  if (ranges > kNackMaxRanges) {
    if (const auto skipped = limiters.too_many_ranges.admit(now_ms)) {
      ZV_WARN(kNackTarget, "Nack с недопустимым числом диапазонов отброшен целиком",
              log::field("range_cnt", ranges), log::field("max", kNackMaxRanges),
              log::field("skipped", *skipped));
    }
    return {.refused = true};
  }
  NackServed served;
  const auto raw = nack.ranges_raw;
  bool capped = false;
  for (std::size_t i = 0; i < ranges && !capped; ++i) {
    const std::size_t at = i * 8;
    if (at + 8 > raw.size()) continue;  // not wholly inside the bytes: skipped
    const auto first = u32_at(raw, at);
    const auto count = u16_at(raw, at + 4);
    const auto tag = u16_at(raw, at + 6);
    for (std::uint32_t k = 0; k < count; ++k) {
      // Dropped offers use up the budget too, so a full queue cannot prolong the loop. With three
      // ranges of 100, the third stops after 56. The test runs before an offer, so a Nack for
      // exactly 256 packets raises no warning.
      if (served.asked + served.dropped == kNackMaxRequests) {
        if (const auto skipped = limiters.too_many_requests.admit(now_ms)) {
          ZV_WARN(kNackTarget,
                  "Nack просит больше фрагментов, чем имеет смысл обслуживать — остаток отброшен",
                  log::field("range_cnt", ranges), log::field("max", kNackMaxRequests),
                  log::field("skipped", *skipped));
        }
        capped = true;
        break;
      }
      // The packet number is 32-bit unsigned, so a range starting near the maximum continues from
      // 0.
      if (queue.offer(RepairRequest{first + k, tag})) {
        ++served.asked;
      } else {
        ++served.dropped;
      }
    }
  }
  ZV_DEBUG(kNackTarget, "Nack обслужен", log::field("ranges", ranges),
           log::field("asked", served.asked), log::field("dropped", served.dropped),
           log::field("flags", header.flags));
  return served;
}

}  // namespace zv::host::service::control

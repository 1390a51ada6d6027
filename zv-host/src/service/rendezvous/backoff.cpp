/*
 * Shifts a wait by a random number of whole milliseconds around its base, and doubles the
 * reconnect wait up to a ceiling.
 */
#include "service/rendezvous/backoff.hpp"

#include <array>

#include "zv/platform/random.hpp"

namespace zv::host::service::rendezvous {

nanoseconds jitter_with(nanoseconds base, nanoseconds spread, std::uint16_t r) {
  const auto s = std::chrono::duration_cast<std::chrono::milliseconds>(spread).count();
  // A spread under 1 ms truncates to 0 and returns the base as is, skipping the clamp below.
  if (s <= 0) return base;
  const auto width = static_cast<std::uint64_t>(2 * s + 1);
  // Base 1 s, spread 250 ms, r = 65535: width 501, g = 405, result 1155 ms.
  const auto g = static_cast<std::int64_t>(r < width ? r : r % width);
  const nanoseconds out = base + std::chrono::milliseconds(g) - spread;
  return out < nanoseconds::zero() ? nanoseconds::zero() : out;
}

std::uint16_t random_u16() {
  std::array<std::uint8_t, 2> b{};
  // With 0 the jitter gives the shortest wait, base minus spread.
  if (!platform::system_random(b)) return 0;
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

nanoseconds jitter_duration(nanoseconds base, nanoseconds spread) {
  return jitter_with(base, spread, random_u16());
}

void Backoff::grow() noexcept {
  // 32 s becomes 64 s, then is cut to 60 s.
  current_ *= 2;
  if (current_ > kBackoffCeiling) current_ = kBackoffCeiling;
}

}  // namespace zv::host::service::rendezvous

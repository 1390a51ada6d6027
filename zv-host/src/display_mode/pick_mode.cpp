/*
 * Narrows a display's list to usable candidates, settles on one size through four passes of
 * falling preference, then picks a refresh among the candidates of that size. Each pass runs only
 * while no size is found, so an earlier rule wins over a later one. The result depends on the
 * arguments alone. The candidates are pointers into the caller's list, which must stay unchanged
 * during the call.
 */
#include "display_mode/pick_mode.hpp"

#include <cmath>
#include <vector>

namespace zv::host::display {

std::optional<ModeChoice> pick_display_mode(std::span<const ListedMode> listed,
                                            const ModeSpec& current, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t refresh_hz,
                                            bool strict, const FitLimits& limits) {
  std::vector<const ListedMode*> cands;
  for (const ListedMode& m : listed) {
    if (m.interlaced || m.bits != 32) continue;
    if (m.width < limits.min_width || m.width > limits.max_width) continue;
    if (m.height < limits.min_height || m.height > limits.max_height) continue;
    // The product is taken in 64 bits, as two 32-bit factors can overflow 32. Under the default
    // limits 4096x2160 is dropped: each side is in range, but 8847360 pixels exceed 8294400.
    if (std::uint64_t{m.width} * m.height > limits.max_pixels) continue;
    cands.push_back(&m);
  }
  if (cands.empty()) return std::nullopt;

  const double aspect = static_cast<double>(width) / static_cast<double>(height == 0 ? 1 : height);
  const auto deviation = [&](const ListedMode& m) {
    const double a =
        static_cast<double>(m.width) / static_cast<double>(m.height == 0 ? 1 : m.height);
    // The deviation is relative. Against a wanted 1920x1080, 1680x1050 gives 1.6 / 1.778 = 0.9, a
    // deviation of 0.1 and too far for the 0.01 test; 1366x768 gives about 0.0005 and passes.
    return std::fabs(a / aspect - 1.0);
  };
  const auto area = [](const ListedMode& m) { return std::uint64_t{m.width} * m.height; };
  const auto inside = [&](const ListedMode& m) { return m.width <= width && m.height <= height; };

  const ListedMode* size = nullptr;
  bool exact_size = false;
  for (const ListedMode* m : cands) {
    if (m->width == width && m->height == height) {
      size = m;
      exact_size = true;
      break;
    }
  }
  if (size == nullptr) {
    // Inside and of the same aspect: the largest; equal areas to the wider; a full tie to the
    // later one.
    for (const ListedMode* m : cands) {
      if (!inside(*m) || deviation(*m) > 0.01) continue;
      if (size == nullptr || area(*m) > area(*size) ||
          (area(*m) == area(*size) && m->width >= size->width))
        size = m;
    }
  }
  if (size == nullptr) {
    // Inside: the closest aspect, then the larger, then the wider; a full tie keeps the earlier.
    for (const ListedMode* m : cands) {
      if (!inside(*m)) continue;
      if (size == nullptr) {
        size = m;
        continue;
      }
      const double d = deviation(*m), ds = deviation(*size);
      if (d < ds || (d == ds && (area(*m) > area(*size) ||
                                 (area(*m) == area(*size) && m->width > size->width))))
        size = m;
    }
  }
  if (size == nullptr) {
    // None fits inside: the smallest, then the closer aspect, then the narrower.
    for (const ListedMode* m : cands) {
      if (size == nullptr) {
        size = m;
        continue;
      }
      const double d = deviation(*m), ds = deviation(*size);
      if (area(*m) < area(*size) ||
          (area(*m) == area(*size) && (d < ds || (d == ds && m->width < size->width))))
        size = m;
    }
  }

  const std::uint32_t w = size->width, h = size->height;
  std::vector<std::uint32_t> rates;
  for (const ListedMode* m : cands)
    if (m->width == w && m->height == h) rates.push_back(m->refresh_hz);
  const auto listed_rate = [&](std::uint32_t hz) {
    for (std::uint32_t r : rates)
      if (r == hz) return true;
    return false;
  };
  std::uint32_t rate = 0;
  bool wanted_taken = false;
  // Without `strict` the current refresh goes first: wanted 60, current 144 and both listed gives
  // 144, which spares a change of rate.
  if (strict && listed_rate(refresh_hz)) {
    rate = refresh_hz;
    wanted_taken = true;
  } else if (listed_rate(current.refresh_hz)) {
    rate = current.refresh_hz;
  } else {
    std::optional<std::uint32_t> above;
    std::uint32_t highest = 0;
    for (std::uint32_t r : rates) {
      // With rates 30, 60 and 75, a wanted 50 gives 60; a wanted 100 has nothing above it and
      // falls back to 75.
      if (r >= refresh_hz && (!above || r < *above)) above = r;
      highest = std::max(highest, r);
    }
    rate = above.value_or(highest);
  }
  return ModeChoice{ModeSpec{w, h, rate, 32}, exact_size && (!strict || wanted_taken)};
}

}  // namespace zv::host::display

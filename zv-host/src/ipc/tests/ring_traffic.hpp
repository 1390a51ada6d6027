#pragma once
// The slices that the ring's two-process test sends, made the same way by the fake agent
// and by the test that checks them: slices of a pattern of pseudo-random bytes, at
// pseudo-random offsets, with sizes spread evenly over the powers of two from 1 B to 2 MiB.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::host::ipc::test {

inline std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class RingTraffic {
 public:
  static constexpr std::size_t kPatternBytes = 4u << 20;
  static constexpr std::size_t kMaxSlice = 2u << 20;
  // The last slice of a stream: larger than a pipe frame may be by default.
  static constexpr std::size_t kLargeSlice = 3'000'000;

  explicit RingTraffic(std::uint64_t seed) : seed_(seed), pattern_(kPatternBytes) {
    std::uint64_t s = seed;
    for (std::size_t i = 0; i < kPatternBytes; i += 8) {
      const std::uint64_t v = splitmix64(s);
      for (int k = 0; k < 8; ++k) pattern_[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }

  struct Item {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  // Slice `i` of a stream of `count` slices.
  Item item(std::uint64_t i, std::uint64_t count) const {
    std::uint64_t s = seed_ ^ (i * 0xD1B54A32D192ED03ull);
    if (i == count) return {splitmix64(s) % (kPatternBytes - kLargeSlice + 1), kLargeSlice};
    const std::uint64_t bits = splitmix64(s) % 22;  // 2^0 .. 2^21
    const std::size_t size = 1 + static_cast<std::size_t>(splitmix64(s) % (1ull << bits));
    return {static_cast<std::size_t>(splitmix64(s) % (kPatternBytes - size + 1)), size};
  }
  const std::vector<std::uint8_t>& pattern() const { return pattern_; }

 private:
  std::uint64_t seed_;
  std::vector<std::uint8_t> pattern_;
};

}  // namespace zv::host::ipc::test

// The sixteen-lane kernel of the AVX-512 path built over plain arrays whose operations follow
// the instructions' documented lane semantics, so that its transposes, counters and flags are
// checked on processors without AVX-512 too.

#include "emulated16.hpp"

#include <cstring>

#include "impl.hpp"

namespace zv::blake3::detail {
namespace {

// The sixteen-lane kernel is compiled here against V16 and the free functions around it, which
// take the place of vector registers and instructions. emulated16_hash_many gives it whole groups
// of sixteen inputs and leaves the rest to the portable code. use_emulated16 passes the table
// holding that function to use_ops, so hashing through the public interface reaches it.
#define ZV_W16 inline

struct V16 {
  std::uint32_t w[16];
};

V16 set1(std::uint32_t x) {
  V16 r;
  for (auto& w : r.w) w = x;
  return r;
}
// Unsigned addition wraps modulo 2^32, as the vector instruction does; a is a copy, so it can hold
// the result.
V16 add(V16 a, V16 b) {
  for (int i = 0; i < 16; ++i) a.w[i] += b.w[i];
  return a;
}
V16 xor_(V16 a, V16 b) {
  for (int i = 0; i < 16; ++i) a.w[i] ^= b.w[i];
  return a;
}
// N must be from 1 to 31, since a shift by 32 is undefined.
template <int N>
V16 rotr(V16 x) {
  for (auto& w : x.w) w = (w >> N) | (w << (32 - N));
  return x;
}
V16 loadu(const void* p) {
  V16 r;
  std::memcpy(r.w, p, sizeof r.w);
  return r;
}
// Per 128-bit lane l (words 4l .. 4l + 3).
V16 unpacklo32(V16 a, V16 b) {
  // With a = 0..15 and b = 16..31, lane 1 becomes 4, 20, 5, 21; words never cross a lane.
  V16 r;
  for (int l = 0; l < 4; ++l) {
    r.w[4 * l] = a.w[4 * l];
    r.w[4 * l + 1] = b.w[4 * l];
    r.w[4 * l + 2] = a.w[4 * l + 1];
    r.w[4 * l + 3] = b.w[4 * l + 1];
  }
  return r;
}
V16 unpackhi32(V16 a, V16 b) {
  // The same inputs give 6, 22, 7, 23 in lane 1.
  V16 r;
  for (int l = 0; l < 4; ++l) {
    r.w[4 * l] = a.w[4 * l + 2];
    r.w[4 * l + 1] = b.w[4 * l + 2];
    r.w[4 * l + 2] = a.w[4 * l + 3];
    r.w[4 * l + 3] = b.w[4 * l + 3];
  }
  return r;
}
V16 unpacklo64(V16 a, V16 b) {
  V16 r;
  for (int l = 0; l < 4; ++l) {
    r.w[4 * l] = a.w[4 * l];
    r.w[4 * l + 1] = a.w[4 * l + 1];
    r.w[4 * l + 2] = b.w[4 * l];
    r.w[4 * l + 3] = b.w[4 * l + 1];
  }
  return r;
}
V16 unpackhi64(V16 a, V16 b) {
  V16 r;
  for (int l = 0; l < 4; ++l) {
    r.w[4 * l] = a.w[4 * l + 2];
    r.w[4 * l + 1] = a.w[4 * l + 3];
    r.w[4 * l + 2] = b.w[4 * l + 2];
    r.w[4 * l + 3] = b.w[4 * l + 3];
  }
  return r;
}
// Result lanes 0 and 1 come from a, 2 and 3 from b, each chosen by two bits of Imm, lowest first.
// 0x88 picks lanes 0 and 2 of a, then 0 and 2 of b.
template <int Imm>
V16 shuffle128(V16 a, V16 b) {
  V16 r;
  for (int l = 0; l < 4; ++l) {
    const V16& from = l < 2 ? a : b;
    const int pick = (Imm >> (2 * l)) & 3;
    std::memcpy(r.w + 4 * l, from.w + 4 * pick, 16);
  }
  return r;
}
void store_low8(std::uint8_t* p, V16 x) {
  std::memcpy(p, x.w, 32);
}

#include "hash16.inc"

void emulated16_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                          std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                          bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                          std::uint8_t flags_end, std::uint8_t* out) {
  while (num_inputs >= 16) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 16;
    inputs += 16;
    num_inputs -= 16;
    out += 16 * OUT_LEN;
  }
  // Up to fifteen inputs remain, and the counter has already moved past the full groups: 21 inputs
  // split into 16 and 5.
  portable_hash_many(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
}

// Single blocks use the portable functions, so only hashing many inputs exercises the kernel. The
// 16 matches the group size above.
constexpr Ops emulated16_ops{portable_compress_in_place, portable_compress_xof,
                             emulated16_hash_many, 16};

}  // namespace

#undef ZV_W16

void use_emulated16() noexcept {
  use_ops(emulated16_ops);
}

}  // namespace zv::blake3::detail

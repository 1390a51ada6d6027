// The portable compression function: plain 32-bit arithmetic, any processor.

#include "impl.hpp"

namespace zv::blake3::detail {
namespace {

// `c` must stay between 1 and 31: a count of 0 would shift left by 32, which is undefined for a
// 32-bit word. The callers pass 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t w, int c) noexcept {
  return (w >> c) | (w << (32 - c));
}

// Each step reads the word the previous one has just written, so the statements cannot be
// reordered. `x` enters in the first half, `y` in the second.
[[gnu::always_inline]] inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x,
                                     std::uint32_t y) noexcept {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4x4 state, the last four its diagonals. Calls within
// a group touch disjoint words, but the diagonals need the finished columns. For R = 1 the first
// call takes m[2] and m[6].
template <int R>
[[gnu::always_inline]] inline void round_fn(std::uint32_t s[16],
                                            const std::uint32_t m[16]) noexcept {
  constexpr const std::uint8_t* o = MSG_SCHEDULE.r[R];
  g(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
  g(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
  g(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
  g(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
  g(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
  g(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
  g(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
  g(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
}

// Leaves the raw state in `s`; the callers fold its halves together. All 64 bytes of `block` are
// read whatever `block_len` says, so a short block must already be padded.
inline void compress_pre(std::uint32_t s[16], const std::uint32_t cv[8],
                         const std::uint8_t block[BLOCK_LEN], std::uint8_t block_len,
                         std::uint64_t counter, std::uint8_t flags) noexcept {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  for (int i = 0; i < 4; ++i) s[8 + i] = IV[i];
  s[12] = counter_low(counter);
  s[13] = counter_high(counter);
  s[14] = block_len;
  s[15] = flags;
  round_fn<0>(s, m);
  round_fn<1>(s, m);
  round_fn<2>(s, m);
  round_fn<3>(s, m);
  round_fn<4>(s, m);
  round_fn<5>(s, m);
  round_fn<6>(s, m);
}

}  // namespace

void portable_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                                std::uint8_t block_len, std::uint64_t counter,
                                std::uint8_t flags) noexcept {
  std::uint32_t s[16];
  compress_pre(s, cv, block, block_len, counter, flags);
  // `cv` can be overwritten here because the rounds worked on a copy in `s`.
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

void portable_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]) noexcept {
  std::uint32_t s[16];
  compress_pre(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, s[i] ^ s[i + 8]);
    // The upper half mixes in the input `cv`, so `out` must not overlap it. The lower half equals
    // the in-place result.
    store32(out + 32 + 4 * i, s[i + 8] ^ cv[i]);
  }
}

void portable_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) noexcept {
  for (std::size_t n = 0; n < num_inputs; ++n) {
    std::uint32_t cv[8];
    for (int i = 0; i < 8; ++i) cv[i] = key[i];
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      // With 16 blocks, block 0 carries `flags_start` and block 15 `flags_end`; a single block
      // carries both. With zero blocks the key words are written out unchanged.
      if (b + 1 == blocks) block_flags |= flags_end;
      portable_compress_in_place(cv, inputs[n] + b * BLOCK_LEN, BLOCK_LEN, counter, block_flags);
      block_flags = flags;
    }
    for (int i = 0; i < 8; ++i) store32(out + n * OUT_LEN + 4 * i, cv[i]);
    // Advances per input, not per block: all blocks of one input share a counter.
    if (increment_counter) ++counter;
  }
}

}  // namespace zv::blake3::detail

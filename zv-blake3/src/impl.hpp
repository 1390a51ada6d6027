#pragma once
// Internals shared by the compression paths and the tree hasher.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zv::blake3::detail {

static_assert(std::endian::native == std::endian::little, "words are loaded in host order");

inline constexpr std::uint32_t IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                        0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Message word order of each of the seven rounds: round r uses the permutation applied r times.
struct Schedule {
  std::uint8_t r[7][16];
};
inline constexpr Schedule make_schedule() {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.r[0][i] = static_cast<std::uint8_t>(i);
  for (int round = 1; round < 7; ++round)
    for (int i = 0; i < 16; ++i) s.r[round][i] = s.r[round - 1][perm[i]];
  return s;
}
inline constexpr Schedule MSG_SCHEDULE = make_schedule();

enum : std::uint8_t {
  CHUNK_START = 1 << 0,
  CHUNK_END = 1 << 1,
  PARENT = 1 << 2,
  ROOT = 1 << 3,
  KEYED_HASH = 1 << 4,
  DERIVE_KEY_CONTEXT = 1 << 5,
  DERIVE_KEY_MATERIAL = 1 << 6,
};

inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t CHUNK_LEN = 1024;
inline constexpr std::size_t OUT_LEN = 32;
inline constexpr std::size_t MAX_SIMD_DEGREE = 16;

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store32(std::uint8_t* p, std::uint32_t v) noexcept {
  std::memcpy(p, &v, 4);
}
// Asks for the cache line `distance` bytes after `p` to be fetched. A prefetch never faults,
// so the address may lie past the end of the input.
inline void prefetch_ahead(const std::uint8_t* p, std::size_t distance) noexcept {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + distance));
}

// The wide kernels hash chunks that lie one after the other, a group of `degree` at a time:
// while one block of a group is compressed, the same block of the next group, `degree`
// chunks further on, is fetched, so that input read from memory rather than from the cache
// does not leave the rounds waiting for it.
inline void prefetch_next_group(const std::uint8_t* const* inputs, std::size_t degree,
                                std::size_t offset) noexcept {
  for (std::size_t i = 0; i < degree; ++i) prefetch_ahead(inputs[i] + offset, degree * CHUNK_LEN);
}

inline std::uint32_t counter_low(std::uint64_t c) noexcept {
  return static_cast<std::uint32_t>(c);
}
inline std::uint32_t counter_high(std::uint64_t c) noexcept {
  return static_cast<std::uint32_t>(c >> 32);
}

// Compresses one block into the chaining value `cv`.
using CompressInPlaceFn = void (*)(std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                                   std::uint8_t block_len, std::uint64_t counter,
                                   std::uint8_t flags);
// Compresses one block and writes all 64 bytes of extended output.
using CompressXofFn = void (*)(const std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                               std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                               std::uint8_t out[64]);
// Hashes `num_inputs` inputs of `blocks` whole blocks each from the same `key`, writing
// one 32-byte chaining value per input to `out`. Input i uses counter + i when
// `increment_counter`, else `counter`. The first block adds `flags_start`, the last
// `flags_end`.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs,
                            std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                            bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                            std::uint8_t flags_end, std::uint8_t* out);

struct Ops {
  CompressInPlaceFn compress_in_place;
  CompressXofFn compress_xof;
  HashManyFn hash_many;
  std::size_t degree;  // inputs hashed side by side
};

void portable_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                                std::uint8_t block_len, std::uint64_t counter,
                                std::uint8_t flags) noexcept;
void portable_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]) noexcept;
void portable_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) noexcept;

void sse41_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                             std::uint8_t block_len, std::uint64_t counter,
                             std::uint8_t flags) noexcept;
void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]) noexcept;
void sse41_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) noexcept;

void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) noexcept;

void avx512_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) noexcept;

// The operations of the path in use.
const Ops& ops() noexcept;
// Makes every later hash use `ops` (static storage) until `select_backend` chooses a path
// again: lets the tests run the tree over a kernel the processor cannot run natively.
void use_ops(const Ops& ops) noexcept;

}  // namespace zv::blake3::detail

#pragma once
// BLAKE3: plain hash, keyed hash and key derivation, with extendable output and an
// incremental hasher. A portable path and SSE4.1 / AVX2 / AVX-512 paths are chosen at run
// time from what the processor offers; every path gives the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zv::blake3 {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t digest_size = 32;
inline constexpr std::size_t block_size = 64;
inline constexpr std::size_t chunk_size = 1024;

using Key = std::array<std::uint8_t, key_size>;
using Digest = std::array<std::uint8_t, digest_size>;

// The compression code paths. `portable` runs everywhere; the others only where the
// processor (and the operating system) supports the instructions.
enum class Backend : std::uint8_t { portable, sse41, avx2, avx512 };

// What the processor and the operating system let the paths use.
struct CpuFeatures {
  bool sse41 = false;
  bool avx2 = false;
  bool avx512f = false;  // the instructions and the saving of the 512-bit registers
};
CpuFeatures cpu_features() noexcept;
// The fastest path `features` allow. Each wide path finishes the inputs left over from its
// width with the narrower ones, so it needs them too.
Backend choose_backend(CpuFeatures features) noexcept;

std::string_view backend_name(Backend backend) noexcept;
bool backend_supported(Backend backend) noexcept;
// The fastest supported path: the one used unless `select_backend` chose another.
Backend best_backend() noexcept;
Backend active_backend() noexcept;
// Switches every later hash in the process to `backend`; false (and no change) when the
// processor lacks it. Meant for tests and benchmarks.
bool select_backend(Backend backend) noexcept;

namespace detail {
struct ChunkState {
  std::uint32_t cv[8];
  std::uint64_t chunk_counter;
  std::uint8_t buf[block_size];
  std::uint8_t buf_len;
  std::uint8_t blocks_compressed;
  std::uint8_t flags;
};
// Enough chaining values for 2^54 chunks, i.e. 2^64 bytes of input.
inline constexpr std::size_t max_depth = 54;
}  // namespace detail

class Hasher {
 public:
  // Plain hash mode.
  Hasher() noexcept;
  // Keyed hash mode.
  static Hasher keyed(std::span<const std::uint8_t, key_size> key) noexcept;
  // Key derivation mode: the context string is hashed first; feed the key material
  // with `update`.
  static Hasher derive_key(std::string_view context) noexcept;

  Hasher& update(std::span<const std::uint8_t> data) noexcept;
  Hasher& update(std::string_view data) noexcept;

  // The first 32 output bytes. The hasher stays usable: more input may follow.
  Digest finalize() const noexcept;
  // Any number of output bytes, starting `seek` bytes into the output stream.
  void finalize(std::span<std::uint8_t> out, std::uint64_t seek = 0) const noexcept;

  // Forgets all input, keeping the mode and key.
  void reset() noexcept;

 private:
  Hasher(const std::uint32_t key[8], std::uint8_t flags) noexcept;
  void push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) noexcept;
  void merge_cv_stack(std::uint64_t total_chunks) noexcept;

  std::uint32_t key_[8];
  detail::ChunkState chunk_;
  std::uint8_t cv_stack_len_ = 0;
  std::uint8_t cv_stack_[(detail::max_depth + 1) * 32];
};

Digest hash(std::span<const std::uint8_t> data) noexcept;
Digest hash(std::string_view data) noexcept;
Digest keyed_hash(std::span<const std::uint8_t, key_size> key,
                  std::span<const std::uint8_t> data) noexcept;
// Derives `out.size()` bytes of key from `material` under `context`.
void derive_key(std::string_view context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out) noexcept;
Key derive_key(std::string_view context, std::span<const std::uint8_t> material) noexcept;

}  // namespace zv::blake3

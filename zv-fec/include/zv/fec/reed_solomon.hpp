#pragma once
// Systematic Reed-Solomon erasure code over GF(2^16).
//
// Field: reduction polynomial x^16 + x^5 + x^3 + x^2 + 1, elements written in a Cantor
// basis; encoding by the additive FFT in the novel polynomial basis. A shard is a run of
// 16-bit symbols laid out in 64-byte chunks: in a full chunk symbol j has byte j as its
// low byte and byte 32 + j as its high byte; a short last chunk of t bytes holds t/2
// symbols, low bytes first, then the high bytes. Every symbol position is coded across the
// shards independently.
//
// Any `data_count` of the `data_count + recovery_count` shards restore the data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace zv::fec {

// Arithmetic kernels. `portable` runs everywhere; `avx2` needs the CPU feature.
enum class Path : std::uint8_t { portable, avx2 };

bool path_supported(Path path);
// The fastest path this CPU runs.
Path best_path();
std::string_view path_name(Path path);

// The two encoding procedures. Which one a block uses follows from its counts alone
// (`select_form`), because the receiving side must decode with the same one.
enum class Form : std::uint8_t { high_rate, low_rate };

enum class Errc : std::uint8_t {
  unsupported_counts,  // zero data or recovery shards, or more than the field allows
  bad_shard_len,       // shard length zero or odd
  wrong_shard_size,    // a shard of another length than the coder's
  too_many_shards,     // more data shards added than announced
  missing_shards,      // encode before every data shard was added
  bad_index,           // shard index beyond the counts
  duplicate_shard,     // the same shard given twice
  not_enough_shards,   // fewer shards than data shards: nothing can be restored
};

std::string_view describe(Errc code);

// Smallest power of two not below n (n >= 1).
std::size_t next_pow2(std::size_t n);

// True when (data_count, recovery_count) can be coded: both at least 1 and
// min(K, R) + max(k, r) <= 65536, where K and R are the counts rounded up to powers of two.
bool counts_supported(std::size_t data_count, std::size_t recovery_count);

// High rate when K > R, low rate when K < R; on a tie high rate when k <= r, else low rate.
Form select_form(std::size_t data_count, std::size_t recovery_count);

namespace detail {
struct AlignedFree {
  void operator()(std::uint8_t* p) const noexcept;
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;

// Working storage that only grows, so a coder reused for blocks of similar size
// allocates nothing after the first.
class WorkBuffer {
 public:
  // Returns false on allocation failure.
  bool ensure(std::size_t bytes);
  std::uint8_t* data() const { return buf_.get(); }

 private:
  AlignedBuffer buf_;
  std::size_t capacity_ = 0;
};
}  // namespace detail

class Encoder {
 public:
  explicit Encoder(Path path = best_path());

  // Prepares a new block; earlier data and recovery shards are forgotten. Working storage
  // is kept and only grows.
  std::expected<void, Errc> reset(std::size_t data_count, std::size_t recovery_count,
                                  std::size_t shard_len);
  // Adds the next data shard (index = number added before); exactly `shard_len` bytes.
  std::expected<void, Errc> add_data_shard(std::span<const std::uint8_t> shard);
  // Computes the recovery shards once every data shard was added.
  std::expected<void, Errc> encode();
  // Writes recovery shard `index` (0 .. recovery_count - 1) into `out` (shard_len bytes).
  // Refused before a successful `encode`, for an index beyond the count or a wrong size.
  std::expected<void, Errc> copy_recovery(std::size_t index, std::span<std::uint8_t> out) const;

  Path path() const { return path_; }
  Form form() const { return form_; }
  std::size_t data_count() const { return k_; }
  std::size_t recovery_count() const { return r_; }
  std::size_t shard_len() const { return shard_len_; }

 private:
  std::uint8_t* shard_at(std::size_t pos) const { return work_.data() + pos * stride_; }

  Path path_;
  Form form_ = Form::high_rate;
  std::size_t k_ = 0, r_ = 0, shard_len_ = 0, stride_ = 0;
  std::size_t added_ = 0;
  std::size_t recovery_pos_ = 0;  // work position of recovery shard 0
  bool encoded_ = false;
  detail::WorkBuffer work_;
};

class Decoder {
 public:
  explicit Decoder(Path path = best_path());

  std::expected<void, Errc> reset(std::size_t data_count, std::size_t recovery_count,
                                  std::size_t shard_len);
  std::expected<void, Errc> add_data_shard(std::size_t index, std::span<const std::uint8_t> shard);
  std::expected<void, Errc> add_recovery_shard(std::size_t index,
                                               std::span<const std::uint8_t> shard);
  // Restores every missing data shard; needs at least `data_count` shards in all.
  std::expected<void, Errc> decode();
  // Writes data shard `index` (received or restored) into `out`; refused before a
  // successful `decode`.
  std::expected<void, Errc> copy_data(std::size_t index, std::span<std::uint8_t> out) const;

  Path path() const { return path_; }
  Form form() const { return form_; }

 private:
  std::expected<void, Errc> add_at(std::size_t pos, std::span<const std::uint8_t> shard);
  std::size_t data_pos(std::size_t index) const;
  std::size_t recovery_pos(std::size_t index) const;
  std::uint8_t* shard_at(std::size_t pos) const { return work_.data() + pos * stride_; }
  std::uint8_t* input_at(std::size_t pos) const { return input_.data() + pos * stride_; }

  Path path_;
  Form form_ = Form::high_rate;
  std::size_t k_ = 0, r_ = 0, shard_len_ = 0, stride_ = 0;
  std::size_t k_pow2_ = 0, r_pow2_ = 0, n_ = 0;
  std::size_t received_ = 0;
  bool decoded_ = false;
  std::unique_ptr<std::uint8_t[]> present_;  // per code position: 1 when received
  detail::WorkBuffer input_;                 // received shards, by code position
  detail::WorkBuffer work_;
};

}  // namespace zv::fec

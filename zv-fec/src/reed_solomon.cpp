#include "zv/fec/reed_solomon.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "gf16.hpp"

namespace zv::fec {

using detail::kModulus;
using detail::kOrder;

bool path_supported(Path path) {
  switch (path) {
    case Path::portable:
      return true;
    case Path::avx2: {
      static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
      }();
      return has;
    }
  }
  return false;
}

Path best_path() {
  return path_supported(Path::avx2) ? Path::avx2 : Path::portable;
}

std::string_view path_name(Path path) {
  switch (path) {
    case Path::portable:
      return "portable";
    case Path::avx2:
      return "avx2";
  }
  return "?";
}

std::string_view describe(Errc code) {
  switch (code) {
    case Errc::unsupported_counts:
      return "недопустимое число исходных или восстановительных фрагментов";
    case Errc::bad_shard_len:
      return "длина фрагмента должна быть чётной и больше нуля";
    case Errc::wrong_shard_size:
      return "фрагмент другой длины";
    case Errc::too_many_shards:
      return "исходных фрагментов больше заявленного";
    case Errc::missing_shards:
      return "добавлены не все исходные фрагменты";
    case Errc::bad_index:
      return "номер фрагмента вне блока";
    case Errc::duplicate_shard:
      return "фрагмент добавлен повторно";
    case Errc::not_enough_shards:
      return "фрагментов меньше, чем исходных: восстановление невозможно";
  }
  return "?";
}

std::size_t next_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

bool counts_supported(std::size_t data_count, std::size_t recovery_count) {
  if (data_count == 0 || recovery_count == 0) return false;
  if (data_count > kOrder || recovery_count > kOrder) return false;
  const std::size_t k2 = next_pow2(data_count);
  const std::size_t r2 = next_pow2(recovery_count);
  return std::min(k2, r2) + std::max(data_count, recovery_count) <= kOrder;
}

Form select_form(std::size_t data_count, std::size_t recovery_count) {
  const std::size_t k2 = next_pow2(data_count);
  const std::size_t r2 = next_pow2(recovery_count);
  if (k2 > r2) return Form::high_rate;
  if (k2 < r2) return Form::low_rate;
  return data_count <= recovery_count ? Form::high_rate : Form::low_rate;
}

namespace detail {

void AlignedFree::operator()(std::uint8_t* p) const noexcept {
  std::free(p);
}

bool WorkBuffer::ensure(std::size_t bytes) {
  if (bytes <= capacity_) return true;
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, rounded);
  if (!p) return false;
  buf_.reset(static_cast<std::uint8_t*>(p));
  capacity_ = rounded;
  return true;
}

}  // namespace detail

namespace {

std::size_t stride_for(std::size_t shard_len) {
  return (shard_len + 63) / 64 * 64;
}

// Shard bytes -> chunk layout (a short tail spreads its low and high bytes over the two
// halves of a chunk), zero-filled to `stride`.
void to_chunks(std::uint8_t* dst, std::span<const std::uint8_t> src, std::size_t stride) {
  const std::size_t full = src.size() / 64 * 64;
  std::memcpy(dst, src.data(), full);
  const std::size_t tail = src.size() - full;
  if (tail == 0) return;
  std::uint8_t* last = dst + full;
  std::memset(last, 0, stride - full);
  const std::size_t half = tail / 2;
  std::memcpy(last, src.data() + full, half);
  std::memcpy(last + 32, src.data() + full + half, half);
}

void from_chunks(std::span<std::uint8_t> dst, const std::uint8_t* src) {
  const std::size_t full = dst.size() / 64 * 64;
  std::memcpy(dst.data(), src, full);
  const std::size_t tail = dst.size() - full;
  if (tail == 0) return;
  const std::size_t half = tail / 2;
  std::memcpy(dst.data() + full, src + full, half);
  std::memcpy(dst.data() + full + half, src + full + 32, half);
}

std::expected<void, Errc> check_params(std::size_t k, std::size_t r, std::size_t shard_len) {
  if (!counts_supported(k, r)) return std::unexpected(Errc::unsupported_counts);
  if (shard_len == 0 || shard_len % 2 != 0) return std::unexpected(Errc::bad_shard_len);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Encoder
//
// High rate: data shards sit at work positions 0 .. k-1 in groups of R; each group is
// interpolated in place (inverse transform on its own coset), the groups are summed into
// group 0, and the forward transform of that sum on coset 0 gives the recovery shards.
// Low rate: the data (padded to K) is interpolated on coset 0 and evaluated on the cosets
// K, 2K, ..., one group of K recovery shards each, placed behind the data.

Encoder::Encoder(Path path) : path_(path_supported(path) ? path : Path::portable) {}

std::expected<void, Errc> Encoder::reset(std::size_t data_count, std::size_t recovery_count,
                                         std::size_t shard_len) {
  k_ = r_ = shard_len_ = stride_ = added_ = 0;
  encoded_ = false;
  if (auto ok = check_params(data_count, recovery_count, shard_len); !ok) return ok;
  const std::size_t k2 = next_pow2(data_count);
  const std::size_t r2 = next_pow2(recovery_count);
  form_ = select_form(data_count, recovery_count);
  std::size_t positions = 0;
  if (form_ == Form::high_rate) {
    positions = (data_count + r2 - 1) / r2 * r2;
    recovery_pos_ = 0;
  } else {
    positions = k2 + (recovery_count + k2 - 1) / k2 * k2;
    recovery_pos_ = k2;
  }
  const std::size_t stride = stride_for(shard_len);
  if (!work_.ensure(positions * stride)) return std::unexpected(Errc::unsupported_counts);
  k_ = data_count;
  r_ = recovery_count;
  shard_len_ = shard_len;
  stride_ = stride;
  return {};
}

std::expected<void, Errc> Encoder::add_data_shard(std::span<const std::uint8_t> shard) {
  if (k_ == 0) return std::unexpected(Errc::unsupported_counts);
  if (added_ >= k_) return std::unexpected(Errc::too_many_shards);
  if (shard.size() != shard_len_) return std::unexpected(Errc::wrong_shard_size);
  to_chunks(shard_at(added_), shard, stride_);
  ++added_;
  encoded_ = false;
  return {};
}

std::expected<void, Errc> Encoder::encode() {
  if (k_ == 0) return std::unexpected(Errc::unsupported_counts);
  if (added_ != k_) return std::unexpected(Errc::missing_shards);
  const detail::Kernels& kern = detail::kernels(path_);
  std::uint8_t* work = work_.data();
  if (form_ == Form::high_rate) {
    const std::size_t r2 = next_pow2(r_);
    const std::size_t groups = (k_ + r2 - 1) / r2;
    std::memset(shard_at(k_), 0, (groups * r2 - k_) * stride_);
    for (std::size_t c = 0; c < groups; ++c) {
      const std::size_t start = c * r2;
      const std::size_t count = std::min(r2, k_ - start);
      kern.ifft(work, stride_, start, r2, count, start + r2);
      if (c > 0) kern.xor_into(shard_at(0), shard_at(start), r2 * stride_);
    }
    kern.fft(work, stride_, 0, r2, r_, 0);
  } else {
    const std::size_t k2 = next_pow2(k_);
    std::memset(shard_at(k_), 0, (k2 - k_) * stride_);
    kern.ifft(work, stride_, 0, k2, k_, 0);
    for (std::size_t first = 0; first < r_; first += k2) {
      const std::size_t start = k2 + first;
      std::memcpy(shard_at(start), shard_at(0), k2 * stride_);
      kern.fft(work, stride_, start, k2, std::min(k2, r_ - first), start);
    }
  }
  added_ = 0;
  encoded_ = true;
  return {};
}

std::expected<void, Errc> Encoder::copy_recovery(std::size_t index,
                                                 std::span<std::uint8_t> out) const {
  if (!encoded_) return std::unexpected(Errc::missing_shards);
  if (index >= r_) return std::unexpected(Errc::bad_index);
  if (out.size() != shard_len_) return std::unexpected(Errc::wrong_shard_size);
  from_chunks(out, shard_at(recovery_pos_ + index));
  return {};
}

// ---------------------------------------------------------------------------------------
// Decoder
//
// The code word of a block is the evaluation of one polynomial at the field points 0 ..
// N-1: for the high-rate form recovery shards at 0 .. R-1 and data at R .. R+k-1, for the
// low-rate form data at 0 .. K-1 and recovery from K on; positions past the data (high
// rate) or inside the data padding (low rate) are known zeros. Erasures are restored with
// the error locator L(x) = product of (x - e) over the erased points e: the transform of
// L * P is formed from the received values, differentiated, and evaluated at the erased
// points, where (L * P)' = L' * P.

Decoder::Decoder(Path path) : path_(path_supported(path) ? path : Path::portable) {}

std::expected<void, Errc> Decoder::reset(std::size_t data_count, std::size_t recovery_count,
                                         std::size_t shard_len) {
  k_ = r_ = shard_len_ = stride_ = received_ = n_ = 0;
  decoded_ = false;
  if (auto ok = check_params(data_count, recovery_count, shard_len); !ok) return ok;
  k_pow2_ = next_pow2(data_count);
  r_pow2_ = next_pow2(recovery_count);
  form_ = select_form(data_count, recovery_count);
  n_ = form_ == Form::high_rate ? next_pow2(r_pow2_ + data_count)
                                : next_pow2(k_pow2_ + recovery_count);
  const std::size_t stride = stride_for(shard_len);
  if (!work_.ensure(n_ * stride) || !input_.ensure(n_ * stride)) {
    return std::unexpected(Errc::unsupported_counts);
  }
  present_ = std::make_unique<std::uint8_t[]>(n_);
  k_ = data_count;
  r_ = recovery_count;
  shard_len_ = shard_len;
  stride_ = stride;
  return {};
}

std::size_t Decoder::data_pos(std::size_t index) const {
  return form_ == Form::high_rate ? r_pow2_ + index : index;
}

std::size_t Decoder::recovery_pos(std::size_t index) const {
  return form_ == Form::high_rate ? index : k_pow2_ + index;
}

std::expected<void, Errc> Decoder::add_data_shard(std::size_t index,
                                                  std::span<const std::uint8_t> shard) {
  if (index >= k_) return std::unexpected(k_ == 0 ? Errc::unsupported_counts : Errc::bad_index);
  return add_at(data_pos(index), shard);
}

std::expected<void, Errc> Decoder::add_recovery_shard(std::size_t index,
                                                      std::span<const std::uint8_t> shard) {
  if (index >= r_) return std::unexpected(k_ == 0 ? Errc::unsupported_counts : Errc::bad_index);
  return add_at(recovery_pos(index), shard);
}

std::expected<void, Errc> Decoder::add_at(std::size_t pos, std::span<const std::uint8_t> shard) {
  if (shard.size() != shard_len_) return std::unexpected(Errc::wrong_shard_size);
  if (present_[pos]) return std::unexpected(Errc::duplicate_shard);
  to_chunks(input_at(pos), shard, stride_);
  present_[pos] = 1;
  ++received_;
  decoded_ = false;
  return {};
}

namespace {

void fwht_truncated(std::uint32_t* data, std::size_t m, std::size_t truncated) {
  for (std::size_t width = 1; width < m; width <<= 1) {
    for (std::size_t i = 0; i < truncated; i += width << 1) {
      for (std::size_t j = i; j < i + width; ++j) {
        const std::uint32_t a = data[j];
        const std::uint32_t b = data[j + width];
        data[j] = (a + b) % kModulus;
        data[j + width] = (a + kModulus - b) % kModulus;
      }
    }
  }
}

}  // namespace

std::expected<void, Errc> Decoder::decode() {
  if (k_ == 0) return std::unexpected(Errc::unsupported_counts);
  if (received_ < k_) return std::unexpected(Errc::not_enough_shards);
  bool all_data = true;
  for (std::size_t i = 0; i < k_; ++i) all_data = all_data && present_[data_pos(i)];
  if (all_data) {
    decoded_ = true;
    return {};
  }

  const detail::Tables& t = detail::tables();
  const detail::Kernels& kern = detail::kernels(path_);
  const bool high = form_ == Form::high_rate;
  auto known_zero = [&](std::size_t p) {
    return high ? p >= r_pow2_ + k_ : (p >= k_ && p < k_pow2_);
  };

  // Logarithm of the locator at every point (at an erased point, of its derivative):
  // the sum of log(p + e) over erased e, an XOR convolution done by Walsh-Hadamard
  // transforms of size n. Log 0 counts as 0, which leaves e = p out. The inverse transform
  // divides by n = 2^s, which is 2^(16 - s) modulo 65535.
  std::vector<std::uint32_t> loc(n_, 0);
  std::vector<std::uint32_t> log_walsh(n_);
  for (std::size_t p = 0; p < n_; ++p) {
    if (!present_[p] && !known_zero(p)) loc[p] = 1;
    log_walsh[p] = p == 0 ? 0 : t.log[p];
  }
  fwht_truncated(loc.data(), n_, n_);
  fwht_truncated(log_walsh.data(), n_, n_);
  for (std::size_t i = 0; i < n_; ++i) {
    loc[i] =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(loc[i]) * log_walsh[i] % kModulus);
  }
  fwht_truncated(loc.data(), n_, n_);
  const std::uint64_t inv_n = (std::uint64_t{1} << (16 - std::countr_zero(n_))) % kModulus;
  for (auto& v : loc) v = static_cast<std::uint32_t>(v * inv_n % kModulus);

  std::uint8_t* work = work_.data();
  for (std::size_t p = 0; p < n_; ++p) {
    if (present_[p]) {
      kern.mul(shard_at(p), input_at(p), stride_, static_cast<std::uint16_t>(loc[p]));
    } else {
      std::memset(shard_at(p), 0, stride_);
    }
  }
  kern.ifft(work, stride_, 0, n_, n_, 0);
  // Formal derivative in the novel basis (plus the polynomial itself, which vanishes at
  // the erased points and so does not disturb them).
  for (std::size_t i = 1; i < n_; ++i) {
    const std::size_t width = ((i ^ (i - 1)) + 1) >> 1;
    kern.xor_into(shard_at(i - width), shard_at(i), width * stride_);
  }
  const std::size_t out_count = high ? r_pow2_ + k_ : k_;
  kern.fft(work, stride_, 0, n_, out_count, 0);
  for (std::size_t i = 0; i < k_; ++i) {
    const std::size_t p = data_pos(i);
    if (present_[p]) continue;
    kern.mul(shard_at(p), shard_at(p), stride_, static_cast<std::uint16_t>(kModulus - loc[p]));
  }
  decoded_ = true;
  return {};
}

std::expected<void, Errc> Decoder::copy_data(std::size_t index, std::span<std::uint8_t> out) const {
  if (!decoded_) return std::unexpected(Errc::not_enough_shards);
  if (index >= k_) return std::unexpected(Errc::bad_index);
  if (out.size() != shard_len_) return std::unexpected(Errc::wrong_shard_size);
  const std::size_t p = data_pos(index);
  from_chunks(out, present_[p] ? input_at(p) : shard_at(p));
  return {};
}

}  // namespace zv::fec

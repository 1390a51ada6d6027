#pragma once
// Holders of secret material (device keys, PIN-derived keys, their hexadecimal texts, the
// raw bytes of key files): their memory is overwritten with zeros, in a way the optimiser
// may not remove, before it is released.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::identity {

// Overwrites `n` bytes at `p` with zeros; never optimised away.
void secure_wipe(void* p, std::size_t n) noexcept;

// Compares two byte ranges of equal length in time that depends only on the length.
// Ranges of different lengths are unequal (their lengths are not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// A fixed number of secret bytes.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> src) noexcept {
    std::copy(src.begin(), src.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) noexcept = default;
  SecretArray& operator=(const SecretArray&) noexcept = default;
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A growable run of secret bytes. Growth never leaves an unwiped copy behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t capacity) { bytes_.reserve(capacity); }
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  void push_back(std::uint8_t b);
  void append(std::span<const std::uint8_t> bytes);
  // Overwrites the whole buffer (its capacity) with zeros and empties it.
  void wipe() noexcept;
  // Makes room for `n` more bytes without leaving the old buffer unwiped.
  void reserve_more(std::size_t n);
  // Sets the size; new bytes are zero. Growth never leaves an unwiped copy behind.
  void resize(std::size_t n);

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Secret text (a key in hexadecimal, a PIN record line, the content of a key file).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  // Appends; grows (wiping the old buffer) when the reserved room does not suffice.
  SecretText& operator+=(std::string_view s);
  void wipe() noexcept;

  std::string_view view() const noexcept { return text_; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }
  std::size_t size() const noexcept { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace zv::identity

/*
 * Keeps secret bytes and text in buffers that are zeroed before their memory is freed or reused. A
 * plain vector or string releases its old block on growth with the contents still in it, so growth
 * here builds the larger buffer by hand, copies into it, wipes the old one and then moves the new
 * one in. Moves wipe the destination's old contents first.
 */
#include "zv/identity/secret.hpp"

#include <sodium.h>

#include <utility>

namespace zv::identity {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  // Covers the capacity, not just the size, because bytes from earlier, longer contents can remain
  // past the end.
  secure_wipe(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

void SecretBytes::reserve_more(std::size_t n) {
  if (bytes_.capacity() - bytes_.size() >= n) return;
  std::vector<std::uint8_t> grown;
  // At least doubles, so repeated push_back calls rarely copy: size 8, capacity 8 and n = 1
  // reserve 16.
  grown.reserve(std::max(bytes_.size() + n, bytes_.capacity() * 2));
  grown.assign(bytes_.begin(), bytes_.end());
  wipe();
  bytes_ = std::move(grown);
}

void SecretBytes::push_back(std::uint8_t b) {
  reserve_more(1);
  bytes_.push_back(b);
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  reserve_more(bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void SecretBytes::resize(std::size_t n) {
  if (n > bytes_.size()) reserve_more(n - bytes_.size());
  // Shrinking a vector leaves the cut bytes in memory, so they are cleared while still in range.
  if (n < bytes_.size()) secure_wipe(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  // A moved-from short string may keep its characters in the inline buffer.
  other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

SecretText& SecretText::operator+=(std::string_view s) {
  if (text_.capacity() - text_.size() < s.size()) {
    std::string grown;
    grown.reserve(std::max(text_.size() + s.size(), text_.capacity() * 2));
    grown.append(text_);
    wipe();
    text_ = std::move(grown);
  }
  text_.append(s);
  return *this;
}

void SecretText::wipe() noexcept {
  secure_wipe(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace zv::identity

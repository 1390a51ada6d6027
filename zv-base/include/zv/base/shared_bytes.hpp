#pragma once
// A shared, reference-counted byte buffer with cheap slices: queued packets, encoded slices and
// cached copies hold references instead of copies. The bytes are read-only through every
// handle; the one holder of a buffer may still change them in place (`make_writable`).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zv {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes) {
    auto v = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    len_ = v->size();
    buf_ = std::shared_ptr<std::uint8_t>(v, v->data());
  }

  /// A buffer of `length` bytes filled once by `fill(std::uint8_t* first)`, in one allocation
  /// and without zeroing it first.
  template <class Fill>
  static SharedBytes filled(std::size_t length, Fill&& fill) {
    auto p = std::make_shared_for_overwrite<std::uint8_t[]>(length);
    std::uint8_t* first = p.get();
    fill(first);
    SharedBytes s;
    s.buf_ = std::shared_ptr<std::uint8_t>(std::move(p), first);
    s.len_ = length;
    return s;
  }

  /// The `length` bytes at `first`, kept alive by `first`'s owner (whose end may do more than
  /// free them, such as give back a budget).
  static SharedBytes adopt(std::shared_ptr<std::uint8_t> first, std::size_t length) {
    SharedBytes s;
    s.buf_ = std::move(first);
    s.len_ = length;
    return s;
  }

  const std::uint8_t* data() const { return buf_ ? buf_.get() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), len_}; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  /// A view of [offset, offset + length) of this buffer, sharing its storage.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes s;
    s.buf_ = buf_;
    s.off_ = off_ + offset;
    s.len_ = length;
    return s;
  }
  /// How many holders share the storage (0 for an empty handle).
  long use_count() const { return buf_.use_count(); }
  /// The viewed bytes for writing: in place when this handle is the storage's only holder,
  /// else in a fresh copy of the viewed bytes that this handle then holds alone. Other
  /// handles never see the change.
  std::span<std::uint8_t> make_writable() {
    if (!buf_) return {};
    if (buf_.use_count() != 1) {
      const std::uint8_t* from = data();
      auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(len_);
      std::uint8_t* first = copy.get();
      std::copy(from, from + len_, first);
      buf_ = std::shared_ptr<std::uint8_t>(std::move(copy), first);
      off_ = 0;
    }
    return {buf_.get() + off_, len_};
  }
  void reset() {
    buf_.reset();
    off_ = len_ = 0;
  }

 private:
  // The first byte of the storage it shares; written only through `make_writable`.
  std::shared_ptr<std::uint8_t> buf_;
  std::size_t off_ = 0, len_ = 0;
};

}  // namespace zv

#pragma once
// A double-ended ring buffer that keeps its storage: capacity is reserved up front and only
// grows (doubling) if a caller pushes past it, so the steady state never allocates.
// Capacities are rounded up to powers of two so that indexing is a mask.

#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

namespace zv::transport::cc {

template <class T>
class Ring {
 public:
  Ring() = default;
  explicit Ring(std::size_t capacity) { reserve(capacity); }
  Ring(const Ring& o) { *this = o; }
  Ring& operator=(const Ring& o) {
    if (this == &o) return *this;
    buf_.reset();
    cap_ = head_ = size_ = 0;
    reserve(o.cap_);
    for (std::size_t i = 0; i < o.size_; ++i) push_back(o[i]);
    return *this;
  }
  Ring(Ring&&) noexcept = default;
  Ring& operator=(Ring&&) noexcept = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }

  T& operator[](std::size_t i) { return buf_[(head_ + i) & (cap_ - 1)]; }
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) & (cap_ - 1)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(const T& v) {
    if (size_ == cap_) reserve(cap_ ? cap_ * 2 : 16);
    buf_[(head_ + size_) & (cap_ - 1)] = v;
    ++size_;
  }
  void push_back(T&& v) {
    if (size_ == cap_) reserve(cap_ ? cap_ * 2 : 16);
    buf_[(head_ + size_) & (cap_ - 1)] = std::move(v);
    ++size_;
  }
  void push_front(const T& v) {
    if (size_ == cap_) reserve(cap_ ? cap_ * 2 : 16);
    head_ = (head_ + cap_ - 1) & (cap_ - 1);
    buf_[head_] = v;
    ++size_;
  }
  void pop_front() {
    assert(size_ > 0);
    buf_[head_] = T{};  // release what the slot held
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }
  void pop_back() {
    assert(size_ > 0);
    (*this)[size_ - 1] = T{};
    --size_;
  }
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i] = T{};
    head_ = size_ = 0;
  }

  /// Inserts before position i (0 ≤ i ≤ size), shifting the tail.
  void insert(std::size_t i, const T& v) {
    push_back(v);
    if (size_ == 1) return;
    for (std::size_t k = size_ - 1; k > i; --k) std::swap((*this)[k], (*this)[k - 1]);
  }
  /// Removes position i, keeping the order of the others.
  void erase(std::size_t i) {
    for (std::size_t k = i; k + 1 < size_; ++k) (*this)[k] = std::move((*this)[k + 1]);
    (*this)[size_ - 1] = T{};
    --size_;
  }
  /// Keeps the elements for which keep(x) holds, in order.
  template <class F>
  void retain(F keep) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < size_; ++r) {
      if (keep((*this)[r])) {
        if (w != r) (*this)[w] = std::move((*this)[r]);
        ++w;
      }
    }
    for (std::size_t k = w; k < size_; ++k) (*this)[k] = T{};
    size_ = w;
  }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::size_t p = 1;
    while (p < n) p <<= 1;
    n = p;
    auto nb = std::make_unique<T[]>(n);
    for (std::size_t i = 0; i < size_; ++i) nb[i] = std::move((*this)[i]);
    buf_ = std::move(nb);
    cap_ = n;
    head_ = 0;
  }

 private:
  std::unique_ptr<T[]> buf_;
  std::size_t cap_ = 0, head_ = 0, size_ = 0;
};

}  // namespace zv::transport::cc

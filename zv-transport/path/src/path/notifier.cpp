#include "zv/transport/path/notifier.hpp"

namespace zv::transport::path {

void Notifier::notify_waiters() {
  std::vector<std::weak_ptr<Waker>> wake;
  {
    std::lock_guard lk(mu_);
    ++gen_;
    wake.swap(wakers_);
  }
  cv_.notify_all();
  for (auto& w : wake)
    if (auto s = w.lock()) s->wake();
}

std::uint64_t Notifier::generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

std::uint64_t Notifier::wait_until(std::uint64_t seen,
                                   std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return gen_ != seen; });
  return gen_;
}

void Notifier::register_waker(const std::shared_ptr<Waker>& w) {
  std::lock_guard lk(mu_);
  for (auto& x : wakers_)
    if (x.lock() == w) return;
  std::erase_if(wakers_, [](const std::weak_ptr<Waker>& x) { return x.expired(); });
  wakers_.push_back(w);
}

}  // namespace zv::transport::path

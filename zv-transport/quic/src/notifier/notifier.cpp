#include "zv/transport/notifier.hpp"

#include <algorithm>

namespace zv::transport {

void Notifier::notify_waiters() {
  std::vector<std::shared_ptr<Wake>> waiters;
  std::vector<std::weak_ptr<Waker>> wakers;
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    gen = ++gen_;
    waiters.swap(waiters_);
    wakers.swap(wakers_);
  }
  for (auto& w : waiters) (void)w->try_send(std::uint64_t{gen});
  for (auto& w : wakers)
    if (auto s = w.lock()) s->wake();
}

std::uint64_t Notifier::generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void Notifier::subscribe(const std::shared_ptr<Wake>& to, std::uint64_t seen) const {
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    gen = gen_;
    if (gen == seen) {
      waiters_.push_back(to);
      return;
    }
  }
  (void)to->try_send(std::uint64_t{gen});
}

void Notifier::unsubscribe(const Wake* to) const {
  std::lock_guard lk(mu_);
  std::erase_if(waiters_, [to](const std::shared_ptr<Wake>& w) { return w.get() == to; });
}

std::uint64_t Notifier::wait_until(std::uint64_t seen, Clock::time_point deadline,
                                   std::stop_token stop) const {
  auto wake = std::make_shared<Wake>(1);
  subscribe(wake, seen);
  auto r = wake->recv(deadline, std::move(stop));
  if (!r) unsubscribe(wake.get());
  return generation();
}

void Notifier::register_waker(const std::shared_ptr<Waker>& w) {
  std::lock_guard lk(mu_);
  for (auto& x : wakers_)
    if (x.lock() == w) return;
  std::erase_if(wakers_, [](const std::weak_ptr<Waker>& x) { return x.expired(); });
  wakers_.push_back(w);
}

}  // namespace zv::transport

#pragma once
// Whether an administrator window (the elevated helper) is open: taken from false to true by
// one caller at a time, given back when its guard goes. The application holds one, a shared
// state of its start-up; every caller that starts the helper takes it first.
//
//   auto guard = in_flight.try_take();
//   if (!guard) return UiMessage::key("err.admin_window_open");
#include <atomic>
#include <optional>
#include <utility>

namespace corvane::host_admin {

class InFlight {
 public:
  class Guard {
   public:
    explicit Guard(InFlight& owner) : owner_(&owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->open_.store(false);
    }

   private:
    InFlight* owner_;
  };
  // None while another window is open.
  std::optional<Guard> try_take() {
    bool expected = false;
    if (!open_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Guard(*this);
  }
  bool open() const noexcept { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

}  // namespace corvane::host_admin

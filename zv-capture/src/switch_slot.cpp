/*
 * Passes a display switch from a requesting thread to the one that performs it. request_switch
 * posts the request and blocks; the other side calls take(), does the work and reports through
 * complete_switch() with the same generation. The mutex guards the shared state, and
 * request_waiting_ is an atomic flag besides. A switch that succeeds after its requester gave up
 * is kept for take_late_success().
 */
#include "zv/capture/switch_slot.hpp"

#include "zv/capture/outputs.hpp"

namespace zv::capture {

SwitchResult SwitchRequestSlot::request_switch(std::uint8_t display,
                                               std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  // A fresh number per request keeps a late reply to an earlier one from ending this wait.
  const std::uint64_t gen = ++generation_;
  request_ = Request{gen, display};
  request_waiting_.store(true, std::memory_order_release);
  reply_.reset();
  bool extended = false;
  for (;;) {
    if (cv_.wait_until(lock, deadline, [&] { return reply_ && reply_->first == gen; })) {
      SwitchResult r = std::move(reply_->second);
      reply_.reset();
      return r;
    }
    if (request_ && request_->generation == gen) {
      // Nobody took it: withdraw it.
      request_.reset();
      request_waiting_.store(false, std::memory_order_release);
      return std::unexpected(std::string("timeout"));
    }
    // Taken but unfinished work earns one extension: a 2 s timeout with a 1 s extension_ waits at
    // most about 3 s.
    if (!extended && in_flight_ && in_flight_->generation == gen) {
      extended = true;
      deadline += extension_;
      continue;
    }
    // Tells complete_switch that nobody is waiting for this generation any more.
    abandoned_ = gen;
    return std::unexpected(std::string("timeout"));
  }
}

std::optional<SwitchRequestSlot::Request> SwitchRequestSlot::take() {
  std::lock_guard lock(mu_);
  request_waiting_.store(false, std::memory_order_release);
  std::optional<Request> r = std::exchange(request_, std::nullopt);
  if (r) in_flight_ = r;
  return r;
}

void SwitchRequestSlot::complete_switch(std::uint64_t generation, SwitchResult result) {
  {
    std::lock_guard lock(mu_);
    const std::optional<Request> was = std::exchange(in_flight_, std::nullopt);
    const bool was_this = was && was->generation == generation;
    if (abandoned_ == generation) {
      abandoned_.reset();
      // The display comes from the in-flight record, so it is used only if that record belongs to
      // this generation.
      if (result && was_this) late_success_ = was->display;
    } else if (result) {
      // A success reported in time supersedes an older late one.
      late_success_.reset();
    }
    reply_.emplace(generation, std::move(result));
  }
  // Notifying after the unlock lets the woken requester take the mutex at once.
  cv_.notify_all();
}

std::optional<std::uint8_t> SwitchRequestSlot::take_late_success() {
  std::lock_guard lock(mu_);
  return std::exchange(late_success_, std::nullopt);
}

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Accepts only a first-attempt recovery within 100 ms, limit included, between the logon and
// default desktops in either direction.
bool is_expected_desktop_switch(const CaptureLoss& loss) {
  if (loss.streaming != StreamingState::False || !loss.recovered || loss.attempts != 1)
    return false;
  if (loss.recovery_time_ns > 100'000'000) return false;
  const bool to_user = is_winlogon_desktop(loss.desktop_before) &&
                       equals_ascii_nocase(loss.desktop_after, "default");
  const bool to_logon = equals_ascii_nocase(loss.desktop_before, "default") &&
                        is_winlogon_desktop(loss.desktop_after);
  return to_user || to_logon;
}

}  // namespace zv::capture

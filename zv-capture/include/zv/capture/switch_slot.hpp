#pragma once
// The mailbox through which other threads ask the capture thread to capture another display.
// Only the capture thread touches the duplication, so a requester leaves its request here and
// waits for the answer; the capture thread takes the request between two acquisitions and
// answers with `complete_switch`.
//
//   // display-switch side
//   SwitchResult r = slot->request_switch(2, 3s);     // "timeout" when nobody answered
//   // capture thread
//   if (slot->request_waiting()) if (auto req = slot->take()) { ...;
//   slot->complete_switch(req->generation, ok); }
//
// A request taken but not answered by its deadline gets one more wait of `extension` (10 s);
// when even that passes, the requester gives up, and a later success is kept as
// `late_success` for the display-switch side to pick up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "zv/capture/capture_loss.hpp"

namespace zv::capture {

using SwitchResult = std::expected<void, std::string>;

class SwitchRequestSlot {
 public:
  struct Request {
    std::uint64_t generation = 0;
    std::uint8_t display = 0;
  };

  explicit SwitchRequestSlot(std::chrono::nanoseconds extension = std::chrono::seconds(10))
      : extension_(extension) {}

  // The extra wait a taken request gets.
  std::chrono::nanoseconds extension() const { return extension_; }

  // Leaves a request (replacing a waiting one) and waits for its answer.
  SwitchResult request_switch(std::uint8_t display, std::chrono::nanoseconds timeout);

  // Capture thread: whether a request waits (read without the lock), and taking it.
  bool request_waiting() const { return request_waiting_.load(std::memory_order_acquire); }
  std::optional<Request> take();
  void complete_switch(std::uint64_t generation, SwitchResult result);

  // The display of an abandoned request that succeeded later; reading clears it.
  std::optional<std::uint8_t> take_late_success();

  // Display switches carried out (written by the capture thread only).
  std::atomic<std::uint64_t> switches{0};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds extension_;
  std::optional<Request> request_;
  std::atomic<bool> request_waiting_{false};
  std::optional<Request> in_flight_;
  std::optional<std::uint64_t> abandoned_;
  std::optional<std::pair<std::uint64_t, SwitchResult>> reply_;
  std::optional<std::uint8_t> late_success_;
  std::uint64_t generation_ = 0;
};

// Whether a loss is the duplication's ordinary reaction to a change between the sign-in (or
// lock) desktop and the user's desktop: not streaming, recovered by one attempt within 100 ms,
// and the desktops winlogon and default (either way round, any letter case).
bool is_expected_desktop_switch(const CaptureLoss& loss);

}  // namespace zv::capture

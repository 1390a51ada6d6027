#pragma once
// What the session handler keeps of its video sender once the pacing thread runs, and the
// sender's stop at the end of the session: the pacing thread stopped and joined, the agent's
// streaming switched off, the published figures cleared and the slice channel emptied.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "service/video/pacing.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service {

// A signal of the session that one of its threads waits on: armed, fired a number of times,
// and the channel that wakes the waiter.
struct SessionWakeSignal {
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> fired{0};
  WakeChannel wake{1};
  void fire() {
    fired.fetch_add(1, std::memory_order_relaxed);
    (void)wake.try_send(Signal{});
  }
};

// Sends SetStreaming to the agent; a closed or full command channel is logged and ignored.
void send_set_streaming(AgentCommandChannel& commands, bool on);

class SenderControl {
 public:
  struct Parts {
    std::shared_ptr<AgentCommandChannel> agent_commands;
    std::shared_ptr<SliceChannel> slices;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<std::atomic<bool>> agent_streaming;  // the supervisor's second flag
    std::shared_ptr<PublishedStatus> status;
    std::shared_ptr<SessionVideoCounters> counters;
    std::shared_ptr<SessionWakeSignal> wake_signal;  // optional
    runtime::EdgeThread pacing;
    bool streaming_per_session = false;  // SetStreaming on and off with each session
  };

  explicit SenderControl(Parts parts) : p_(std::move(parts)) {}
  SenderControl(SenderControl&& other) noexcept
      : p_(std::move(other.p_)), stopped_(std::exchange(other.stopped_, true)) {}
  SenderControl& operator=(SenderControl&&) = delete;
  ~SenderControl() { stop(); }

  // Stops the sender; runs once, a second call does nothing. Returns the number of slices
  // that were left in the slice channel (0 on a second call).
  std::uint64_t stop();
  bool stopped() const { return stopped_; }

 private:
  Parts p_;
  bool stopped_ = false;
};

}  // namespace zv::host::service

#pragma once
// The capture thread's local backlog in front of the capture channel (capacity 2). The thread
// never waits on the channel: it pushes each event here and offers the backlog to the channel
// without waiting. When the backlog holds more than its bound, one event is evicted by these
// rules, the first that finds a victim:
//   1. the oldest Idle among the events that were here before the push;
//   2. the oldest Frame, when there are at least two frames;
//   3. the oldest PointerPosition, when there are at least two;
//   4. the oldest PointerShape, when there are at least two;
//   5. the earlier of the first two OutputChanged with no Frame between them;
//   6. the earlier of the first two Lost with no Frame between them;
//   7. the new event itself, when it is Idle.
// When no rule applies the backlog stays above its bound until the channel drains.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zv/capture/clock.hpp"
#include "zv/capture/events.hpp"

namespace zv::capture {

// The sending side of the capture channel as the backlog uses it.
class CaptureSender {
 public:
  enum class Result : std::uint8_t { Sent, Full, Gone, TimedOut };
  virtual ~CaptureSender() = default;
  // Offers the event without waiting. Only `Sent` takes it; otherwise it is left as it was.
  virtual Result try_send(CaptureEvent& event) = 0;
  // Waits until the event is taken, the receiver has gone or the deadline has passed.
  virtual Result send_until(CaptureEvent& event, MonoNs deadline_ns) = 0;
};
std::string_view name_of(CaptureSender::Result r) noexcept;

class CaptureBacklog {
 public:
  // Room for max(bound, 7) + 1 events, and a bound of max(bound, 1).
  explicit CaptureBacklog(std::uint64_t backlog_bound);

  // Appends the event and evicts at most one when the backlog is then above its bound;
  // true when an event was evicted.
  bool push(CaptureEvent event);
  // Offers the events, oldest first, without waiting; true when the receiver has gone (the
  // event that found it gone is dropped).
  bool flush(CaptureSender& sender);

  // At the end of capture: sends only the newest Lost and the newest OutputChanged (in their
  // order), each waiting until `now_ns` + 200 ms at most, and drops everything else. The
  // failed send's result when one of them could not be delivered (the rest is dropped then).
  std::optional<CaptureSender::Result> send_final(CaptureSender& sender, MonoNs now_ns);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool holds_frame() const;
  const CaptureEvent& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  std::size_t bound() const { return bound_; }
  std::size_t room() const { return ring_.size(); }

  std::uint64_t evicted_frames() const { return evicted_frames_; }
  std::uint64_t evicted_positions() const { return evicted_positions_; }
  std::uint64_t evicted_shapes() const { return evicted_shapes_; }

 private:
  CaptureEvent& slot(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  void grow();
  void remove_at(std::size_t i);
  CaptureEvent pop_front();
  void push_front(CaptureEvent event);
  std::optional<std::size_t> victim(bool new_is_idle) const;

  std::vector<CaptureEvent> ring_;
  std::size_t head_ = 0, count_ = 0;
  std::size_t bound_;
  std::uint64_t evicted_frames_ = 0, evicted_positions_ = 0, evicted_shapes_ = 0;
};

}  // namespace zv::capture

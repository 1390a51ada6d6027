#pragma once
// The capture thread "zv-capture": one per media pipeline. It owns the duplication for its
// whole life, opens it (retrying while the session's desktop is switched), reports the
// opening to the starter, and then hands capture events through a local backlog to the
// capture channel (capacity 2), which the encode loop reads. It recovers from losses by
// itself and records them; it ends when its owner stops it, when the encode loop closes the
// channel, or when re-creating the duplication cannot cure an error. After its last events it
// closes the channel.
//
//   auto events = make_capture_channel();
//   auto shared = std::make_shared<CaptureShared>();
//   auto capture = CaptureThread::start(opts, shared, events);
//   if (!capture) return capture.error();            // the opening failed: CaptureError
//   use(capture->started.device, capture->started.pool);
//   while (auto ev = events->recv(deadline, stop)) ...
//   // dropping `capture->thread` stops and joins it
#include <expected>
#include <memory>

#include "zv/capture/capture_loop.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::capture {

using CaptureChannel = zv::Channel<CaptureEvent>;

inline constexpr std::size_t kCaptureChannelCapacity = 2;
std::shared_ptr<CaptureChannel> make_capture_channel();

// The capture channel as the backlog offers events to it.
class ChannelCaptureSender final : public CaptureSender {
 public:
  explicit ChannelCaptureSender(CaptureChannel& ch) : ch_(ch) {}
  Result try_send(CaptureEvent& event) override;
  Result send_until(CaptureEvent& event, MonoNs deadline_ns) override;

 private:
  CaptureChannel& ch_;
};

class CaptureThread {
 public:
  struct Started;

  // Starts the thread and waits for the opening at most `open_wait` (by default the open
  // budget and 5 s more). `streaming` (optional) is the media pipeline's streaming flag,
  // registered for this capture so that loss records know whether the session was streaming.
  //
  // A thread that has not reported within `open_wait` is wedged in a call that no stop can
  // end (an X server that accepts the connection and never answers): the start fails with
  // `Unavailable` "timeout", and the thread is asked to stop and parked until the process
  // ends instead of being joined, which could block the starter for ever.
  static std::expected<Started, CaptureError> start(
      CaptureOpts opts, std::shared_ptr<CaptureShared> shared,
      std::shared_ptr<CaptureChannel> events, std::shared_ptr<StreamingFlag> streaming = nullptr,
      std::chrono::nanoseconds open_wait = kOpenRetryBudget + std::chrono::seconds(5));

  runtime::EdgeThread thread;
};

struct CaptureThread::Started {
  CaptureStart started;
  CaptureThread capture;
};

}  // namespace zv::capture

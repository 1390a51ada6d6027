#include "ipc/ring_threads.hpp"

#include "zv/app/log.hpp"

namespace zv::host::ipc {

namespace {
constexpr std::string_view kServiceTarget = "zv_host::agent_proc";
constexpr std::string_view kAgentTarget = "zv_host::ipc::agent_side";
namespace lg = app::log;
}  // namespace

ConsumerEnd run_ring_consumer(std::stop_token stop, RingConsumerSetup& setup) {
  using Why = ConsumerEnd::Why;
  ConsumerEnd end;
  while (!stop.stop_requested()) {
    auto popped = setup.ring.pop(kPopBudget, stop);
    if (!popped) {
      ZV_WARN(kServiceTarget, "кольцо слайсов испорчено агентом — его запуск прекращается",
              lg::text("error", popped.error().message()));
      if (setup.on_ring_error) setup.on_ring_error(popped.error());
      end.why = Why::RingError;
      return end;
    }
    if (!*popped) continue;
    EncodedSlice slice = std::move(**popped);
    raise_next_frame(*setup.next_frame, slice.frame_id);
    translate_slice_stamps(slice, setup.clock_map);
    const runtime::SendResult sent = setup.slices->send(std::move(slice), setup.send_budget, stop);
    if (sent) continue;
    switch (sent.status) {
      case runtime::SendStatus::closed:
        end.why = Why::ChannelClosed;
        return end;
      case runtime::SendStatus::stopped:
        return end;
      default:  // the deadline passed: only this slice is lost
        if (log_this_drop(end.dropped)) {
          ZV_DEBUG(kServiceTarget, "канал слайсов полон — слайс выброшен",
                   lg::field("dropped", end.dropped + 1));
        }
        ++end.dropped;
    }
  }
  return end;
}

std::expected<runtime::EdgeThread, runtime::RuntimeError> start_ring_consumer(
    RingConsumerSetup setup) {
  return runtime::EdgeThread::start({.name = "zv-ring-consume"},
                                    [setup = std::move(setup)](std::stop_token stop) mutable {
                                      (void)run_ring_consumer(std::move(stop), setup);
                                    });
}

std::uint64_t run_agent_media_writer(std::stop_token stop, MediaWriterSetup& setup) {
  std::uint64_t dropped = 0;
  auto count_drop = [&] {
    ++dropped;
    if (setup.ring) setup.ring->add_dropped();
  };
  auto too_large = [&](std::uint64_t need, std::uint64_t capacity) {
    count_drop();
    ZV_WARN(kAgentTarget, "слайс больше кольца — выброшен", lg::field("need", need),
            lg::field("capacity", capacity));
  };
  while (!stop.stop_requested()) {
    auto received = setup.slices->recv(kWriterReceiveBudget, stop);
    if (!received) {
      if (received.status == runtime::RecvStatus::timed_out) continue;
      break;  // the encode loop's channel closed, or stopped
    }
    EncodedSlice slice = std::move(*received);
    if (setup.ring) {
      const PushResult r = setup.ring->push(slice, kPushBudget);
      switch (r.kind) {
        case PushResult::Kind::Pushed:
          break;
        case PushResult::Kind::Full:
          count_drop();
          ZV_DEBUG(kAgentTarget, "кольцо заполнено — слайс выброшен", lg::field("need", r.need),
                   lg::field("free", r.room), lg::field("dropped", dropped));
          break;
        case PushResult::Kind::TooLarge:
          too_large(r.need, r.room);
          break;
      }
      continue;
    }
    if (slice.data.size() > setup.max_slice_bytes) {
      too_large(kSliceHeadLen + slice.data.size(), setup.max_slice_bytes + kSliceHeadLen);
      continue;
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(64);
    encode_ipc_msg(slice, frame);
    // Waits until the pipe writer takes it; a writer that is gone ends the thread.
    if (!setup.pipe || !setup.pipe->send(std::move(frame), stop)) break;
  }
  if (dropped > 0) {
    ZV_WARN(kAgentTarget, "слайсов выброшено при передаче службе", lg::field("dropped", dropped));
  }
  setup.pipe.reset();
  return dropped;
}

std::expected<runtime::EdgeThread, runtime::RuntimeError> start_agent_media_writer(
    MediaWriterSetup setup) {
  return runtime::EdgeThread::start({.name = "zv-agent-media"},
                                    [setup = std::move(setup)](std::stop_token stop) mutable {
                                      (void)run_agent_media_writer(std::move(stop), setup);
                                    });
}

std::expected<runtime::EdgeThread, runtime::RuntimeError> start_agent_exit_guard(
    ExitGuardContext ctx) {
  return runtime::EdgeThread::start(
      {.name = "zv-agent-exit-guard"},
      [ctx = std::move(ctx)](std::stop_token stop) { run_agent_exit_guard(std::move(stop), ctx); });
}

}  // namespace zv::host::ipc

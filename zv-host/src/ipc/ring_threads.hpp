#pragma once
// The threads around the slice ring and the agent's other edge threads of the link:
//   "zv-agent-media" (agent): slices from the encode loop into the ring, or over the pipe
//       when the agent has no ring;
//   "zv-ring-consume" (service): slices out of the ring, onto the service's clock, into the
//       slice channel that the pacing thread reads;
//   "zv-agent-exit-guard" (agent): the exit guard of agent_side.hpp.
// Each body is a function of its stop token, so that tests can run it on their own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "ipc/agent_side.hpp"
#include "ipc/ring.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::ipc {

using SliceChannel = Channel<EncodedSlice>;
// Encoded frames waiting for a pipe writer.
using FrameQueue = Channel<std::vector<std::uint8_t>>;

// ---- service: "zv-ring-consume" ----

struct RingConsumerSetup {
  SliceRing ring;
  AgentClockMap clock_map;
  std::shared_ptr<SliceChannel> slices;
  std::shared_ptr<std::atomic<std::uint32_t>> next_frame;  // service-wide, survives launches
  // Called once, from the thread, when the agent corrupted the ring: the launch ends that
  // agent's run. The thread ends after it.
  std::function<void(const IpcError&)> on_ring_error;
  std::chrono::milliseconds send_budget = kChannelSendBudget;
};

// What ended the consumer and how many slices it dropped at a full channel.
struct ConsumerEnd {
  enum class Why : std::uint8_t { Stopped, ChannelClosed, RingError };
  Why why = Why::Stopped;
  std::uint64_t dropped = 0;
};

// A full channel's drops are logged on the 1st, 61st, 121st … drop: `count_before` is the
// number dropped before this one.
constexpr bool log_this_drop(std::uint64_t count_before) noexcept {
  return count_before % 60 == 0;
}

ConsumerEnd run_ring_consumer(std::stop_token stop, RingConsumerSetup& setup);
std::expected<runtime::EdgeThread, runtime::RuntimeError> start_ring_consumer(
    RingConsumerSetup setup);

// ---- agent: "zv-agent-media" ----

struct MediaWriterSetup {
  // The ring when it opened; without it every slice goes over the pipe. Kept for the
  // thread's whole life.
  std::optional<SliceRing> ring;
  std::shared_ptr<SliceChannel> slices;  // from the encode loop
  std::shared_ptr<FrameQueue> pipe;      // the agent's pipe writer
  // Largest slice either path carries: what one record of the service's ring holds, so that
  // a slice the ring would refuse is refused on the pipe too (and one the ring would take
  // also passes the pipe reader's limit).
  std::uint64_t max_slice_bytes = kMaxSliceBytes;
};

// Runs until stopped, until the encode loop's channel closes or (without the ring) until
// the pipe writer is gone; returns the number of slices it dropped.
std::uint64_t run_agent_media_writer(std::stop_token stop, MediaWriterSetup& setup);
std::expected<runtime::EdgeThread, runtime::RuntimeError> start_agent_media_writer(
    MediaWriterSetup setup);

// ---- agent: "zv-agent-exit-guard" ----

std::expected<runtime::EdgeThread, runtime::RuntimeError> start_agent_exit_guard(
    ExitGuardContext ctx);

// ---- agent: input ticks into the injector's channel ----

// Puts a tick into the injector's channel without waiting; when the channel is full, waits
// at most 100 ms for room, but only for a tick that holds an event other than an absolute
// pointer move. A tick that does not get in is dropped and counted.
template <class Batch, class IsAbsoluteMove>
void deliver_input_tick(Channel<Batch>& channel, Batch&& tick, std::atomic<std::uint64_t>& dropped,
                        IsAbsoluteMove&& is_absolute_move) {
  auto r = channel.try_send(std::move(tick));
  if (r) return;
  if (r.status == runtime::SendStatus::full && tick_may_wait_for_room(tick, is_absolute_move)) {
    if (channel.send(std::move(tick), kTickRoomWait)) return;
  }
  dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zv::host::ipc

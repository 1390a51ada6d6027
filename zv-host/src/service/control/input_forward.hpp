#pragma once
// Forwarding the viewer's input ticks to the agent. The input stream reader keeps the ticks the
// agent link could not take yet in a local queue, where consecutive ticks of only absolute
// pointer moves collapse into the newest (an older position is worth nothing once a newer one
// is known); a tick goes to the agent pipe as one input message (0xF083) offered without
// waiting.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipc/ring_threads.hpp"
#include "zv/input/event.hpp"

namespace zv::host::service::control {

// Appends `tick` to the pending ticks, or replaces the last one when both are non-empty and
// hold only absolute pointer moves. True when it replaced.
bool input_vec_push(std::vector<input::InputBatch>& pending, input::InputBatch tick);

// What the agent link counts of the input it queued.
struct InputCounters {
  std::atomic<std::uint64_t> ticks_queued{0};
  std::atomic<std::uint64_t> events_queued{0};
};

enum class InputPush : std::uint8_t { Sent, Full, Closed };

struct InputPushResult {
  InputPush status = InputPush::Sent;
  std::optional<input::InputBatch> returned;  // Full: the tick, unchanged, for the caller
};

// Offers the tick as one input message to the agent pipe's queue. Sent: counted. Full: the
// tick comes back to the caller. Closed: the tick is dropped.
InputPushResult input_queue_push(ipc::FrameQueue& queue, InputCounters& counters,
                                 input::InputBatch tick);

// The agent-pipe input message of a tick: its arrival time, then its events and the tick's end
// as hot-path input messages.
std::vector<std::uint8_t> build_input_frame(const input::InputBatch& tick);

}  // namespace zv::host::service::control

#pragma once
// The encode loop: the heart of the agent's media path, on its own edge thread "zv-encode".
// It owns the encoder stage and, iteration by iteration, applies the service's commands,
// waits for the next capture event (with a timeout from the frame rate and the keep-alive
// rules), encodes a new frame, sends a frame it held back, re-encodes the last input as a
// keep-alive or a warm-up frame, or skips; hands every encoded frame's slices to the slice
// channel whole; forwards pointer positions and shapes; reacts to display-mode changes and
// capture losses; and writes its reports every 2 seconds. It ends with a reason text (empty
// for a normal stop), which the thread sends as its last event, AgentStopped.
//
//   auto thread = start_encode_thread(std::move(inputs));   // EdgeThread, or its error
//   ...
//   thread->request_stop();                                  // ends at the next iteration
//
// It talks only through bounded channels: captured frames in (capacity 2), commands in,
// slices and agent events out. Time comes from a `LoopClock`, so every timing rule is tested
// on a scripted clock.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "agent/agent_stats.hpp"
#include "agent/capture_loss.hpp"
#include "agent/events.hpp"
#include "agent/keepalive.hpp"
#include "agent/output.hpp"
#include "agent/receive_either.hpp"
#include "agent/stage.hpp"
#include "agent/warm.hpp"
#include "zv/capture/capture_loss.hpp"
#include "zv/capture/capture_thread.hpp"
#include "zv/capture/events.hpp"
#include "zv/capture/stats.hpp"
#include "zv/input/pointer_mode.hpp"
#include "zv/proto/records/agent.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::agent {

using capture::CaptureChannel;
using capture::kCaptureChannelCapacity;
using CommandChannel = runtime::Channel<proto::AgentCommand>;

inline constexpr std::size_t kCommandChannelCapacity = 64;
inline constexpr std::size_t kMaxSliceChannelCapacity = 256;
// The slice channel holds max(2, the output queue's capacity in slices), at most 256.
constexpr std::size_t slice_channel_capacity(std::size_t output_queue_slices) noexcept {
  return output_queue_slices < 2
             ? 2
             : (output_queue_slices > kMaxSliceChannelCapacity ? kMaxSliceChannelCapacity
                                                               : output_queue_slices);
}

inline constexpr std::string_view kCaptureClosedReason = "канал захвата закрыт";

// The output side's queue report, kept current by whoever drains the slices; read field by
// field without a lock. All zero while nobody writes it.
struct OutputQueueCell {
  std::atomic<std::uint64_t> queue_us{0};
  std::atomic<std::uint64_t> cap_us{0};
  std::atomic<std::uint64_t> predicted_us{0};
  std::atomic<std::uint64_t> frame_id{0};
  std::atomic<bool> full{false};
  std::atomic<bool> self_gate_enabled{false};
  OutputQueueReport load() const {
    return {queue_us.load(std::memory_order_relaxed),
            cap_us.load(std::memory_order_relaxed),
            predicted_us.load(std::memory_order_relaxed),
            frame_id.load(std::memory_order_relaxed),
            full.load(std::memory_order_relaxed),
            self_gate_enabled.load(std::memory_order_relaxed)};
  }
};

// The time of the last injected viewer input and a generation raised with every injection
// (written by the input injection thread).
struct InputActivity {
  std::atomic<std::uint64_t> last_ns{0};
  std::atomic<std::uint64_t> generation{0};
  void note(std::uint64_t now_ns) {
    last_ns.store(now_ns, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_release);
  }
};

// The loop's configuration, fixed for the thread's life.
struct EncodeLoopSettings {
  KeepaliveSettings keepalive;
  WarmSettings warm;
  std::uint32_t fps = 60;                           // the loop uses max(fps, 1)
  std::uint32_t starting_bitrate_bps = 20'000'000;  // the rate guard's first target
  std::uint32_t first_frame_id = 0;
};

// Where the loop's time and waits come from.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::uint64_t now_ns() = 0;
  // The next capture event, waiting at most `timeout_ns` (or until stop).
  virtual runtime::RecvResult<capture::CaptureEvent> next_capture(CaptureChannel& captures,
                                                                  std::uint64_t timeout_ns,
                                                                  std::stop_token stop) = 0;
  // Whichever comes first of a capture event and a command, waiting at most `timeout_ns`.
  virtual ReceiveEither<capture::CaptureEvent, proto::AgentCommand>::Result next_either(
      CaptureChannel& captures, CommandChannel& commands, std::uint64_t timeout_ns) = 0;
};

// The process clock and real waits.
std::unique_ptr<LoopClock> make_process_loop_clock();

struct EncodeLoopInputs {
  std::shared_ptr<SliceChannel> slices;
  std::shared_ptr<CaptureChannel> captures;
  std::shared_ptr<CommandChannel> commands;
  EncodeLoopSettings settings;
  std::unique_ptr<EncoderStage> stage;
  std::shared_ptr<EventChannel> events;
  // Every capture position goes to its pointer_update; its figures feed the warm-up windows.
  std::shared_ptr<input::PointerModeState> pointer = std::make_shared<input::PointerModeState>();
  std::shared_ptr<AgentEncodeStats> stats = std::make_shared<AgentEncodeStats>();
  // A session streams; written by the loop when it applies SetStreaming, registered with the
  // capture so that its loss records know it.
  std::shared_ptr<capture::StreamingFlag> streaming = std::make_shared<capture::StreamingFlag>();
  std::shared_ptr<OutputQueueCell> queue_report = std::make_shared<OutputQueueCell>();
  std::shared_ptr<InputActivity> input_activity = std::make_shared<InputActivity>();
  // The display mode for the injection thread.
  std::shared_ptr<std::atomic<std::uint64_t>> display_mode_word =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The capture thread's counters; none: the capture report is not written.
  std::shared_ptr<const capture::CaptureStats> capture_stats;
  PowerSource power;
  // The display-mode and display-switch threads' request channels (empty: not running).
  std::function<bool(const proto::ResolutionRequest&)> send_resolution;
  std::function<bool(const proto::SwitchRequest&)> send_display_switch;
  LossRegistry losses = LossRegistry::process();
  std::unique_ptr<LoopClock> clock;  // none: the process clock
};

// The loop itself; returns the reason it ended ("" for a normal stop).
std::string encode_thread_main(EncodeLoopInputs& inputs, std::stop_token stop);

// The thread "zv-encode" at raised priority with a 1 ms timer: runs the loop, sends
// AgentStopped with its reason, closes the slice channel and releases the stage.
std::expected<runtime::EdgeThread, runtime::RuntimeError> start_encode_thread(
    EncodeLoopInputs inputs);

}  // namespace zv::host::agent

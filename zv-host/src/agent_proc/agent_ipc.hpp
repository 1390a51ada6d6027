#pragma once
// The agent process's link to the service: connect the pipe, take part in the opening
// handshake (the channel version, then where the slice ring is), start the media pipeline
// with the frame numbering the service hands over, greet with `AgentHello`, then serve the
// service's messages until a stop reason, and stop everything in a fixed order.
//
// Everything the agent sends, except slices written to the ring, goes through one bounded
// queue of encoded frames (the pipe queue) whose one consumer is the pipe writer; a failed
// write ends the writer and closes the queue for every producer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <variant>

#include "audio/frame_queue.hpp"
#include "ipc/errors.hpp"
#include "ipc/msg.hpp"
#include "ipc/ring_threads.hpp"
#include "zv/input/injection_thread.hpp"
#include "zv/input/pointer_mode.hpp"
#include "zv/proto/records/agent.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::agent_proc {

inline constexpr std::chrono::milliseconds kAgentConnectBudget{15000};
inline constexpr std::chrono::milliseconds kHandshakeWindow{5000};
inline constexpr std::size_t kPipeQueueCapacity = 256;

using EventChannel = Channel<ipc::AgentEvent>;
using CommandChannel = Channel<proto::AgentCommand>;

// The pointer's state as the pipeline publishes it: the shared record and the wake-up it
// gives after every publication (one remembered while nobody waits; closed at the stop).
struct PointerFeed {
  std::shared_ptr<input::PointerModeState> state;
  std::shared_ptr<Channel<std::uint8_t>> wake;
};

// What the agent runs: capture, encoder stage and encode loop, seen from the link.
class MediaPipeline {
 public:
  virtual ~MediaPipeline() = default;
  virtual std::string backend() const = 0;  // the encoder back end that came up
  virtual std::uint32_t width() const = 0;  // the captured display
  virtual std::uint32_t height() const = 0;
  virtual std::uint32_t refresh_mhz() const = 0;
  virtual std::uint32_t quarter_turns() const = 0;
  // Encoded slices out of the encode loop.
  virtual std::shared_ptr<ipc::SliceChannel> slices() = 0;
  // Events of capture and encoding (the link takes them out once).
  virtual std::shared_ptr<EventChannel> events() = 0;
  // Commands into the encode loop.
  virtual std::shared_ptr<CommandChannel> commands() = 0;
  // The encode loop's statistics as one AgentStats body (cumulative counters; the input
  // latency histogram since the previous call).
  virtual ipc::AgentStats stats() const = 0;
  // The input injection thread's channel, flags and statistics; none when the pipeline
  // injects no input.
  virtual input::InjectionHandle* injection() { return nullptr; }
  // The pointer's state for the service; none when the pipeline does not follow the pointer.
  virtual std::optional<PointerFeed> pointer() { return std::nullopt; }
  // The agent's audio frames and the mode its sound capture follows (SetAudio stores into
  // it); none when the pipeline captures no sound.
  virtual std::shared_ptr<audio::AudioFrameQueue> audio() { return nullptr; }
  // Sets the pipeline's stop flag and joins its threads.
  virtual void stop() = 0;
};

// Why a pipeline did not start; `no_encoder` when no encoder back end came up.
struct PipelineStartError {
  bool no_encoder = false;
  bool permanent = false;
  std::string detail;
};

using PipelineStart =
    std::function<std::expected<std::unique_ptr<MediaPipeline>, PipelineStartError>(
        std::uint32_t first_frame_id)>;

// Why the link ended before it ran.
struct AgentLinkError {
  enum class Kind : std::uint8_t { Connect, Ipc, Pipeline, Thread };
  Kind kind = Kind::Ipc;
  std::error_code code;  // Connect, Thread
  ipc::IpcError ipc;     // Ipc
  std::string detail;    // Pipeline
  std::string message() const;
};

struct AgentLinkSettings {
  std::filesystem::path pipe;
  std::uint32_t session_id = 0;
  std::chrono::milliseconds connect_budget = kAgentConnectBudget;
  std::chrono::milliseconds handshake_window = kHandshakeWindow;
  std::chrono::milliseconds stats_period{1000};
};

// What ended a link that ran, and the command counters it logs.
struct AgentLinkEnd {
  std::string reason;
  std::uint64_t cmd_set_streaming = 0;
  std::uint64_t cmd_request_idr = 0;
  std::uint64_t cmd_gate = 0;
  std::uint64_t cmd_set_bitrate = 0;
  std::uint64_t cmd_other = 0;
};

// The stamp conversion of input ticks: a service stamp in the agent's clock (0 stays 0).
std::uint64_t input_stamp_to_agent(std::uint64_t stamp, const ipc::AgentClockMap* map) noexcept;
// The log's `input_clock_delta_us`: agent clock minus service clock in µs (0 without a map).
std::int64_t input_clock_delta_us(const ipc::AgentClockMap* map) noexcept;

// The whole life of the agent seen from its pipe. `stop` is the process's stop flag: the
// Ctrl+C watcher requests it, the link requests it when it stops.
runtime::Task<std::expected<AgentLinkEnd, AgentLinkError>> run_agent_ipc(
    AgentLinkSettings settings, PipelineStart start_pipeline, std::stop_source stop);

// "zv-agent-audio": until it is stopped, waits up to 100 ms at a time for a frame of the
// agent's audio queue and offers it to the pipe queue as 0xF00C without waiting. A full pipe
// queue drops the frame (the thread's first drop is warned); a closed one ends the thread.
std::expected<runtime::EdgeThread, runtime::RuntimeError> start_agent_audio_forwarder(
    std::shared_ptr<audio::AudioFrameQueue> audio, std::shared_ptr<ipc::FrameQueue> pipe);

// A pipeline without capture or encoder, for a build that has no media pipeline yet: it
// takes the commands and counts them, sends no slices and reports a display of 0 × 0.
std::unique_ptr<MediaPipeline> make_idle_pipeline();

}  // namespace zv::host::agent_proc

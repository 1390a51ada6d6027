#pragma once
// The agent's notices while no viewer session runs. The agent keeps announcing its state
// whether or not a viewer is connected; between sessions the accept loop hands every notice
// to `handle_idle_agent_notice`, which logs it with the words "вне сессии" or "без клиента",
// keeps what the next session needs (the last sequence header and the last pointer shape, in
// the two idle slots), keeps the agent's encoder and display state for the status replies,
// and forgets what belonged to an agent that left. The session handler runs the same handler
// on the notices that arrive while a new session is being set up.
//
//   IdleNoticeContext ctx{slots, records, guard, absent, stopped, link};
//   handle_idle_agent_notice(std::move(notice), ctx, counters);

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipc/msg.hpp"
#include "ipc/ring_threads.hpp"
#include "zv/control/reply.hpp"
#include "zv/proto/messages.hpp"

namespace zv::host::service {

// What the accept loop keeps between sessions, each under the slots' lock.
struct IdleSlots {
  std::mutex mutex;
  // The encoder's parameter sets as last announced; never emptied here, so the next session
  // finds them even when they came long before.
  std::optional<ipc::agent_event::SequenceHeader> header;
  // The last pointer shape; emptied when a new agent connects.
  std::optional<ipc::agent_event::CapturedCursorShape> cursor;
};

// Kept by the handler, logged and reset by the accept loop at each session start.
struct IdleCounters {
  std::atomic<std::uint64_t> notices{0};
  std::atomic<std::uint64_t> cursor_shapes{0};
  // The most notices found waiting in the queue at once.
  std::atomic<std::uint64_t> backlog_max{0};

  void note_backlog(std::uint64_t waiting) noexcept;
};

// What the parameter-set bytes of a sequence header hold: `present` 1 when they begin with a
// parameter set, and then the codec (1 H.264, 2 HEVC; 0 without parameter sets).
struct ParameterSets {
  std::uint32_t present = 0;
  std::uint32_t codec = 0;
  friend bool operator==(const ParameterSets&, const ParameterSets&) = default;
};
// Looks at the NAL unit after the first Annex B start code (00 00 01).
ParameterSets classify_parameter_sets(std::span<const std::uint8_t> bytes) noexcept;

// The agent's encoder as the control pipe's status shows it.
struct AgentEncoderStatus {
  std::string backend;
  std::string adapter;
  std::string note;
  ParameterSets parameter_sets;
  friend bool operator==(const AgentEncoderStatus&, const AgentEncoderStatus&) = default;
};

// The agent's displays: the current table, and the one before the agent left, so that a
// returning agent that sends the same table again gets that table's generation back.
struct AgentDisplayTables {
  std::optional<proto::DisplayList> current;
  std::optional<proto::DisplayList> previous;
  std::uint64_t current_generation = 0;
  std::uint64_t previous_generation = 0;
  std::uint64_t generations = 0;  // the last generation given out

  // A table from the agent: the same as the current one changes nothing; the same as the
  // previous one brings that one back; another one gets a new generation. Returns the
  // generation in force.
  std::uint64_t apply(const proto::DisplayList& table);
  // The agent left: the current table becomes the previous one (nothing without one).
  void retire();
};

// The agent's state for the status replies of the host, shared with the session's tasks.
struct AgentRecords {
  std::mutex mutex;
  std::optional<AgentEncoderStatus> encoder;
  bool header_avc444 = false;
  AgentDisplayTables displays;
};

// What the agent's notices tell the records, in session as between sessions: its encoder's
// status (the parameter sets' codec stays), and a header's parameter sets and AVC444 flag.
void record_encoder_status(AgentRecords& records, const ipc::agent_event::EncoderStatus& status);
void record_sequence_header(AgentRecords& records, const ipc::agent_event::SequenceHeader& header);

// The encoder the agent last announced, as the control pipe's status and client lists show it
// (`encoder_status_view`): none before the agent has named one.
std::optional<zv::control::Encoder> agent_encoder_view(AgentRecords& records);

// The report of an encoder that did not start, kept for the next session.
struct EncoderGuardState {
  std::mutex mutex;
  std::optional<std::string> report;
};

// The agent link as far as these notices touch it: the flag that asks the agent to look at
// the input desktop before it injects, and (for the agent pipe) the pipe writer's queue that
// carries the empty 0xF085 message telling it so.
struct AgentLinkNotice {
  std::shared_ptr<std::atomic<bool>> injector_pending;
  std::shared_ptr<ipc::FrameQueue> pipe;  // none for the in-process link
};

// Sets the pending flag and, over the pipe, queues 0xF085 (dropped when the queue is closed
// or full).
void notify_agent_link(const AgentLinkNotice& link);

struct IdleNoticeContext {
  std::shared_ptr<IdleSlots> slots;
  std::shared_ptr<AgentRecords> records;
  std::shared_ptr<EncoderGuardState> guard;
  std::shared_ptr<std::atomic<bool>> agent_absent;
  std::shared_ptr<std::atomic<bool>> agent_stopped;
  std::optional<AgentLinkNotice> link;
};

void handle_idle_agent_notice(ipc::AgentEvent notice, IdleNoticeContext& context,
                              IdleCounters& counters);

// The names of the agent's result codes in the logs ("?" for values it does not send).
std::string_view resolution_result_name(std::uint32_t result) noexcept;
std::string_view display_switch_result_name(std::uint32_t result) noexcept;

// The marker of a display-switch result that carries no result.
inline constexpr std::uint32_t kNoSwitchResult = 0xFFFFFFFF;

}  // namespace zv::host::service

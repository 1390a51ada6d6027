#pragma once
// The video side of a running session as the control stream keeps it: the encoder's stored
// sequence header and how its parameter sets are classified, the session's video flags that
// the pacing thread also reads, the parts of the pacing thread's shared state that the
// control stream writes, and the two outputs every handler uses (the agent command channel
// and the control stream's output).

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipc/msg.hpp"
#include "service/control/session.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/records/agent.hpp"

namespace zv::host::service::control {

inline constexpr std::uint8_t kCodecNone = 0;
inline constexpr std::uint8_t kCodecH264 = 1;
inline constexpr std::uint8_t kCodecHevc = 2;

// What the first Annex-B unit of a parameter-set buffer says: not recognised (no start code
// 00 00 01, nothing after it, or a unit header with its top bit set), H.264 (an SPS carries
// parameter sets) or HEVC (a VPS, SPS or PPS carries them; any other HEVC unit does not).
struct ParameterSetClass {
  bool recognised = false;
  bool parameter_sets = false;
  std::uint8_t codec = kCodecNone;
  friend bool operator==(const ParameterSetClass&, const ParameterSetClass&) = default;
};
ParameterSetClass classify_parameter_sets(std::span<const std::uint8_t> bytes) noexcept;

// The codec a header's parameter sets announce: 1 for an H.264 SPS, 2 for an HEVC VPS, SPS or
// PPS, else the configured codec.
std::uint8_t header_codec(std::span<const std::uint8_t> bytes, std::uint8_t configured) noexcept;
// The codec of a header for the agreement with the session codec: as classified when
// recognised, else the configured codec.
std::uint8_t classified_codec(std::span<const std::uint8_t> bytes,
                              std::uint8_t configured) noexcept;

// The encoder's last sequence header as the session keeps it. The agent pipe's flag byte is
// read by its own table (ipc::seq_flag): bit 1 the header belongs to an AVC444 pair, bit 2 the
// encoder is held at one 4:2:0 stream although 4:4:4 was asked, bit 4 the encoder can switch
// the session's codec (it follows SetSessionCodec). Every header names its mode through bits
// 1 and 2, so the mode a header belongs to is always compared in full.
struct StoredHeader {
  std::vector<std::uint8_t> parameter_sets;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t first_frame_id = 0;
  bool header_avc444 = false;
  bool single_420 = false;
  bool session_codec_capable = false;

  static StoredHeader from(const ipc::agent_event::SequenceHeader& header);
  friend bool operator==(const StoredHeader&, const StoredHeader&) = default;
};

// The last failure report of the agent's encoder.
struct EncoderUnavailableReport {
  std::string detail;
  bool permanent = false;
};

// The session's video flags: plain shared values the pacing thread reads without a lock; the
// header and the encoder report sit behind their own locks.
struct SessionVideoState {
  std::atomic<std::uint8_t> session_codec{kCodecNone};
  std::atomic<bool> avc444{false};
  std::atomic<bool> yuv420{false};  // latched for the rest of the session once set by the agent
  std::atomic<bool> stream_mode{false};
  std::atomic<bool> ltr{false};
  std::atomic<bool> agent_absent{false};
  std::atomic<bool> aux_paused{false};
  std::atomic<bool> video_paused{false};
  std::atomic<std::uint32_t> bitrate_cap_bps{0};
  Guarded<std::optional<StoredHeader>> header;
  Guarded<std::optional<EncoderUnavailableReport>> encoder_unavailable;
  // The last pointer shape capture reported, sent again at activation.
  Guarded<std::optional<ipc::agent_event::CapturedCursorShape>> captured_shape;
};

// The last SetRtt the agent took.
struct SetRttRecord {
  bool sent = false;
  MonoNs at_ns = 0;
  std::uint32_t value_us = 0;
};

// Feedback that came back after an outage, kept for 300 ms for the loss reports that follow.
struct OutageReturn {
  MonoNs deadline_ns = 0;
  MonoNs length_ns = 0;
};
inline constexpr MonoNs kOutageReturnLifeNs = 300'000'000;

// The parts of the pacing thread's shared state that the session's control stream reads and
// writes. The backlog, its limit and the counters are plain values; the rest sits behind one
// short lock.
struct PacingShared {
  struct Locked {
    bool frame_meta = false;  // feature bit 8
    bool feature_54 = false;
    bool repair_requests = false;  // feature bit 55
    bool ltr = false;
    SetRttRecord set_rtt;
    std::optional<proto::AgentCommand> parked;  // one recovery command waiting to be sent
    std::optional<OutageReturn> outage;
  };
  Guarded<Locked> state;
  bool aux_capable = false;  // the sender can carry an auxiliary stream

  std::atomic<std::uint64_t> backlog{0};
  std::atomic<std::uint64_t> backlog_limit{0};  // 0: no limit
  std::atomic<bool> repair_enabled{false};
  std::atomic<std::uint64_t> repairs_accepted{0};
  std::atomic<std::uint64_t> repair_duplicates{0};
  std::atomic<std::uint64_t> repairs_flagged{0};
  std::atomic<std::uint64_t> repair_datagrams_ignored{0};

  // The pacing thread's wake cell: the time of the last wake, whether a session runs, and a
  // sequence the parked thread waits on.
  std::atomic<MonoNs> wake_ns{0};
  std::atomic<bool> session_running{false};
  std::atomic<std::uint32_t> wake_seq{0};

  bool queue_blocked() const noexcept {
    const auto limit = backlog_limit.load(std::memory_order_relaxed);
    return limit != 0 && backlog.load(std::memory_order_relaxed) > limit;
  }
  // Marks a session running and wakes the thread when it was not.
  void wake(MonoNs now_ns) noexcept;
  // Marks no session running and wakes the thread when one was.
  void withdraw() noexcept;
};

// The session's agent command channel.
class AgentCommands {
 public:
  virtual ~AgentCommands() = default;
  // Without waiting: false when the channel is full or disconnected.
  virtual bool offer(const proto::AgentCommand& command) = 0;
  // Waits for room: false only when the channel is disconnected.
  virtual bool send(const proto::AgentCommand& command) = 0;
};

// The control stream's output to the viewer.
class ControlOutput {
 public:
  virtual ~ControlOutput() = default;
  // Queues the message as a control envelope; false when the output is closed.
  virtual bool send(const proto::ControlMessage& message) = 0;
};

// A ControlOutput over the control I/O's outgoing queue.
class PortOutput final : public ControlOutput {
 public:
  explicit PortOutput(session::ControlPort& port) : port_(port) {}
  bool send(const proto::ControlMessage& message) override;

 private:
  session::ControlPort& port_;
};

// Saturating difference: a time before the recorded one counts as no time.
constexpr MonoNs elapsed_ns(MonoNs now_ns, MonoNs since_ns) noexcept {
  return now_ns > since_ns ? now_ns - since_ns : 0;
}
// Saturating sum: a deadline that would overflow is never.
constexpr MonoNs deadline_after(MonoNs now_ns, MonoNs span_ns) noexcept {
  return now_ns > ~MonoNs{0} - span_ns ? ~MonoNs{0} : now_ns + span_ns;
}

}  // namespace zv::host::service::control

namespace zv::host::service::control {

inline constexpr MonoNs kSetRttMinGapNs = 100'000'000;
inline constexpr MonoNs kSetRttRepeatNs = 500'000'000;

// Offers SetRtt unless one went less than 100 ms ago, or the same value less than 500 ms ago;
// the record changes only when the agent took it. True when it was taken.
bool maybe_send_set_rtt(PacingShared& pacing, AgentCommands& agent, std::uint64_t rtt_us,
                        MonoNs now_ns);

}  // namespace zv::host::service::control

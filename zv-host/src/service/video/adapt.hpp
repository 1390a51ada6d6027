#pragma once
// How the sender adapts each pacing turn, as cores on explicit times and values: the encoder
// target with room kept for audio, the send history's byte cap, the loss-driven FEC switch,
// the send-queue delays with the encoder gate, and the check that the agent keeps producing
// frames. The pacing loop feeds them and carries out what they say.
#include <cstdint>
#include <optional>

namespace zv::host::service {

// ---- encoder target ----

// The send history's byte cap stays within these bounds.
inline constexpr std::uint64_t kHistoryCapMinBytes = 524'288;
inline constexpr std::uint64_t kHistoryCapMaxBytes = 4'194'304;
// The send history's window while the repair window does not grow it.
inline constexpr std::uint64_t kHistoryWindowMs = 300;

// The bit rate audio needs from the audio settings word (bit 0 on, bits 8..15 frame length in
// ms with 0 meaning 5, bits 16..31 kbit/s): the codec rate plus 40 bytes of packet overhead a
// frame; 0 while audio is off.
std::uint32_t audio_reserve_bps(std::uint32_t audio_word) noexcept;

// The encoder's target for an estimate: the larger of 90 % of the estimate less the audio
// reserve, and what is left of the estimate after the reserve but at most 64 000 bit/s.
std::uint32_t encoder_target_bps(std::uint32_t estimate_bps, std::uint32_t reserve_bps) noexcept;

// What `window_ms` of `rate_bps` carries, within the history cap's bounds.
std::uint64_t history_cap_bytes(std::uint64_t window_ms, std::uint32_t rate_bps) noexcept;

// ---- media share ----

// The share never counts for less than this: a window of mostly re-sends says little about
// the next one, and the encoder would starve.
inline constexpr double kMinMediaShare = 0.5;

// The video lane's bytes over one window.
struct VideoLaneBytes {
  std::uint64_t payload = 0;   // what the encoder handed over
  std::uint64_t released = 0;  // what the pacer released: payload, media headers, parity, re-sends
};

// The share of the video lane's bytes that is the encoder's own: payload over released bytes,
// within [0.5, 1]; none when the window released nothing (the share of the window before
// holds). The bytes are datagram bytes, as the pacer and the congestion estimate count them:
// the QUIC, UDP and IP framing around each datagram is outside the estimate already.
std::optional<double> media_share(const VideoLaneBytes& w) noexcept;

// The encoder's net target: the target for the estimate, of which only `share` reaches the
// encoder (the rest is what the sender adds), to the nearest bit/s.
std::uint32_t net_target_bps(std::uint32_t estimate_bps, std::uint32_t reserve_bps,
                             double share) noexcept;

// Retargets the encoder only when its net target moves by 5 % or more, or the audio reserve
// changes; the first estimate always sets a target.
class EncoderTarget {
 public:
  // The new net target when one is due; `share` is the media share in force (1 until a
  // window measured one).
  std::optional<std::uint32_t> update(std::uint32_t estimate_bps, std::uint32_t reserve_bps,
                                      double share = 1.0) noexcept;
  // The net target last sent (0 before the first).
  std::uint32_t target_bps() const noexcept { return last_target_bps_; }
  std::uint32_t last_estimate_bps() const noexcept { return last_estimate_bps_; }

 private:
  bool any_ = false;
  std::uint32_t last_estimate_bps_ = 0;
  std::uint32_t last_reserve_bps_ = 0;
  std::uint32_t last_target_bps_ = 0;
};

// ---- FEC switch ----

// What the switch reads of one controller snapshot.
struct LossReading {
  std::uint64_t feedback = 0;  // identity of the feedback the snapshot follows
  double pre_repair = 0.0;     // windowed loss before repairs
  double windowed = 0.0;       // windowed loss after repairs
};

// Turns parity on after 2 s of pre-repair loss at or above 2 %, off after 10 s of loss below
// 1 %; only new feedback moves it. The ratio follows the larger loss, at most 0.3.
class FecSwitch {
 public:
  static constexpr std::uint64_t kOnAfterNs = 2'000'000'000;
  static constexpr std::uint64_t kOffAfterNs = 10'000'000'000;
  static constexpr double kOnLoss = 0.02;
  static constexpr double kOffLoss = 0.01;
  static constexpr double kMaxRatio = 0.3;

  // One turn; returns true when FEC toggled.
  bool update(std::uint64_t now_ns, bool feedback_lost,
              const std::optional<LossReading>& r) noexcept;
  bool on() const noexcept { return on_; }
  double ratio() const noexcept { return ratio_; }

 private:
  bool on_ = false;
  double ratio_ = 0.0;
  std::optional<std::uint64_t> timer_ns_;
  std::uint64_t last_feedback_ = 0;
};

// ---- queue delays and the encoder gate ----

struct QueueDelays {
  std::uint64_t queue_us = 0;      // the send queue at the pace rate
  std::uint64_t cap_us = 0;        // the queue budget, at least 3000 bytes' worth
  std::uint64_t predicted_us = 0;  // one smoothed frame at the pace rate
};
// All zero at rate 0.
QueueDelays queue_delays(std::uint32_t pace_bps, std::uint64_t queued_bytes,
                         std::uint32_t budget_ms, std::uint64_t smoothed_frame_bytes) noexcept;
// A parked agent command may go once the queue is within its cap.
inline bool parked_command_due(const QueueDelays& d) noexcept {
  return d.cap_us == 0 || d.cap_us >= d.queue_us;
}
// The gate closes while held, or while the queue plus the next frame (counted at most as half
// the cap) would exceed the cap.
bool gate_should_close(bool hold, const QueueDelays& d) noexcept;

// The agent's encoder gate: a close is repeated every 8 ms or more while it should stay
// closed, and one open follows the last accepted close.
class EncoderGate {
 public:
  static constexpr std::uint64_t kRepeatNs = 8'000'000;
  // The `closed` value of the `Gate` command to send now, if any.
  std::optional<bool> due(std::uint64_t now_ns, bool should_close) const noexcept;
  // The command channel accepted a `Gate` with `closed` at `now_ns`.
  void accepted(bool closed, std::uint64_t now_ns) noexcept;
  bool closed() const noexcept { return last_close_ns_.has_value(); }

 private:
  std::optional<std::uint64_t> last_close_ns_;
};

// ---- agent stall check ----

// Warns when an active session's agent neither encodes frames nor sends keep-alives for more
// than 1.5 s, and again every 5 s while it stays still.
class StallCheck {
 public:
  static constexpr std::uint64_t kStallNs = 1'500'000'000;
  static constexpr std::uint64_t kRepeatNs = 5'000'000'000;
  // The stalled time when a warning is due now.
  std::optional<std::uint64_t> update(std::uint64_t now_ns, bool active, bool hold,
                                      std::uint64_t frames, std::uint64_t keepalives) noexcept;

 private:
  std::optional<std::uint64_t> armed_ns_;
  std::uint64_t last_sum_ = 0;
  std::optional<std::uint64_t> last_warning_ns_;
};

}  // namespace zv::host::service

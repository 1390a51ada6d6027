#pragma once
// What the session hands its pacing thread and shares with it: the setup block, the shared
// counters and switches, the IDR request window, the video cell with the pointer sample and
// the wake slot, the audio input, and the records of completed frames.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/frame_queue.hpp"
#include "service/aux_pause.hpp"
#include "service/cc.hpp"
#include "service/pace_wait.hpp"
#include "service/pacing_stats.hpp"
#include "service/video/agent_types.hpp"
#include "service/video/bulk.hpp"
#include "service/video/bulk_test.hpp"
#include "service/video/media_link.hpp"
#include "zv/app/metrics.hpp"
#include "zv/proto/records/agent.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service {

// The largest media payload of one datagram.
inline constexpr std::size_t kHotpathPayloadMax = 1132;

// A 64-bit shared counter: added to with atomic adds, raised with compare-and-swap maxima.
struct Counter {
  std::atomic<std::uint64_t> v{0};
  void add(std::uint64_t n = 1) noexcept { v.fetch_add(n, std::memory_order_relaxed); }
  void raise(std::uint64_t x) noexcept {
    std::uint64_t cur = v.load(std::memory_order_relaxed);
    while (x > cur && !v.compare_exchange_weak(cur, x, std::memory_order_relaxed)) {
    }
  }
  void set(std::uint64_t x) noexcept { v.store(x, std::memory_order_relaxed); }
  std::uint64_t get() const noexcept { return v.load(std::memory_order_relaxed); }
};

// One two-second window of the congestion controller, kept for the session's own use.
struct CongestionHistoryEntry {
  std::int64_t trend_us = 0;  // trend_ms × 1000, saturating; 0 when not a number
  std::uint64_t standing_queue_us = 0;
  std::uint32_t estimate_bps = 0;
  std::uint32_t loss_ppm = 0;  // loss clamped to 0..1, in parts per million
  bool hold = false;           // the controller held its rate
};
struct CongestionHistory {
  std::mutex mu;
  std::vector<CongestionHistoryEntry> entries;  // under mu
};

// One reading of the agent link's long-term-reference statistics and forced key frames.
struct LtrReading {
  LtrWindowStats stats;
  std::uint64_t idr_no_ltr = 0, idr_refused = 0, idr_unrecoverable = 0;
};

// The encoder's long-term-reference statistics and forced key frames, as the agent last
// reported them.
struct LtrRecordCell {
  std::mutex mu;
  LtrWindowStats stats;                                                  // under mu
  std::uint64_t idr_no_ltr = 0, idr_refused = 0, idr_unrecoverable = 0;  // under mu
  // The agent link the values come from, read before each record (set before the pacing
  // thread starts); without it they are written into the cell directly.
  std::function<LtrReading()> source;
};

// The session's send-side counters and switches, shared with the session's tasks, its
// statistics windows and its summary.
struct SessionVideoCounters {
  // Frame intake.
  Counter slice_bytes_in;
  Counter purged_stale_bytes;
  Counter frames_refused;
  Counter refused_frames_summary;  // the session summary's count of refused frames
  Counter aux_chain_losses;
  Counter max_mtu;
  Counter max_queue_us;
  Counter max_queue_ahead_us;
  Counter max_frame_bytes;
  Counter main_key_frames;
  Counter aux_key_frames;
  Counter frames_sent;
  Counter fec_blocks;
  Counter fec_parity_packets;
  Counter fec_parity_bytes;
  // Send errors: every one, and the first of each class is logged.
  Counter send_errors;
  Counter send_err_too_large;
  Counter send_err_other;
  // Release.
  Counter video_datagrams;
  Counter video_bytes;
  Counter audio_datagrams_total;
  Counter audio_bytes;
  Counter audio_dropped_total;
  Counter cursor_datagrams;
  Counter hidden_cursor_samples;
  Counter buffer_full;
  Counter retx_sent;
  Counter retx_rejected;
  Counter retx_rejected_pacer_full;
  Counter max_pacer_delay_us;
  Counter pacer_discard_events;
  Counter video_delay_queue;
  // The send queue as the last turn left it, and the purged packets the controller was told
  // to forget.
  Counter queue_us;
  Counter queue_cap_us;
  Counter self_dropped;
  Counter fec_toggles;
  Counter pace_rate_bps;  // the rate the pacer runs at
  Counter pace_headroom_trips;
  Counter pace_headroom_ms_total;  // time at twice the estimate, µs
  Counter idr_forced_initial;      // key frames forced at the session's start
  AuxPauseShared aux;              // the AVC444 aux-pause fields
  CongestionHistory congestion_history;
  // Switches the session's control stream writes.
  std::atomic<std::uint8_t> ltr_reporting{0};  // the viewer reports long-term references
  std::atomic<std::uint8_t> aux_paused{0};     // the AVC444 aux picture is paused
  // The session profile's FEC flag: 1 lets the loss-driven switch decide, 0 sends no parity;
  // 2 until the profile is known, while the set-up's FEC values hold.
  std::atomic<std::uint8_t> fec_profile{2};
};

// What the pacing thread publishes for the session's control side; zero while no pacing
// thread runs. The values are the queue delay, the queue cap and the predicted delay of the
// next frame (µs), and the last-slice mark of the last turn whose slice ended a frame; the
// flag is written by other session code: while set, the encoder gate is held closed and the
// agent stall check is off.
struct PublishedStatus {
  enum Value : std::size_t { kQueueUs, kQueueCapUs, kPredictedUs, kLastSliceMark };
  std::array<std::atomic<std::uint64_t>, 4> values{};
  std::atomic<std::uint8_t> flag{0};
  void clear() noexcept {
    for (auto& v : values) v.store(0, std::memory_order_relaxed);
    flag.store(0, std::memory_order_relaxed);
  }
};

// The session's 500 ms window that coalesces the host's own IDR requests and the viewer's.
struct IdrRequestWindow {
  static constexpr std::uint64_t kWindowNs = 500'000'000;
  struct State {
    bool open = false;
    std::uint64_t last_request_ns = 0;
    std::int64_t deferred_marker = -1;  // -1: nothing deferred
    std::uint64_t window_end_ns = 0;
    std::uint64_t first_deferred_ns = 0;
    std::uint32_t deferred_count = 0;
  };
  std::mutex mu;
  State state;  // under mu
};

// What to do about a refused frame.
struct RefusalAction {
  enum class Kind : std::uint8_t { SendFrameRefused, SendRequestIdr, Deferred };
  Kind kind = Kind::SendRequestIdr;
};
// With the LTR reporting switch on every refusal reports the frame; otherwise a request
// within 500 ms of the last one is deferred and counted, and a later one opens the window.
RefusalAction decide_refusal(IdrRequestWindow::State& w, bool ltr_reporting, std::uint64_t now_ns);
// A main key frame was queued: the window restarts at `now_ns`; returns the number of
// requests that were deferred meanwhile.
std::uint32_t restart_idr_window(IdrRequestWindow::State& w, std::uint64_t now_ns);

// The newest pointer sample, written by the session's cursor tracking.
struct CursorSample {
  std::uint64_t sample_ns = 0;             // 0: no time
  std::array<std::uint8_t, 4> position{};  // x then y, i16 little-endian, copied verbatim
  std::uint8_t visible = 0;                // bit 0 used
  std::uint8_t clipped = 0;
  std::uint8_t relative = 0;  // 0 or 1
};
inline constexpr std::uint8_t kCursorNothingNew = 2;

// The session's video side shared with the pacing thread: the pointer cell and the slot of
// the pacing thread's wake channel.
class VideoCell {
 public:
  // Stores a new sample and wakes the pacing thread.
  void publish_cursor(const CursorSample& sample);
  // The sample and its state byte (0 or 1: new, with the relative flag; 2: nothing new);
  // reading marks it read.
  std::pair<CursorSample, std::uint8_t> take_cursor();
  void clear_cursor_state();

  WakeSlot& wake_slot() { return wake_; }
  // Bit 4 of every pointer datagram is set while this byte is 0.
  std::atomic<std::uint8_t> cursor_flag_byte{0};

 private:
  std::mutex mu_;
  CursorSample sample_;
  std::uint8_t state_ = kCursorNothingNew;
  WakeSlot wake_;
};

// The audio side of the session: Opus frames and the audio mode in force (the frame queue's
// control: bit 0 on, bits 8..15 frame length in ms, bits 16..31 kbit/s), and the encoder
// target the sender last set (bit/s). `avc444` is the session's own flag that it streams
// AVC444 pairs, which the control side sets at activation and clears when the agent falls
// back to 4:2:0: the main slices of a pair go out marked as such, so the viewer waits for
// their aux picture before it takes the frame.
struct MediaInput {
  std::shared_ptr<runtime::Channel<AudioFrame>> audio;
  std::shared_ptr<audio::AudioControl> audio_control = std::make_shared<audio::AudioControl>();
  std::atomic<std::uint32_t> encoder_target_bps{0};
  std::shared_ptr<const std::atomic<bool>> avc444 = std::make_shared<std::atomic<bool>>(false);
};

// A re-send the viewer asked for: the packet's sequence number and the low 16 bits of its
// frame id.
struct NackEntry {
  std::uint32_t seq = 0;
  std::uint16_t frame_tag = 0;
};
using NackChannel = runtime::Channel<NackEntry>;
using AgentCommandChannel = runtime::Channel<proto::AgentCommand>;

// One completed frame, from its frame-end block until its last datagram has left.
struct FrameRecord {
  std::uint32_t frame_id = 0;
  FrameBlock block;
  std::uint64_t queued_ns = 0;
  std::uint32_t packets = 0;
  bool accepted = false;
  bool frame_meta_sent = false;
};
// Where finished frame records go: `sent_ns` is when the frame's last datagram left, 0 when
// it never did.
using FrameRecordSink =
    std::function<void(const FrameRecord& record, std::uint64_t sent_ns, std::uint64_t now_ns)>;

// What the sender tells the session: a new encoder target.
struct SenderEvent {
  enum class Kind : std::uint8_t { TargetBitrate = 0 };
  Kind kind = Kind::TargetBitrate;
  std::uint32_t value = 0;  // bit/s
};
using SenderEventChannel = runtime::Channel<SenderEvent>;

// The agent's progress as its latest statistics tell it.
struct AgentProgress {
  std::uint64_t frames = 0;
  std::uint64_t keepalives = 0;
  std::uint64_t skipped_backpressure = 0;
  std::uint64_t dropped_fps = 0;
  std::uint64_t idr_frames = 0;
};

struct FrameReporting;

// The pacing thread's setup block: built by the session handler, moved whole into the thread.
struct PacingSetup {
  std::shared_ptr<AgentCommandChannel> agent_commands;
  std::shared_ptr<SliceChannel> slices;
  std::shared_ptr<NackChannel> repairs;
  std::optional<CongestionHandle> cc;
  std::unique_ptr<MediaLink> link;
  std::shared_ptr<VideoCell> video = std::make_shared<VideoCell>();
  std::shared_ptr<app::MetricsHub> metrics;  // optional
  // The session's clock base on the process clock (audio time stamps).
  std::shared_ptr<std::atomic<std::uint64_t>> session_clock =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SessionVideoCounters> counters = std::make_shared<SessionVideoCounters>();
  std::shared_ptr<PublishedStatus> status = std::make_shared<PublishedStatus>();
  std::shared_ptr<IdrRequestWindow> idr = std::make_shared<IdrRequestWindow>();
  std::shared_ptr<MediaInput> media = std::make_shared<MediaInput>();
  std::uint32_t queue_ms = 15;             // [transport] pacer_queue_ms
  std::uint32_t video_extra_delay_ms = 0;  // [diag] video_extra_delay_ms (0 = off)
  bool gate_control = false;
  std::uint8_t display = 0;
  std::uint32_t encoder_fps = 0;  // the encoder's frame rate, for the two-second records
  // Forward error correction until the session's switch follows the measured loss: allowed
  // for the session, active now, and the loss fraction the parity count is sized for.
  bool fec_allowed = true;
  bool fec_active = false;
  double fec_ratio = 0.0;
  FrameRecordSink frame_records;                  // optional
  std::shared_ptr<FrameReporting> reporting;      // optional: FrameMeta and frame metrics
  std::shared_ptr<SenderEventChannel> events;     // optional
  std::function<AgentProgress()> agent_progress;  // optional: no stall check without it
  // Bulk traffic beside the video (both optional): the session's file transfer and clipboard
  // item; the byte limit of the diagnostic generator (0: none), its run state (BulkRun) and an
  // optional stop notifier whose state goes from 1 to 2 when the generator stops.
  std::shared_ptr<FileTransfer> files;
  std::shared_ptr<ClipboardSlot> clipboard;
  std::uint64_t bulk_max_bytes = 0;
  std::shared_ptr<std::atomic<std::uint8_t>> bulk_run =
      std::make_shared<std::atomic<std::uint8_t>>(kBulkRunning);
  std::shared_ptr<std::atomic<std::uint8_t>> bulk_stop_notifier;
  std::shared_ptr<std::atomic<std::uint8_t>> bulk_stopped;
  // Present while the session runs the diagnostic bulk test: its phase names the two-second
  // records, and the bulk record writes the saturation share into it.
  std::optional<BulkTestState> bulk_test;
  std::shared_ptr<LtrRecordCell> ltr;  // optional: no LTR records without it
  // The process clock; replaced only by tests.
  std::function<std::uint64_t()> clock;
};

}  // namespace zv::host::service

#pragma once
// The pacing loop of a session: one turn per pace tick, slice or wake-up. Each turn takes the
// audio that waits, one encoded slice (admitting or refusing its frame, cutting it into
// media datagrams with parity), turns the viewer's repair requests and the newest pointer
// position into packets, and releases whatever the pacer allows through the media link.
//
// The loop reads time only through the clock of its setup block, so tests drive it turn by
// turn on explicit times; the pacing thread (pacing_thread.hpp) runs it on a tick source.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "service/video/adapt.hpp"
#include "service/video/audio_datagram.hpp"
#include "service/video/pacing.hpp"
#include "service/video/scavenger_feed.hpp"
#include "service/video/window.hpp"
#include "zv/transport/fec/sender.hpp"
#include "zv/transport/media/packetize.hpp"
#include "zv/transport/pacer/pacer.hpp"
#include "zv/transport/pacer/retx_cache.hpp"
#include "zv/transport/scavenger/pace_headroom.hpp"

namespace zv::host::service {

// Admission arithmetic (all in bytes or µs).
namespace admission {
// The payload maximum a link offers, within 1..1132; 1132 when it offers none.
std::size_t initial_payload_max(std::optional<std::size_t> link_max) noexcept;
// The send time of a key frame at the target rate as bytes the hard limit may grow by.
std::uint64_t burst_bytes(std::uint64_t key_allowance_us, std::uint32_t target_bps) noexcept;
// The queue cap: what `queue_ms` of the pace rate carries, at least 3000 bytes.
std::uint64_t queue_cap(std::uint32_t pace_bps, std::uint32_t queue_ms) noexcept;
// The hard limit of queued video bytes above which a frame is refused.
std::uint64_t hard_limit(std::uint64_t cap, std::uint64_t queued_video,
                         std::uint64_t burst) noexcept;
// A key frame's send time at `rate_bps`, in whole µs (0 at rate 0).
std::uint64_t key_allowance_us(std::uint64_t frame_bytes, std::uint32_t rate_bps) noexcept;
// The running size of frames that are not key frames, weight 1/8.
std::uint64_t smoothed_size(std::uint64_t smoothed, std::uint64_t size) noexcept;
}  // namespace admission

// What one headroom step changed, at info level: a trip back to k = 1 (`trips` grew and a hold
// was set) with its reason and hold, and a hold lifted early because the queue stayed at k = 1
// (`lifts` grew). `trips_before` and `lifts_before` are the counters before the step.
// The time spent at k = 2 in µs: the finished periods and, while boosted, the running one.
std::uint64_t pace_headroom_boosted_us(const transport::scavenger::PaceHeadroom& h,
                                       std::uint64_t now_ns) noexcept;
void log_pace_headroom_step(std::uint64_t trips_before, std::uint64_t lifts_before,
                            const transport::scavenger::PaceHeadroom& headroom,
                            std::uint32_t estimate_bps,
                            const std::optional<transport::cc::EstimatorSnapshot>& snapshot);

// The loop's own statistics: timing checks and per-window accumulators.
struct LoopStats {
  static constexpr std::size_t kMaxIterationSamples = 8192;
  static constexpr std::size_t kCursorBuckets = 2000;

  std::uint64_t stall_max_us = 0;
  std::uint32_t stall_count = 0;
  std::uint64_t iter_over_4ms = 0;
  std::uint64_t send_max_us = 0;
  std::vector<std::uint32_t> cursor_age{std::vector<std::uint32_t>(kCursorBuckets, 0)};
  std::uint64_t cursor_samples = 0;
  std::uint64_t cursor_built = 0;
  std::uint64_t cursor_age_max_us = 0;
  std::uint64_t cursor_latest_only_pushes = 0;
  std::uint64_t cursor_replaced = 0;
  std::uint64_t queue_ahead_max_us = 0;
  std::vector<std::uint32_t> iterations;  // µs per turn, at most kMaxIterationSamples
  std::uint64_t purged_bytes_total = 0;
  std::uint64_t frames_committed = 0;  // frame records handed on
  LoopStats() { iterations.reserve(kMaxIterationSamples); }
};

class PacingLoop {
 public:
  // The setup block stays with the caller and must outlive the loop.
  explicit PacingLoop(PacingSetup& setup);
  ~PacingLoop();
  PacingLoop(const PacingLoop&) = delete;
  PacingLoop& operator=(const PacingLoop&) = delete;

  // The set-up before the first turn: cursor cell and wake slot, leftover audio dropped, the
  // pacer and the send history at the controller's rate, and the start-up log with the tick
  // source's name and its measured tick (a warning when coarser than 3 ms).
  void start(std::string_view wait_name, std::chrono::nanoseconds measured_tick);

  // One turn, in two halves around the tick source's wait: `before_wait` (timing checks,
  // path and feedback check, audio), then `after_wait` with what the wait returned (slice
  // intake, release, tail). `after_wait` returns false when the loop ends: the slice channel
  // closed, or the stop flag is set.
  void before_wait();
  bool after_wait(PaceEvent event);

  // The loop until it ends, on `source`.
  void run(PaceWait& source);

  // Nothing waits to be sent: the pacer's queues are empty, no stream traffic waited in the
  // last turn, no delayed video is due, no video datagram handed to the link in the last
  // 100 ms waits to be reported as gone, and no audio came for a while. The loop then waits
  // for a slice or a wake-up (at most `kQuietWait`) instead of turning every tick.
  bool quiet(std::uint64_t now_ns) const;
  static constexpr std::uint64_t kQuietWaitNs = 10'000'000;
  static constexpr std::uint64_t kAudioQuietNs = 100'000'000;
  static constexpr std::uint64_t kDepartureWaitNs = 100'000'000;
  // The next turn's wait is a quiet one (`after_wait` learns it from the event's wait).
  void note_quiet_wait(bool quiet) { quiet_wait_ = quiet; }

  // The end, whichever way the loop ended: the wake slot and cursor state released, the
  // frame records still waiting committed as never sent. Runs once (also from the destructor).
  void shutdown();

  bool stop_requested() const;
  WakeChannel& wake() { return *wake_; }

  // Read access for tests and the statistics windows.
  const LoopStats& stats() const { return stats_; }
  const transport::pacer::Pacer& pacer() const { return pacer_; }
  const transport::pacer::RetxCache& send_history() const { return history_; }
  const transport::fec::FecSender& fec() const { return fec_; }
  std::size_t payload_max() const { return packetizer_.payload_max; }
  std::uint32_t next_seq() const { return seq_; }
  std::uint64_t key_allowance_us() const { return key_allowance_us_; }
  std::uint64_t smoothed_frame_bytes() const { return smoothed_frame_bytes_; }
  std::size_t pending_records() const { return records_.size(); }
  std::optional<std::size_t> delayed_line_length() const;
  bool feedback_lost() const { return feedback_lost_; }
  // The last-slice mark: the last slice's frame id + 1 (1 after a tick or wake-up), and
  // whether that slice ended its frame.
  std::uint64_t last_slice_mark() const { return last_slice_mark_; }
  bool last_slice_ended_frame() const { return last_slice_frame_end_; }

  // FEC of the session (the loss-driven switch sets these each turn).
  void set_fec(bool allowed, bool active, double ratio);
  bool fec_allowed() const { return fec_allowed_; }
  bool gate_closed() const { return gate_.closed(); }
  std::uint32_t encoder_target_bps() const { return target_.target_bps(); }
  const transport::scavenger::PaceHeadroom& headroom() const { return headroom_; }
  const ScavengerFeed& scavenger() const { return scavenger_; }
  const AuxPauseState& aux_pause() const { return aux_; }
  // Bulk traffic: file bytes written over the session, chunks of ended transfers dropped,
  // and whether clipboard or file traffic waited in the last turn.
  std::uint64_t p7_total_bytes() const { return p7_total_bytes_; }
  std::uint64_t orphaned_chunks() const { return orphaned_; }
  bool stream_traffic_pending() const { return stream_pending_; }

 private:
  struct CurrentFrame {
    std::uint8_t state = 2;  // 0 open, 1 open with an aux key slice seen, 2 none
    std::uint32_t frame_id = 0;
    std::uint64_t bytes = 0;
    std::uint32_t packets = 0;
    bool accepted = false;
    bool main_key = false;
  };
  struct Delayed {
    std::uint64_t deadline_ns = 0;
    SharedBytes payload;
  };
  enum class Stage : std::uint8_t { Start, Wait, Slice, Drain, Tail };

  std::uint64_t now() const { return clock_(); }
  // Frame intake (admission, packetization, completion).
  void take_slice(EncodedSlice&& slice, std::uint64_t now_ns);
  void open_frame(const EncodedSlice& slice, std::uint64_t burst);
  void refuse_frame(const EncodedSlice& slice, std::uint64_t cap, std::uint64_t hard);
  bool packetize(const EncodedSlice& slice, std::uint64_t now_ns);
  void complete_frame(const EncodedSlice& slice, bool packetized);
  void commit_record(const FrameRecord& record, std::uint64_t sent_ns, std::uint64_t now_ns);
  void apply_link_payload(std::string_view message);
  std::uint64_t queue_time_us() const;
  std::uint64_t queued_video_bytes() const;
  // Release.
  void release();
  void take_repairs(std::uint64_t now_ns);
  void cursor_position(std::uint64_t now_ns);
  void release_delayed();
  void drain();
  // Bulk traffic (bulk.cpp): the top-up before the drain, the released chunks of classes 8
  // and 9 during it, and the unlocking after it.
  void bulk_top_up(std::uint64_t now_ns);
  void feed_files(std::uint64_t now_ns);
  void feed_clipboard(std::uint64_t now_ns);
  bool release_clipboard_chunk(transport::pacer::ReleasedPacket&& packet);
  bool release_file_chunk(transport::pacer::ReleasedPacket&& packet);
  void report_p7_window(const transport::TransportError* error);
  // The generator stopped (a failed write or its byte limit): the notifier, the stopped flag
  // and the bulk test's phase learn it.
  void notify_bulk_stopped();
  void bulk_unlock();
  void scavenger_turn(std::uint64_t now_ns);
  bool send_video(transport::pacer::ReleasedPacket&& packet);
  void take_departures();
  void report_send_error(const transport::TransportError& error, std::string_view label);
  void close_frame_records(std::uint32_t frame_id, std::uint64_t sent_ns);
  void forget_sequence(std::uint32_t seq);
  // Tail.
  void tail(std::uint64_t now_ns);
  void follow_estimate(std::uint64_t now_ns);
  void fec_turn(std::uint64_t now_ns);
  void aux_pause_turn();
  void aux_pause_record(std::uint64_t window_ns);
  void publish_queue(std::uint64_t now_ns);
  void stall_check(std::uint64_t now_ns);
  // The two-second window (window.cpp).
  void window_step(std::uint64_t now_ns);
  void congestion_record();
  void ltr_records();
  void scavenger_record(double w_s);
  void bulk_record(double w_s, std::uint32_t estimate_bps);
  // The bulk test's phase as the records name it; "-" without a bulk test.
  std::string_view phase_text() const;
  // Timing.
  void pause_check(std::uint64_t now_ns, std::uint64_t d_ns);
  void mark(Stage s) { marks_[static_cast<std::size_t>(s)] = now(); }

  PacingSetup& setup_;
  std::function<std::uint64_t()> clock_;
  const CongestionHandle& cc_;
  MediaLink& link_;
  SessionVideoCounters& counters_;
  std::shared_ptr<WakeChannel> wake_;

  transport::media::PacketizerState packetizer_;
  std::uint32_t seq_ = 0;
  AudioScratch audio_buf_;
  std::uint32_t audio_seq_ = 0;
  std::uint8_t audio_flag_ = 0;
  transport::pacer::Pacer pacer_;
  transport::pacer::RetxCache history_;
  transport::fec::FecSender fec_;
  bool fec_allowed_ = true;
  CurrentFrame frame_;
  std::deque<FrameRecord> records_;
  std::uint64_t key_allowance_us_ = 0;
  std::uint64_t smoothed_frame_bytes_ = 0;
  std::optional<std::deque<Delayed>> delayed_;
  std::uint32_t path_epoch_ = 0;
  bool feedback_lost_ = false;

  std::array<std::uint64_t, 5> marks_{};
  bool have_previous_ = false;
  // The turn's wait was a quiet one, and how much of it went beyond one tick: a quiet turn
  // counts in the turn statistics as a turn that waited one tick.
  bool quiet_wait_ = false;
  std::uint64_t quiet_rest_ns_ = 0;
  std::optional<std::uint64_t> last_audio_ns_;
  std::optional<std::uint64_t> last_pause_warning_;
  std::uint32_t unreported_pauses_ = 0;

  std::optional<std::uint64_t> last_cursor_ns_;
  std::uint32_t cursor_seq_ = 0;
  bool buffer_full_ = false;
  bool buffer_full_last_ = false;
  std::vector<SharedBytes> repair_list_;
  // Video datagrams taken from the link as departed, and the latest departure time counted.
  std::vector<VideoDeparture> departures_;
  std::uint64_t last_departure_ns_ = 0;
  // Tracked video datagrams handed to the link and not yet reported as departed, and when
  // the latest was handed over.
  std::uint64_t awaiting_departure_ = 0;
  std::uint64_t last_tracked_send_ns_ = 0;

  std::uint64_t last_slice_mark_ = 1;
  bool last_slice_frame_end_ = false;
  std::uint32_t last_rate_bps_ = 0;
  bool shut_down_ = false;
  EncoderTarget target_;
  // The share of the video lane's wire bytes that the encoder's own bytes took in the last
  // window that released video; 1 until one did.
  double media_share_ = 1.0;
  transport::scavenger::PaceHeadroom headroom_;
  FecSwitch fec_switch_;
  EncoderGate gate_;
  StallCheck stall_;
  LoopStats stats_;
  WindowState window_;
  std::uint16_t fec_r_last_ = 0;  // parity packets of the last FEC block
  ScavengerFeed scavenger_;
  AuxPauseState aux_;
  bool prev_silent_ = false;
  std::unique_lock<std::mutex> p7_lock_, p6_lock_;
  bool stream_pending_ = false, p7_flight_above_cap_ = false, p6_busy_ = false;
  std::uint64_t p7_total_bytes_ = 0, orphaned_ = 0, p7_queue_max_ = 0;
  std::uint64_t p7_flight_bytes_ = 0;
  std::optional<std::uint64_t> p7_flight_cap_;
  BulkSaturationShare bulk_share_;
  std::optional<std::uint64_t> p7_outstanding_;  // the file stream's unconfirmed bytes
  // The transfer's written bytes and stop when this turn took it: its producer is told when
  // either moved.
  std::uint64_t p7_bytes_at_lock_ = 0;
  bool p7_stopped_at_lock_ = false;
};

}  // namespace zv::host::service

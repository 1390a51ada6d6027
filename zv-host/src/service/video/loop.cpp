// The pacing loop's skeleton: set-up, the order of one turn, the loop's own timing checks,
// the audio intake, the tail, and the shutdown.
#include <algorithm>
#include <cmath>
#include <limits>

#include "service/video/audio_datagram.hpp"
#include "service/video/pacing_loop.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/base/saturating.hpp"
#include "zv/fec/reed_solomon.hpp"
#include "zv/proto/records/scalars.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kLoopTarget = "zv_host::service::video";
constexpr std::uint64_t kTickNs = 1'000'000;  // the tick source's period
namespace pc = transport::pacer;

// The default time source, used when the set-up brings no clock of its own.
std::uint64_t process_clock() {
  return zv::mono_now_ns();
}

// Encodes one small block of four data and four parity shards and discards the result; only the
// side effect of building the tables matters. A failure merely ends the warm-up.
void warm_reed_solomon() {
  zv::fec::Encoder enc;
  std::vector<std::uint8_t> shard(64, 0x5A);
  if (!enc.reset(4, 4, shard.size())) return;
  for (int i = 0; i < 4; ++i)
    if (!enc.add_data_shard(shard)) return;
  (void)enc.encode();
}

}  // namespace

// Adds the stretch still running to the boosted time already closed. With 3'000'000 ns closed and
// a stretch begun 2'000'000 ns ago the result is 5000 µs. A start that is not in the past adds
// nothing.
std::uint64_t pace_headroom_boosted_us(const transport::scavenger::PaceHeadroom& h,
                                       std::uint64_t now_ns) noexcept {
  std::uint64_t ns = h.boosted_ns;
  if (h.boosted && now_ns > *h.boosted) {
    const std::uint64_t running = now_ns - *h.boosted;
    ns = running > UINT64_MAX - ns ? UINT64_MAX : ns + running;
  }
  return ns / 1000;
}

// Finds what the last headroom step did by comparing the counters from before it with those after,
// so the caller must save them first.
void log_pace_headroom_step(std::uint64_t trips_before, std::uint64_t lifts_before,
                            const transport::scavenger::PaceHeadroom& h, std::uint32_t estimate_bps,
                            const std::optional<transport::cc::EstimatorSnapshot>& snapshot) {
  const std::uint64_t queue_us = snapshot ? snapshot->queue.count() / 1000 : 0;
  // A trip that cancelled the hold (last_hold 0) set none, and gets no line.
  if (h.trips != trips_before && h.last_hold != 0)
    ZV_INFO(
        kLoopTarget, "поток пейсинга: срыв запаса скорости выдачи (k = 2 → 1)",
        app::log::text("pace_headroom_trip_reason", transport::scavenger::to_string(h.trip_reason)),
        app::log::field("pace_headroom_hold_ms", h.last_hold / 1'000'000),
        app::log::field("pace_headroom_trips", h.trips),
        app::log::field("estimate_bps", estimate_bps), app::log::field("queue_us", queue_us),
        app::log::field("loss", snapshot ? snapshot->loss : 0.0),
        app::log::field("usage", snapshot ? static_cast<int>(snapshot->usage) : 255));
  if (h.lifts != lifts_before)
    ZV_INFO(kLoopTarget, "поток пейсинга: удержание k = 1 снято — очередь держится и при k = 1",
            app::log::field("pace_headroom_refuted", h.lifts),
            app::log::field("queue_us", queue_us));
}

// The rate controller reference has to be bound before the pacer and the send history, which read
// their first rate through it. The pacer gets at least 1 bit/s, even when the estimate is 0.
PacingLoop::PacingLoop(PacingSetup& setup)
    : setup_(setup),
      clock_(setup.clock ? setup.clock : std::function<std::uint64_t()>(process_clock)),
      cc_(*setup.cc),
      link_(*setup.link),
      counters_(*setup.counters),
      wake_(std::make_shared<WakeChannel>(1)),
      pacer_(std::max<std::uint32_t>(cc_.target_rate_bps(), 1), setup.queue_ms),
      history_(cc_.target_rate_bps()) {
  fec_allowed_ = setup.fec_allowed;
  fec_.fec_on = setup.fec_active;
  fec_.fec_p = setup.fec_ratio;
  // Lets the first turn call set_rate only if the pace differs from the one the pacer was built
  // with.
  last_rate_bps_ = pacer_.rate();
}

// Covers a loop that ended without an explicit shutdown; a repeated call does nothing.
PacingLoop::~PacingLoop() {
  shutdown();
}

bool PacingLoop::stop_requested() const {
  return setup_.stop->load(std::memory_order_relaxed);
}

// No value means that no extra delay is configured, as opposed to 0 for a delay line that is
// empty.
std::optional<std::size_t> PacingLoop::delayed_line_length() const {
  if (!delayed_) return std::nullopt;
  return delayed_->size();
}

// An open parity block is given up when parity is no longer allowed, so that no later slice
// completes it.
void PacingLoop::set_fec(bool allowed, bool active, double ratio) {
  if (!allowed) fec_.abandon_block();
  fec_allowed_ = allowed;
  fec_.fec_on = active;
  fec_.fec_p = ratio;
}

// Must run once before the loop: it clears what earlier use left behind, registers the wake
// channel and takes the first readings of path and time.
void PacingLoop::start(std::string_view wait_name, std::chrono::nanoseconds measured_tick) {
  // The Reed-Solomon tables are built once per process on first use, which takes long
  // enough to stall a key frame: build them now, before the session can send a frame.
  warm_reed_solomon();
  setup_.video->clear_cursor_state();
  setup_.video->wake_slot().register_sender(wake_);
  // Frames left over from before this thread are of no use.
  if (auto& audio = setup_.media->audio)
    while (audio->try_recv()) {
    }
  packetizer_.payload_max = admission::initial_payload_max(link_.max_payload());
  // A size still pending from before would otherwise be applied at the first frame boundary.
  packetizer_.pending_max.reset();

  // A negative measurement counts as 0, because the cast to unsigned would turn it into a huge
  // tick.
  const std::uint64_t tick_ns =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, measured_tick.count()));
  if (tick_ns > 3'000'000)
    ZV_WARN(kLoopTarget, "такт потока пейсинга грубее 3 мс: pacer будет недодавать полосу",
            app::log::field("measured_us", tick_ns / 1000), app::log::field("tick_us", 1000),
            app::log::text("wait", wait_name));
  ZV_INFO(kLoopTarget, "поток пейсинга запущен",
          app::log::field("payload_max", packetizer_.payload_max),
          app::log::field("estimate_bps", pacer_.rate()),
          app::log::field("queue_ms", setup_.queue_ms), app::log::field("tick_us", tick_ns / 1000),
          app::log::text("wait", wait_name),
          app::log::field("video_extra_delay_ms", setup_.video_extra_delay_ms));
  // The delay line exists only with a configured delay; its presence is what the other methods
  // test.
  if (setup_.video_extra_delay_ms > 0) delayed_.emplace();
  path_epoch_ = cc_.initial_epoch();
  scavenger_ = ScavengerFeed(load_scavenger_options());
  window_.start_ns = now();
}

// The work before the loop sleeps: judging the last turn, checking feedback, then moving audio
// into the pacer. Audio comes last because its absence returns early.
void PacingLoop::before_wait() {
  // 1. The length of the previous turn.
  const std::uint64_t start = now();
  if (have_previous_) {
    // The deliberate part of a quiet wait is taken off, so resting does not look like a stall. A
    // turn of 21 ms with a quiet wait of 20 ms has 19 ms removed and counts as 2 ms.
    const std::uint64_t d = sat_sub(sat_sub(start, marks_[static_cast<std::size_t>(Stage::Start)]),
                                    std::exchange(quiet_rest_ns_, 0));
    if (d > 4'000'000) ++stats_.iter_over_4ms;
    if (stats_.iterations.size() < LoopStats::kMaxIterationSamples)
      stats_.iterations.push_back(sat_u32(d / 1000));
    // pause_check reads the stage marks of the previous turn, so it must run before the Start mark
    // is overwritten below.
    if (d > 50'000'000) pause_check(start, d);
  }
  have_previous_ = true;
  marks_[static_cast<std::size_t>(Stage::Start)] = start;

  // 2. Path epoch and feedback.
  const std::uint64_t t = now();
  check_path_epoch(cc_, t, path_epoch_);
  {
    auto& s = cc_.state();
    // Held from the gap check to the end of the block, so the lost state belongs to the same
    // controller state. The snapshot mutex is taken inside it; code that needs both must keep this
    // order.
    std::lock_guard lock(s.controller_mu);
    s.controller->on_feedback_gap(t);
    const bool lost = s.controller->feedback_lost();
    const bool was = s.feedback_lost.exchange(lost);
    // Only the change to lost renews the snapshot here; further turns in the lost state leave it
    // alone.
    if (lost && !was) {
      if (auto snap = s.controller->snapshot()) {
        std::lock_guard slock(s.snapshot_mu);
        s.snapshot = std::move(snap);
      }
    }
    // The rest of the turn works from this copy, so its steps agree on whether feedback is lost.
    feedback_lost_ = lost;
  }

  // 3. Audio.
  auto& audio = setup_.media->audio;
  if (!audio) return;
  const bool active = setup_.active->load(std::memory_order_relaxed);
  const bool on = setup_.media->audio_control->mode_word.load(std::memory_order_relaxed) & 1;
  if (active && on) {
    // Audio stamps become microseconds since the session clock; one from before it becomes 0.
    const std::uint64_t base = setup_.session_clock->load(std::memory_order_relaxed);
    for (auto f = audio->try_recv(); f; f = audio->try_recv()) {
      last_audio_ns_ = now();
      const std::uint32_t stamp = static_cast<std::uint32_t>(sat_sub(f->stamp_ns, base) / 1000);
      AudioAssembly assembly{audio_buf_, audio_seq_, audio_flag_};
      SharedBytes d = audio_frame_into_bytes(assembly, f->flags, stamp, f->opus.span());
      const std::uint64_t len = d.size();
      // What push_audio returns is added to the dropped total, so pushing a frame can itself raise
      // that count.
      counters_.audio_dropped_total.add(
          pacer_.push_audio(pc::PacedPacket{0, std::move(d), len}, now()));
    }
  } else {
    // The channel is emptied even while audio is off, so old sound does not play when it comes on.
    // These frames count as dropped only in an active session.
    std::uint64_t dropped = 0;
    while (audio->try_recv()) ++dropped;
    if (dropped > 0) last_audio_ns_ = now();
    if (active) counters_.audio_dropped_total.add(dropped);
  }
}

// The second half of a turn: take the slice, release packets, then do the upkeep. Returns false to
// end the loop, either on a closed slice channel or on a stop request.
bool PacingLoop::after_wait(PaceEvent event) {
  mark(Stage::Wait);
  // The flag applies to a single wait, so it is cleared as it is read.
  if (std::exchange(quiet_wait_, false)) {
    const auto m = [&](Stage s) { return marks_[static_cast<std::size_t>(s)]; };
    // Only the time beyond one tick is a rest: a quiet wait of 5 ms leaves 4 ms to subtract in the
    // next before_wait.
    quiet_rest_ns_ = sat_sub(sat_sub(m(Stage::Wait), m(Stage::Start)), kTickNs);
  }
  if (event.kind == PaceEvent::Kind::SlicesClosed) {
    ZV_DEBUG(kLoopTarget, "канал слайсов закрыт — поток пейсинга завершён");
    return false;
  }
  if (event.kind == PaceEvent::Kind::Slice && event.slice) {
    const std::uint32_t id = event.slice->frame_id;
    const bool end = event.slice->block.has_value();
    // The slice is stamped with the start of the turn, before the wait, and not with the present
    // time.
    take_slice(std::move(*event.slice), marks_[static_cast<std::size_t>(Stage::Start)]);
    event.slice.reset();
    // The id is widened before adding 1, so the highest 32-bit id does not wrap to 0.
    last_slice_mark_ = static_cast<std::uint64_t>(id) + 1;
    last_slice_frame_end_ = end;
  } else {
    // Without a slice the frame-end flag is false, so publish_queue does not publish this
    // placeholder mark.
    last_slice_mark_ = 1;
    last_slice_frame_end_ = false;
  }
  mark(Stage::Slice);
  // Comes after the intake, so packets of the slice just cut can leave in the same turn.
  release();
  mark(Stage::Drain);
  tail(now());
  mark(Stage::Tail);
  return !stop_requested();
}

// The order matters. The pace rate is settled before publish_queue turns bytes into time with it,
// and stall_check reads the figures that publish_queue stored.
void PacingLoop::tail(std::uint64_t now_ns) {
  follow_estimate(now_ns);
  scavenger_turn(now_ns);
  fec_turn(now_ns);
  aux_pause_turn();
  // Packets the pacer threw away (older frames behind a key frame, discardable video) are
  // no longer expected by the controller.
  if (auto purged = pacer_.drain_dropped_sequences(); !purged.empty()) {
    // The controller is told of each sequence number that will not be sent, and the count keeps
    // these drops apart from losses on the network.
    for (const std::uint32_t seq : purged)
      cc_.with_controller([&](RateController& c) { c.note_sequence(seq); });
    counters_.self_dropped.add(purged.size());
  }
  publish_queue(now());
  window_step(now());
  stall_check(now());
}

// Carries the controller's estimate to its users: the encoder gets a target after the audio
// reserve, the pacer a rate with possible headroom, and the send history the plain estimate.
void PacingLoop::follow_estimate(std::uint64_t now_ns) {
  const std::uint32_t reserve =
      audio_reserve_bps(setup_.media->audio_control->mode_word.load(std::memory_order_relaxed));
  const std::uint32_t estimate = cc_.target_rate_bps();

  // The loss the send history sizes its repairs for.
  double loss = 0.0;
  {
    auto& s = cc_.state();
    std::lock_guard lock(s.snapshot_mu);
    // A NaN would pass through clamp unchanged, so only finite values are used; otherwise the loss
    // stays 0.
    if (s.snapshot && std::isfinite(s.snapshot->loss))
      loss = std::clamp(s.snapshot->loss, 0.0, 1.0);
  }

  // Yields a value only when there is a new target to announce, so the log and the event stay
  // quiet on other turns.
  if (auto target = target_.update(estimate, reserve, media_share_)) {
    ZV_DEBUG(kLoopTarget, "оценка CC изменилась", app::log::field("estimate_bps", estimate),
             app::log::field("audio_reserve_bps", reserve), app::log::field("target_bps", *target));
    // The stored target first: whoever the event wakes reads a target at least this new.
    setup_.media->encoder_target_bps.store(*target, std::memory_order_relaxed);
    if (setup_.events)
      (void)setup_.events->try_send(SenderEvent{SenderEvent::Kind::TargetBitrate, *target});
  }
  // Stepped on every turn, changed or not, because the window needs to know how long each target
  // held.
  window_.target.step(now_ns, target_.target_bps(), feedback_lost_);

  // Whether clipboard or file traffic flows, then the pace rate: the estimate, doubled while
  // the path shows no sign of trouble.
  const auto [clipboard, files] = link_.bytes_totals();
  transport::scavenger::note_link_bytes(headroom_, now_ns, clipboard + files);
  // Copied out under the lock so that the headroom step and its logging run without holding it.
  std::optional<transport::cc::EstimatorSnapshot> snapshot;
  {
    auto& s = cc_.state();
    std::lock_guard lock(s.snapshot_mu);
    snapshot = s.snapshot;
  }
  // Queue spikes while bulk traffic may be loading the path are not the video's.
  headroom_.bulk_active = transport::scavenger::bulk_may_load(
      scavenger_.allowance(), now_ns, snapshot ? snapshot->stall_test_sent_at : std::nullopt);
  // Saved now because headroom_step changes both counters, and the log compares old with new.
  const std::uint64_t trips = headroom_.trips;
  const std::uint64_t lifts = headroom_.lifts;
  const std::uint32_t pace = transport::scavenger::headroom_step(
      headroom_, now_ns, estimate, cc_.state().start_rate_bps.load(std::memory_order_relaxed),
      snapshot, feedback_lost_);
  log_pace_headroom_step(trips, lifts, headroom_, estimate, snapshot);

  // The pacer's queue time is worked out by dividing by its rate, so a pace of 0 is raised to 1.
  const std::uint32_t rate = std::max<std::uint32_t>(pace, 1);
  if (rate != last_rate_bps_) {
    last_rate_bps_ = rate;
    pacer_.set_rate(rate);
  }
  // The history gets the estimate, not the raised pace, so headroom does not enlarge its budget
  // for repairs.
  history_.set_rate(std::max<std::uint32_t>(estimate, 1), loss);
  counters_.pace_rate_bps.set(rate);
  counters_.pace_headroom_trips.set(headroom_.trips);
  counters_.pace_headroom_unattributed.set(headroom_.cancels);
  counters_.pace_headroom_refuted.set(headroom_.lifts);
  counters_.pace_headroom_ms_total.set(pace_headroom_boosted_us(headroom_, now_ns));
}

// Profile 0 turns parity off and 2 leaves everything as it is; with other values the measured loss
// decides.
void PacingLoop::fec_turn(std::uint64_t now_ns) {
  const std::uint8_t profile = counters_.fec_profile.load(std::memory_order_relaxed);
  if (profile == 2) return;  // the set-up's values hold until the profile is known
  if (profile == 0) {
    // set_fec clears the permission, so later turns with the same profile skip this call.
    if (fec_allowed_) set_fec(false, false, fec_.fec_p);
    return;
  }
  // Stays empty while feedback is lost or before the first snapshot. The switch is still updated
  // then, so it can act on time alone.
  std::optional<LossReading> reading;
  if (!feedback_lost_) {
    auto& s = cc_.state();
    std::lock_guard lock(s.snapshot_mu);
    if (s.snapshot)
      reading = LossReading{s.snapshot->feedback, s.snapshot->loss_window_pre_repair,
                            s.snapshot->loss_window};
  }
  if (fec_switch_.update(now_ns, feedback_lost_, reading)) {
    counters_.fec_toggles.add();
    ZV_INFO(
        kLoopTarget,
        fec_switch_.on() ? "FEC включён: потери выше порога" : "FEC выключен: потери ниже порога",
        app::log::field("fec_p", fec_switch_.ratio()));
  }
  // Restores the permission in case an earlier turn had profile 0.
  fec_allowed_ = true;
  fec_.fec_on = fec_switch_.on();
  fec_.fec_p = fec_switch_.ratio();
}

// Feeds the aux pause controller and passes its command to the agent. The state counts as changed
// only after the agent's channel took the command.
void PacingLoop::aux_pause_turn() {
  auto& shared = counters_.aux;
  shared.aux_chain_losses.store(counters_.aux_chain_losses.get(), std::memory_order_relaxed);
  // Without the viewer's feedback the estimate says nothing about the link: the controller
  // waits, and afterwards neither its timings nor the chains lost meanwhile count.
  const bool was_silent = std::exchange(prev_silent_, feedback_lost_);
  if (feedback_lost_) return;
  if (was_silent) {
    if (aux_.controller.enabled()) aux_.controller.restart_timings();
    // Moves the baseline up to the present count, so chains lost during the silence are not held
    // against the link.
    aux_.loss_baseline = shared.aux_chain_losses.load(std::memory_order_relaxed);
  }
  const std::uint32_t estimate = cc_.target_rate_bps();
  const auto command = aux_pause_step(aux_, shared, now(), estimate);
  if (!command) return;
  // A command can come without a decision; it is still sent but not logged.
  if (const auto& d = command->decision) {
    static constexpr std::array<std::string_view, 3> kReasons{"estimate", "aux_loss", "recovered"};
    // The index is limited to the last name, so an unlisted reason cannot read past the array.
    const auto reason = kReasons[std::min<std::size_t>(static_cast<std::size_t>(d->reason), 2)];
    const std::string_view message = command->paused
                                         ? "AVC444: пауза aux — кадры только main (LC_LUMA_ONLY)"
                                         : "AVC444: пауза aux снята — снова пара, IDR только aux";
    ZV_INFO(kLoopTarget, message, app::log::field("paused", command->paused),
            app::log::text("reason", reason), app::log::field("estimate_bps", estimate),
            app::log::field("threshold_bps", d->threshold_bps),
            app::log::field("up_after_s", d->hold_ns / 1'000'000'000));
  }
  if (!setup_.agent_commands ||
      !setup_.agent_commands->try_send(proto::agent_cmd::SetAuxPaused{command->paused}))
    return;  // the step returns the command again later
  const std::uint8_t paused = command->paused ? 1 : 0;
  // These three change together after the send succeeded. refuse_frame reads the counter to decide
  // whether a lost frame also broke an aux chain.
  aux_.reported_paused = paused;
  shared.published_paused.store(paused, std::memory_order_relaxed);
  counters_.aux_paused.store(paused, std::memory_order_relaxed);
}

// Turns the queued bytes into delays for the status cells, the output callback and the encoder
// gate.
void PacingLoop::publish_queue(std::uint64_t now_ns) {
  // Clipboard, files and audio are taken off because the encoder cannot shorten their queues by
  // holding back frames.
  const std::uint64_t bulk = pacer_.queued_class_bytes(pc::kClipboard) +
                             pacer_.queued_class_bytes(pc::kFiles) +
                             pacer_.queued_class_bytes(pc::kAudio);
  const QueueDelays d = queue_delays(pacer_.rate(), sat_sub(pacer_.total_queued(), bulk),
                                     setup_.queue_ms, smoothed_frame_bytes_);
  counters_.queue_us.set(d.queue_us);
  counters_.queue_cap_us.set(d.cap_us);
  auto& status = *setup_.status;
  status.values[PublishedStatus::kQueueUs].store(d.queue_us, std::memory_order_relaxed);
  status.values[PublishedStatus::kQueueCapUs].store(d.cap_us, std::memory_order_relaxed);
  status.values[PublishedStatus::kPredictedUs].store(d.predicted_us, std::memory_order_relaxed);
  // The mark moves only on a turn that took a frame's last slice, so it does not name a frame
  // still being cut.
  if (last_slice_frame_end_)
    status.values[PublishedStatus::kLastSliceMark].store(last_slice_mark_,
                                                         std::memory_order_relaxed);
  if (setup_.output_queue)
    setup_.output_queue(OutputQueueFigures{
        d.queue_us, d.cap_us, d.predicted_us,
        status.values[PublishedStatus::kLastSliceMark].load(std::memory_order_relaxed), true});

  // The key allowance ends once the queue is back within its cap.
  if (d.queue_us < d.cap_us) key_allowance_us_ = 0;

  if (!setup_.gate_control || !setup_.agent_commands) return;
  const bool hold = status.flag.load(std::memory_order_relaxed) != 0;
  // The gate records its new state only once the agent's channel took the command; a failed send
  // leaves the old state standing.
  if (auto closed = gate_.due(now_ns, gate_should_close(hold, d))) {
    if (setup_.agent_commands->try_send(proto::agent_cmd::Gate{*closed, proto::MonoNs{now_ns}}))
      gate_.accepted(*closed, now_ns);
  }
}

// Watches for an agent that makes no progress, using its frame and keep-alive counts. The session
// state and the hold flag go in too, since both bear on whether frames are expected.
void PacingLoop::stall_check(std::uint64_t now_ns) {
  if (!setup_.agent_progress) return;
  const AgentProgress p = setup_.agent_progress();
  const auto& status = *setup_.status;
  const bool hold = status.flag.load(std::memory_order_relaxed) != 0;
  const bool active = setup_.active->load(std::memory_order_relaxed);
  const auto stalled = stall_.update(now_ns, active, hold, p.frames, p.keepalives);
  if (!stalled) return;
  // Rebuilt from the cells written earlier in this turn, so the logged gate state matches what
  // publish_queue worked with.
  const QueueDelays d{status.values[PublishedStatus::kQueueUs].load(std::memory_order_relaxed),
                      status.values[PublishedStatus::kQueueCapUs].load(std::memory_order_relaxed),
                      status.values[PublishedStatus::kPredictedUs].load(std::memory_order_relaxed)};
  ZV_WARN(kLoopTarget,
          "агент не кодирует при активной сессии: счётчики кадров и keep-alive агента не растут",
          app::log::field("stalled_ms", *stalled / 1'000'000),
          app::log::field("agent_frames", p.frames),
          app::log::field("agent_keepalive", p.keepalives),
          app::log::field("agent_skipped_bp", p.skipped_backpressure),
          app::log::field("agent_dropped_fps", p.dropped_fps),
          app::log::field("agent_idr", p.idr_frames),
          app::log::field("frames_sent", counters_.frames_sent.get()),
          app::log::field("gate_closed", gate_should_close(hold, d)));
}

// Counts every long pause but logs at most one a second; those in between are added to the next
// warning.
void PacingLoop::pause_check(std::uint64_t now_ns, std::uint64_t d_ns) {
  if (stats_.stall_count != std::numeric_limits<std::uint32_t>::max()) ++stats_.stall_count;
  stats_.stall_max_us = std::max(stats_.stall_max_us, d_ns / 1000);
  // A last warning later than now is treated as recent, which also keeps the subtraction from
  // wrapping.
  if (last_pause_warning_ &&
      (*last_pause_warning_ > now_ns || (now_ns - *last_pause_warning_) < 1'000'000'000)) {
    if (unreported_pauses_ != std::numeric_limits<std::uint32_t>::max()) ++unreported_pauses_;
    return;
  }
  // The marks still belong to the turn being judged, since before_wait has not replaced them yet.
  // Each difference of neighbouring marks is one stage.
  const auto m = [&](Stage s) { return marks_[static_cast<std::size_t>(s)]; };
  const std::uint64_t wait = sat_sub(m(Stage::Wait), m(Stage::Start));
  const std::uint64_t slice = sat_sub(m(Stage::Slice), m(Stage::Wait));
  const std::uint64_t drain = sat_sub(m(Stage::Drain), m(Stage::Slice));
  const std::uint64_t tail = sat_sub(m(Stage::Tail), m(Stage::Drain));
  const std::uint64_t between = sat_sub(now_ns, m(Stage::Tail));
  const std::array<std::pair<std::string_view, std::uint64_t>, 5> stages{
      {{"wait", wait}, {"slice", slice}, {"drain", drain}, {"tail", tail}, {"between", between}}};
  std::size_t longest = 0;
  // On a tie the later stage wins: with 30 ms each in wait and drain the log names drain.
  for (std::size_t i = 1; i < stages.size(); ++i)
    if (stages[i].second >= stages[longest].second) longest = i;
  ZV_WARN(kLoopTarget, "поток пейсинга: пауза цикла длиннее 50 мс",
          app::log::field("pause_us", d_ns / 1000), app::log::text("stage", stages[longest].first),
          app::log::field("wait_us", wait / 1000), app::log::field("slice_us", slice / 1000),
          app::log::field("drain_us", drain / 1000), app::log::field("tail_us", tail / 1000),
          app::log::field("between_us", between / 1000),
          app::log::field("send_max_us", stats_.send_max_us),
          app::log::field("unreported", unreported_pauses_));
  unreported_pauses_ = 0;
  last_pause_warning_ = now_ns;
}

// Tells whether the loop may take a long wait. Anything queued, pending, delayed or only just sent
// keeps it on the short tick, as does recent audio.
bool PacingLoop::quiet(std::uint64_t now_ns) const {
  if (pacer_.total_queued() != 0 || stream_pending_) return false;
  // Video datagrams that have not left yet: their departures go to the controller before
  // the viewer's feedback on them can come back (unless the link lost track of them).
  if (awaiting_departure_ != 0 && sat_sub(now_ns, last_tracked_send_ns_) < kDepartureWaitNs)
    return false;
  if (delayed_ && !delayed_->empty()) return false;
  // Audio arrives in a steady series, so the loop rests only after a gap of kAudioQuietNs, or when
  // there has been none at all.
  return !last_audio_ns_ || sat_sub(now_ns, *last_audio_ns_) >= kAudioQuietNs;
}

// Each turn is before_wait, one wait, after_wait; a stop requested before the first turn does no
// work.
void PacingLoop::run(PaceWait& source) {
  if (stop_requested()) return;
  for (;;) {
    before_wait();
    const bool rest = quiet(now());
    // The flag must be set before the wait, because after_wait uses it to work out how much of the
    // turn was rest.
    note_quiet_wait(rest);
    if (!after_wait(
            rest ? source.wait_quiet(*setup_.slices, *wake_, std::chrono::nanoseconds(kQuietWaitNs))
                 : source.wait(*setup_.slices, *wake_)))
      return;
  }
}

// The guard makes this safe to call twice, as an explicit call followed by the destructor does.
void PacingLoop::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  setup_.video->wake_slot().unregister_if(wake_);
  setup_.video->clear_cursor_state();
  // Default figures replace the last published ones, so the receiver does not keep showing the
  // queue of a loop that has ended.
  if (setup_.output_queue) setup_.output_queue(OutputQueueFigures{});
  const std::uint64_t t = now();
  while (!records_.empty()) {
    // Frames still waiting for an exit time are committed with 0, so each accepted frame that was
    // completed gets its report.
    commit_record(records_.front(), 0, t);
    records_.pop_front();
  }
}

}  // namespace zv::host::service

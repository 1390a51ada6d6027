// The pacing loop's side of clipboard and file traffic: before the drain each turn tops up the
// pacer's bulk classes from the two shared states (taken with a try-lock for the whole
// drain), the drain writes the released chunks to the transfers' streams, and the feed of the
// scavenger lane sets the rate at which the pacer lets them go beside the video.
#include <algorithm>

#include "service/video/pacing_loop.hpp"
#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kBulkTarget = "zv_host::service::video";
namespace pc = transport::pacer;

}  // namespace

void PacingLoop::bulk_top_up(std::uint64_t now_ns) {
  p7_flight_above_cap_ = false;
  p7_outstanding_.reset();
  p6_busy_ = false;
  const bool lane = pacer_.bulk().has_value();
  const std::uint32_t scav_rate = scavenger_.rate_bps();
  const std::uint64_t chunk = bulk_chunk_bytes(scav_rate);
  bool has_data = false;

  if (setup_.files) {
    FileTransfer& f = *setup_.files;
    p7_lock_ = std::unique_lock(f.mu, std::try_to_lock);
    if (p7_lock_.owns_lock()) {
      p7_bytes_at_lock_ = f.bytes;
      p7_stopped_at_lock_ = f.stopped;
    }
    // A file job's stream the viewer stopped, or whose connection ended, takes nothing more;
    // its producer learns of it here even while the flight cap holds every write back.
    if (p7_lock_.owns_lock() && f.kind >= 0 && !f.stopped && f.writer && f.writer->broken()) {
      f.stopped = true;
      report_p7_window(nullptr);
    }
    if (p7_lock_.owns_lock() && f.kind != FileTransfer::kNone) {
      if (lane) f.backlog.chunk_size = chunk;
      const std::uint64_t flight = f.unconfirmed();
      const auto cap = bulk_flight_cap(static_cast<std::uint64_t>(link_.rtt().count()), scav_rate);
      p7_flight_above_cap_ = cap && flight > *cap;
      p7_flight_bytes_ = flight;
      p7_flight_cap_ = cap;
      p7_outstanding_ = flight;
      const std::uint8_t run = setup_.bulk_run->load(std::memory_order_relaxed);
      if ((f.kind == FileTransfer::kGenerator && run != kBulkRunning) || f.stopped)
        has_data = false;
      else
        has_data = f.kind == FileTransfer::kGenerator || !f.backlog.queue.empty();
      feed_files(now_ns);
    }
  }

  if (setup_.clipboard) {
    ClipboardSlot& s = *setup_.clipboard;
    p6_lock_ = std::unique_lock(s.mu, std::try_to_lock);
    if (!p6_lock_.owns_lock()) {
      p6_busy_ = true;
      stream_pending_ = true;
      return;
    }
    if (s.item) {
      if (lane) s.item->buffer.chunk_size = std::min(chunk, s.item->max_chunk);
      if (!s.item->failed)
        has_data = has_data || s.item->buffer.offset < s.item->buffer.bytes.size();
      feed_clipboard(now_ns);
      if (s.item && s.item->failed) settle_clipboard_item(s, false);
    }
  }
  stream_pending_ = has_data || pacer_.queued_class_bytes(pc::kClipboard) > 0 ||
                    pacer_.queued_class_bytes(pc::kFiles) > 0;
}

void PacingLoop::feed_files(std::uint64_t now_ns) {
  FileTransfer& f = *setup_.files;
  if (f.kind == FileTransfer::kGenerator &&
      setup_.bulk_run->load(std::memory_order_relaxed) != kBulkRunning)
    return;
  if (f.stopped || f.backlog.closed) return;
  if (pc::bulk_failure(f.backlog)) {
    // The producer gave up: the transfer's window ends here.
    f.backlog.closed = true;
    report_p7_window(nullptr);
    return;
  }
  if (p7_flight_above_cap_) return;
  pc::drain_pacer_backlog(f.backlog, pacer_, now_ns, buffer_full_last_);
  p7_queue_max_ = std::max(p7_queue_max_, pacer_.queued_class_bytes(pc::kFiles));
}

void PacingLoop::feed_clipboard(std::uint64_t now_ns) {
  ClipboardItem& item = *setup_.clipboard->item;
  {
    std::lock_guard lock(item.error->lock);
    if (item.error->failure) {
      item.failed = true;
      return;
    }
  }
  if (item.failed) return;
  item.in_pacer += pc::feed_bulk_buffer(item.buffer, pacer_, now_ns, buffer_full_last_);
}

bool PacingLoop::release_clipboard_chunk(pc::ReleasedPacket&& packet) {
  if (p6_busy_ || !setup_.clipboard) {
    // The producer holds the slot: the chunk goes first next turn, and so does what waits
    // behind it.
    if (!setup_.clipboard) return true;  // nobody to write it to
    pacer_.requeue(std::move(packet));
    return false;
  }
  ClipboardSlot& s = *setup_.clipboard;
  if (s.skip > 0) {
    --s.skip;
    return true;
  }
  if (!s.item) return true;
  ClipboardItem& item = *s.item;
  item.in_pacer = sat_sub(item.in_pacer, 1);
  item.written += packet.len;
  if (item.failed) {
    settle_clipboard_item(s, false);
    return true;
  }
  auto sent = item.writer ? item.writer->write(std::move(packet.payload))
                          : SendResult(std::unexpected(transport::TransportError::channel_closed(
                                transport::Channel::Clipboard)));
  if (!sent) {
    item.failed = true;
    settle_clipboard_item(s, false);
    return true;
  }
  if (item.written < item.buffer.bytes.size()) {
    feed_clipboard(now());
  } else {
    settle_clipboard_item(s, true);
  }
  return true;
}

bool PacingLoop::release_file_chunk(pc::ReleasedPacket&& packet) {
  if (!setup_.files) return true;
  if (!p7_lock_.owns_lock()) {
    pacer_.requeue(std::move(packet));
    return false;
  }
  FileTransfer& f = *setup_.files;
  if (f.kind == FileTransfer::kNone) {
    ++orphaned_;
    return true;
  }
  if (f.stopped) return true;
  const std::uint64_t len = packet.len;
  auto sent = f.writer ? f.writer->write(std::move(packet.payload))
                       : SendResult(std::unexpected(
                             transport::TransportError::channel_closed(transport::Channel::Files)));
  if (!sent) {
    f.stopped = true;
    report_p7_window(&sent.error());
    return true;
  }
  f.handed += len;
  f.packets += 1;
  f.bytes += len;
  f.counters->packets.fetch_add(1, std::memory_order_relaxed);
  f.counters->bytes.fetch_add(len, std::memory_order_relaxed);
  p7_total_bytes_ += len;
  if (f.kind == FileTransfer::kGenerator && setup_.bulk_max_bytes != 0 &&
      p7_total_bytes_ >= setup_.bulk_max_bytes) {
    std::uint8_t running = kBulkRunning;
    if (setup_.bulk_run->compare_exchange_strong(running, kBulkLimitReached))
      ZV_INFO(kBulkTarget, "bulk: предел bulk_max_bytes достигнут — bulk остановлен",
              app::log::field("total_bytes", p7_total_bytes_),
              app::log::field("max_bytes", setup_.bulk_max_bytes));
    notify_bulk_stopped();
    return true;
  }
  feed_files(now());
  return true;
}

void PacingLoop::report_p7_window(const transport::TransportError* error) {
  FileTransfer& f = *setup_.files;
  const auto cause = pc::bulk_failure(f.backlog);
  if (f.kind != FileTransfer::kGenerator) {
    ZV_DEBUG(kBulkTarget, "P7: стрим job'а файлов закрыт",
             app::log::text("cause", cause ? *cause : std::string("-")));
    return;
  }
  std::uint8_t running = kBulkRunning;
  if (setup_.bulk_run->compare_exchange_strong(running, kBulkWriteFailed))
    ZV_WARN(kBulkTarget,
            "bulk: запись в стрим 9/0xFFFF не удалась — bulk остановлен (клиент сбросил стрим "
            "или соединение закрыто)",
            app::log::display("error", error ? fmt::format("{}", *error) : std::string("-")),
            app::log::text("cause", cause ? *cause : std::string("-")),
            app::log::field("total_bytes", p7_total_bytes_));
  notify_bulk_stopped();
}

void PacingLoop::notify_bulk_stopped() {
  if (setup_.bulk_stop_notifier) {
    if (setup_.bulk_stopped) setup_.bulk_stopped->store(1, std::memory_order_relaxed);
    std::uint8_t armed = 1;
    setup_.bulk_stop_notifier->compare_exchange_strong(armed, 2);
  }
  // The bulk test's phase turns to after at once; its clock sees the stop at its next tick.
  if (setup_.bulk_test) {
    std::uint8_t bulk = kPhaseBulk;
    setup_.bulk_test->phase->compare_exchange_strong(bulk, kPhaseAfter);
  }
}

void PacingLoop::bulk_unlock() {
  if (p6_lock_.owns_lock()) p6_lock_.unlock();
  if (p7_lock_.owns_lock()) {
    FileTransfer& f = *setup_.files;
    // Only a file job has a producer waiting; the diagnostic generator has none.
    const bool moved =
        f.kind >= 0 && (f.bytes != p7_bytes_at_lock_ || f.stopped != p7_stopped_at_lock_);
    p7_lock_.unlock();
    if (moved) f.changed.notify_all();
  }
}

void PacingLoop::scavenger_turn(std::uint64_t now_ns) {
  ScavengerInputs in;
  in.estimate_bps = cc_.target_rate_bps();
  auto& state = cc_.state();
  in.path_epoch_changes = state.path_epoch_changes.load(std::memory_order_relaxed);
  if (const auto path = state.path.load()) in.on_relay = path->send() == 0;
  const auto rtt = link_.rtt().count();
  in.link_rtt_ns = rtt > 0 ? static_cast<std::uint64_t>(rtt) : 0;
  {
    std::lock_guard lock(state.snapshot_mu);
    in.snapshot = state.snapshot;
  }
  if (scavenger_.rtt_signal_due(now_ns)) in.rtt_signal = link_.rtt_signal();
  // The loop's clock counts from the process's first reading, the connection's from the
  // steady clock's own epoch.
  in.signal_now_ns = transport::scavenger::mono_ns(transport::CcClock::now());
  in.stream_pending = stream_pending_;
  in.bulk_queued =
      pacer_.queued_class_bytes(pc::kClipboard) > 0 || pacer_.queued_class_bytes(pc::kFiles) > 0;
  in.file_backlog_bytes = p7_outstanding_;
  in.p7_flight_above_cap = p7_flight_above_cap_;
  in.feedback_lost = feedback_lost_;
  in.headroom_trips = headroom_.trips;
  in.headroom_deferrals = headroom_.absorbed;
  in.headroom_trip_queue = headroom_.trip_reason == transport::scavenger::TripReason::Queue;
  in.headroom_boosted = headroom_.boosted.has_value();
  const std::size_t q_clip = pc::queue_of(pc::kClipboard), q_files = pc::queue_of(pc::kFiles);
  for (std::size_t q = 0; q < 8; ++q) {
    in.released_total += pacer_.released_bytes(q);
    if (q != q_clip && q != q_files) in.queued_media += pacer_.queued_bytes(q);
  }
  in.released_bulk = pacer_.released_bytes(q_clip) + pacer_.released_bytes(q_files);
  const ScavengerLane lane = scavenger_.step(now_ns, in);
  if (!setup_.files && !setup_.clipboard) return;  // no bulk traffic: the lane stays off
  pacer_.configure_bulk(lane.rate_bps, lane.floor_bps);
}

}  // namespace zv::host::service

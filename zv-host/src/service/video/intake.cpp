// Frame intake of the pacing loop: admission of a frame at its first slice, packetization of
// the slices of an admitted frame with Reed-Solomon parity, and the completion of a frame at
// its frame-end block.
#include <algorithm>
#include <limits>

#include "service/video/frame_metrics.hpp"
#include "service/video/pacing_loop.hpp"
#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kIntakeTarget = "zv_host::service::video";
namespace pc = transport::pacer;
namespace media = transport::media;
namespace fec = transport::fec;
// The products of times, sizes and bit rates below can exceed 64 bits. The `__extension__` keeps
// pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

}  // namespace

namespace admission {

// An unknown link limit gives the upper bound; a known one is kept between 1 and that bound, so
// the payload size is never 0.
std::size_t initial_payload_max(std::optional<std::size_t> link_max) noexcept {
  if (!link_max) return kHotpathPayloadMax;
  return std::clamp<std::size_t>(*link_max, 1, kHotpathPayloadMax);
}

// The bytes that the target rate carries during the allowance: 20'000 µs at 10'000'000 bit/s is
// 25'000 bytes. No allowance gives 0.
std::uint64_t burst_bytes(std::uint64_t key_allowance_us, std::uint32_t target_bps) noexcept {
  if (key_allowance_us == 0) return 0;
  const u128 ns = static_cast<u128>(key_allowance_us) * 1000;
  const u128 bytes = ns * target_bps / 8'000'000'000u;
  const std::uint64_t b = bytes > std::numeric_limits<std::uint64_t>::max()
                              ? std::numeric_limits<std::uint64_t>::max()
                              : static_cast<std::uint64_t>(bytes);
  // A running allowance counts as at least one byte, so 0 from this function means that there is
  // no allowance.
  return std::max<std::uint64_t>(1, b);
}

// The divisor 8000 turns bits into bytes and milliseconds into seconds: 20'000'000 bit/s over 30
// ms is 75'000 bytes. At low rates the floor holds: 1'000'000 bit/s over 20 ms would be 2500, so
// the cap is 3000.
std::uint64_t queue_cap(std::uint32_t pace_bps, std::uint32_t queue_ms) noexcept {
  return std::max<std::uint64_t>(3000, static_cast<std::uint64_t>(pace_bps) * queue_ms / 8000);
}

// Without a burst the limit is twice the cap. With one, the cap grows by the burst, but by no more
// than four caps or the present queue, whichever is larger. A cap of 75'000 gives 150'000 without
// a burst, and 275'000 with a burst of 200'000 on an empty queue. A burst at least as large as the
// queue puts the limit above the queue, so frames behind a big key frame still get in.
std::uint64_t hard_limit(std::uint64_t cap, std::uint64_t queued_video,
                         std::uint64_t burst) noexcept {
  const std::uint64_t four = cap > std::numeric_limits<std::uint64_t>::max() / 4
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : 4 * cap;
  const std::uint64_t grow = std::min(std::max(four, queued_video), burst);
  return std::max(cap > std::numeric_limits<std::uint64_t>::max() / 2
                      ? std::numeric_limits<std::uint64_t>::max()
                      : 2 * cap,
                  sat_add(cap, grow));
}

// The inverse of burst_bytes: how long the frame occupies the link at this rate. 250'000 bytes at
// 20'000'000 bit/s take 100'000 µs. A rate of 0 gives no allowance instead of a division by zero.
std::uint64_t key_allowance_us(std::uint64_t frame_bytes, std::uint32_t rate_bps) noexcept {
  if (rate_bps == 0) return 0;
  const u128 ns = static_cast<u128>(frame_bytes) * 8'000'000'000u / rate_bps;
  const u128 us = ns / 1000;
  return us > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(us);
}

// A moving average in which the new size weighs one eighth: 8000 followed by 16'000 gives 9000. A
// stored 0 means no history yet, so the first size is taken whole.
std::uint64_t smoothed_size(std::uint64_t smoothed, std::uint64_t size) noexcept {
  if (smoothed == 0) return size;
  const std::int64_t diff = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(smoothed);
  // The shift rounds towards minus infinity: a difference of +7 moves nothing, one of −1 still
  // moves the average down by 1.
  const std::int64_t next = static_cast<std::int64_t>(smoothed) + (diff >> 3);
  return next < 0 ? 0 : static_cast<std::uint64_t>(next);
}

}  // namespace admission

std::uint64_t PacingLoop::queued_video_bytes() const {
  return pacer_.capped_bytes();
}

// Time to drain the queue at the pace rate, without clipboard and file data. Audio still counts
// here, whereas publish_queue leaves it out as well.
std::uint64_t PacingLoop::queue_time_us() const {
  const std::uint32_t rate = pacer_.rate();
  if (rate == 0) return 0;
  const std::uint64_t bulk =
      pacer_.queued_class_bytes(pc::kClipboard) + pacer_.queued_class_bytes(pc::kFiles);
  return pc::bytes_to_ns(sat_sub(pacer_.total_queued(), bulk), rate) / 1000;
}

// Called once a frame's last slice has been dealt with, so the new size does not split a frame
// between two payload sizes.
void PacingLoop::apply_link_payload(std::string_view message) {
  if (auto m = link_.max_payload())
    media::set_payload_max(packetizer_, std::min(*m, kHotpathPayloadMax));
  if (media::apply_payload_max(packetizer_))
    ZV_DEBUG(kIntakeTarget, message, app::log::field("payload_max", packetizer_.payload_max));
}

// Takes one slice through admission, packetization and completion. Admission is decided only when
// a frame opens; the slices after the first follow that verdict.
void PacingLoop::take_slice(EncodedSlice&& slice, std::uint64_t now_ns) {
  if (!setup_.active->load(std::memory_order_relaxed)) {
    if (slice.block)
      ZV_TRACE(kIntakeTarget, "кадр до активации сессии выброшен",
               app::log::field("frame_id", slice.frame_id));
    return;
  }
  counters_.slice_bytes_in.add(slice.data.size());
  const std::uint32_t target = cc_.target_rate_bps();
  const std::uint64_t burst = admission::burst_bytes(key_allowance_us_, target);
  // Apart from state 2, a change of the frame id is the only sign of a new frame, so the slices of
  // one frame must arrive together.
  if (frame_.state == 2 || frame_.frame_id != slice.frame_id) open_frame(slice, burst);

  const bool key = slice.flags & slice_flag::kKey;
  if (slice.flags & slice_flag::kAux) {
    // State 1 records a key slice in the aux view; complete_frame uses it to tell an aux key frame
    // from a main one.
    if (key) frame_.state = 1;
  } else {
    frame_.main_key = frame_.main_key || key;
  }
  const bool packetized = frame_.accepted && packetize(slice, now_ns);
  // A refused frame is completed too, so that it leaves a record, although none of its slices were
  // cut.
  if (slice.block) complete_frame(slice, !frame_.accepted || packetized);
}

void PacingLoop::open_frame(const EncodedSlice& slice, std::uint64_t burst) {
  // The payload size only changes between frames.
  if (auto m = link_.max_payload())
    media::set_payload_max(packetizer_, std::min(*m, kHotpathPayloadMax));
  if (auto mtu = link_.current_mtu()) counters_.max_mtu.raise(*mtu);
  if (media::apply_payload_max(packetizer_))
    ZV_DEBUG(kIntakeTarget, "PMTU применён на границе кадра",
             app::log::field("payload_max", packetizer_.payload_max));

  bool accepted = false;
  bool main_key = false;
  if (slice.flags & slice_flag::kKey) {
    // A key frame makes everything older useless: clear it out and take the frame whatever
    // the queue holds.
    const std::uint64_t freed = pacer_.purge_frames_before(slice.frame_id);
    stats_.purged_bytes_total = sat_add(stats_.purged_bytes_total, freed);
    counters_.purged_stale_bytes.add(freed);
    if (freed > 0)
      ZV_DEBUG(kIntakeTarget, "ключевой кадр: очередь освобождена от старых кадров",
               app::log::field("frame_id", slice.frame_id), app::log::field("freed", freed),
               app::log::field("queue_us", queue_time_us()));
    accepted = true;
    main_key = true;
  } else {
    // The cap follows the pace rate, which may be raised above the estimate, while the burst was
    // worked out from the estimate itself.
    const std::uint64_t cap = admission::queue_cap(pacer_.rate(), setup_.queue_ms);
    const std::uint64_t queued = queued_video_bytes();
    const std::uint64_t hard = admission::hard_limit(cap, queued, burst);
    if (queued < hard)
      accepted = true;
    else
      refuse_frame(slice, cap, hard);
  }
  // Clears the byte and packet counts and the state left by the previous frame, and fixes the
  // verdict for the slices to come.
  frame_ = CurrentFrame{0, slice.frame_id, 0, 0, accepted, main_key};
}

// Later frames may refer to the one refused here, so besides counting it this asks the agent for a
// way to restart the reference chain.
void PacingLoop::refuse_frame(const EncodedSlice& slice, std::uint64_t cap, std::uint64_t hard) {
  counters_.frames_refused.add();
  counters_.refused_frames_summary.add();
  // A lost frame breaks an aux chain only while the aux view is being sent; aux_pause_turn passes
  // this count to the pause controller.
  if (setup_.media->avc444->load(std::memory_order_relaxed) &&
      counters_.aux_paused.load(std::memory_order_relaxed) == 0)
    counters_.aux_chain_losses.add();
  ZV_WARN(kIntakeTarget, "кадр не положен: очередь выше жёсткого предела (frames_refused)",
          app::log::field("frame_id", slice.frame_id),
          app::log::field("is_key", (slice.flags & slice_flag::kKey) != 0),
          app::log::field("queue_us", queue_time_us()),
          app::log::field("queued_bytes", pacer_.total_queued()), app::log::field("cap_bytes", cap),
          app::log::field("hard_bytes", hard),
          app::log::field("estimate_bps", cc_.target_rate_bps()),
          app::log::field("pace_rate_bps", pacer_.rate()));

  // Ask the encoder for a new entry point, under the window's mutex until the command is sent.
  auto& window = *setup_.idr;
  std::lock_guard lock(window.mu);
  const bool ltr = counters_.ltr_reporting.load(std::memory_order_relaxed) != 0;
  const RefusalAction action = decide_refusal(window.state, ltr, now());
  if (action.kind == RefusalAction::Kind::Deferred) {
    ZV_INFO(kIntakeTarget, "хост просит IDR сам — отложен до конца окна",
            app::log::field("frame_id", slice.frame_id));
    return;
  }
  proto::AgentCommand command = proto::agent_cmd::RequestIdr{};
  // This command names the lost frame, where the default one simply asks for a key frame.
  if (action.kind == RefusalAction::Kind::SendFrameRefused)
    command = proto::agent_cmd::FrameRefused{proto::FrameId{slice.frame_id}};
  ZV_WARN(kIntakeTarget, "хост просит новую точку входа: цепочка ссылок разорвана",
          app::log::field("frame_id", slice.frame_id),
          app::log::display("command", proto::to_string(command)));
  if (setup_.agent_commands) (void)setup_.agent_commands->try_send(std::move(command));
}

// Cuts one slice into packets, queues them, and adds parity after the last slice of a block.
// Returns false when the slice could not be cut.
bool PacingLoop::packetize(const EncodedSlice& slice, std::uint64_t now_ns) {
  const std::uint32_t stamp = link_.epoch_us();
  const bool key = slice.flags & slice_flag::kKey;
  const bool aux = slice.flags & slice_flag::kAux;
  const fec::SliceStart start{slice.slice_index, slice.frame_id,
                              aux ? fec::View::Aux : fec::View::Main, key,
                              (slice.flags & slice_flag::kProtect) != 0};
  // The plan must exist before the cut: it supplies the payload size and the parity block's base
  // sequence that go into the packets.
  const fec::SlicePlan plan = fec_.begin_slice(start, seq_, fec_allowed_, packetizer_.payload_max);

  media::Slice cut{slice.data.span(), slice.frame_id, slice.slice_index, key};
  cut.non_reference = slice.flags & slice_flag::kNonReference;
  cut.aux_view = aux;
  cut.pair_main = !aux && setup_.media->avc444->load(std::memory_order_relaxed) &&
                  !(slice.flags & slice_flag::kMainAlone);
  auto packets = media::packetize_slice(cut, slice.slice_count, setup_.display, seq_, stamp,
                                        plan.payload_max, plan.fec_base_seq);
  if (!packets) {
    ZV_WARN(kIntakeTarget, "слайс не нарезан", app::log::display("error", packets.error()));
    counters_.send_errors.add();
    // Parity over a block that lacks this slice's packets would be useless, so the block is given
    // up.
    if (plan.in_block) fec_.abandon_block();
    return false;
  }
  for (auto& p : *packets) {
    // The parity encoder has to read the packet before its buffer is moved into the pacer below;
    // the length is taken early for the same reason.
    if (plan.in_block) fec::fec_add_packet(fec_, p);
    const std::uint64_t len = p.size();
    // Forced, because the frame was admitted as a whole at its first slice and must not lose
    // packets halfway.
    pacer_.push_forced(pc::kVideo, pc::PacedPacket{0, SharedBytes(std::move(p)), len}, now_ns);
    frame_.bytes = sat_add(frame_.bytes, len);
    if (frame_.packets != std::numeric_limits<std::uint32_t>::max()) ++frame_.packets;
  }
  // The block closes with the last slice index: of four slices, index 3.
  if (plan.in_block && slice.slice_index + 1 == slice.slice_count) {
    const auto parity = fec::encode_fec_block(fec_, seq_, packetizer_.payload_max, stamp);
    // Moves past the numbers taken by the parity packets, so the next slice does not reuse them.
    seq_ += static_cast<std::uint32_t>(parity.size());
    fec_r_last_ = static_cast<std::uint16_t>(std::min<std::size_t>(parity.size(), 0xFFFF));
    for (const auto& pp : parity) {
      const auto bytes = pp.bytes();
      pacer_.push_forced(
          pc::kVideo,
          pc::PacedPacket{0, SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
                          bytes.size()},
          now_ns);
      frame_.bytes = sat_add(frame_.bytes, bytes.size());
      if (frame_.packets != std::numeric_limits<std::uint32_t>::max()) ++frame_.packets;
    }
    const auto& fs = fec_.stats();
    // Set rather than added, since the encoder's statistics are already running totals.
    counters_.fec_blocks.set(fs.blocks);
    counters_.fec_parity_packets.set(fs.parity);
    counters_.fec_parity_bytes.set(fs.parity_bytes);
  }
  counters_.max_queue_us.raise(queue_time_us());
  counters_.max_queue_ahead_us.raise(pacer_.stats().max_queue_ahead_us_total);
  return true;
}

void PacingLoop::complete_frame(const EncodedSlice& slice, bool packetized) {
  if (!packetized) return;  // the frame's last slice could not be cut: no completion
  const FrameBlock& block = *slice.block;
  const std::uint64_t t = now();
  if (frame_.accepted) {
    counters_.max_frame_bytes.raise(frame_.bytes);
    if (frame_.main_key) {
      counters_.main_key_frames.add();
      std::uint32_t collapsed = 0;
      {
        // The intake and the refusal path share the window through this mutex. Only a key frame in
        // the main view restarts it; an aux key frame leaves it alone.
        std::lock_guard lock(setup_.idr->mu);
        collapsed = restart_idr_window(setup_.idr->state, t);
      }
      ZV_INFO(kIntakeTarget, "IDR отправлен клиенту", app::log::field("frame_id", slice.frame_id),
              app::log::field("bytes", frame_.bytes),
              app::log::field("queue_ms", queue_time_us() / 1000),
              app::log::field("collapsed", collapsed));
    } else if (frame_.state == 1) {
      counters_.aux_key_frames.add();
      ZV_INFO(kIntakeTarget, "IDR aux отправлен клиенту (main — P)",
              app::log::field("frame_id", slice.frame_id), app::log::field("bytes", frame_.bytes),
              app::log::field("queue_ms", queue_time_us() / 1000));
    }
  }
  FrameRecord record{slice.frame_id,  block, t, frame_.accepted ? frame_.packets : 0,
                     frame_.accepted, false};

  const std::uint32_t rate = cc_.target_rate_bps();
  // A key frame sets the allowance that admits the frames behind it until publish_queue sees the
  // queue back under its cap. At 20'000'000 bit/s a key of 500'000 bytes gives 200'000 µs, which
  // burst_bytes turns back into 500'000. Other frames feed the average instead, so keys do not
  // distort it.
  if (block.is_key())
    key_allowance_us_ = admission::key_allowance_us(block.bytes_total, rate);
  else
    smoothed_frame_bytes_ = admission::smoothed_size(smoothed_frame_bytes_, block.bytes_total);

  if (frame_.accepted) counters_.frames_sent.add();
  apply_link_payload("PMTU обновлён");

  // A frame that recovers from a long-term reference is told to the viewer at once, so that
  // it can acknowledge the reference before the frame has left.
  if (frame_.accepted && setup_.reporting && (block.flags & frame_flag::kLtrUse) &&
      counters_.ltr_reporting.load(std::memory_order_relaxed) != 0) {
    send_frame_meta(*setup_.reporting, setup_, record, 0);
    // Has to be set before the record is stored, or the final commit would send the FrameMeta a
    // second time.
    record.frame_meta_sent = true;
  }

  if (frame_.accepted) {
    // At most 64 records wait for their exit time. When a further one comes, the oldest is
    // committed with exit time 0.
    if (records_.size() >= 64) {
      commit_record(records_.front(), 0, t);
      records_.pop_front();
    }
    records_.push_back(record);
  } else {
    // A refused frame has no packets to wait for, so its record is committed at once.
    commit_record(record, 0, t);
  }
}

// `sent_ns` 0 means that no departure is known. The built-in reports run before the optional
// callback.
void PacingLoop::commit_record(const FrameRecord& record, std::uint64_t sent_ns,
                               std::uint64_t now_ns) {
  ++stats_.frames_committed;
  if (setup_.reporting) record_frame_metrics(*setup_.reporting, setup_, record, sent_ns, now_ns);
  if (setup_.frame_records) setup_.frame_records(record, sent_ns, now_ns);
}

}  // namespace zv::host::service

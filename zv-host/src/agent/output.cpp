/*
 * Runs one captured frame through the encoder stage and hands its slices to the pacing channel,
 * keeping the frame counters in step. handle_encoded_output drives it: the stage fills a slice
 * list, from which a timing and flag block and the channel slices are built, and these are then
 * queued together or dropped. Its result tells the caller whether the frame number is spent, so an
 * outcome must match what the encoder consumed, not what was sent. Errors are sorted into those
 * that cost one frame and those that end the loop.
 */
#include "agent/output.hpp"

#include <algorithm>
#include <bit>

#include "agent/commands.hpp"
#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"

namespace zv::host::agent {

namespace {

constexpr std::string_view kOutputTarget = "zv_host::agent";
using app::log::field;
namespace slice_flag = ipc::slice_flag;
namespace frame_flag = ipc::frame_flag;

// Clamps instead of wrapping: 300 becomes 255, where a bare cast would give 44 and look like a
// valid low index.
std::uint8_t held_u8(std::size_t v) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(v, 255));
}

// The slot bits are set for slot 1 only, so a mark or use flag without its slot bit means any
// other slot, normally 0. The referenced frame id is written only together with kLtrUse; without
// that flag the field keeps its default.
void apply_ltr_result(ipc::FrameBlock& b, const LtrEncodeResult& ltr) {
  if (ltr.marked) {
    b.flags |= frame_flag::kLtrMark;
    if (ltr.marked_slot == 1) b.flags |= frame_flag::kLtrMarkSlot;
  }
  if (ltr.use_ref != 0) {
    b.flags |= frame_flag::kLtrUse;
    if (ltr.ref_slot == 1) b.flags |= frame_flag::kLtrUseSlot;
    b.ltr_use_frame_id = ltr.ref_frame;
  }
}

}  // namespace

std::string_view name_of(FrameOutcome o) noexcept {
  switch (o) {
    case FrameOutcome::Encoded:
      return "Encoded";
    case FrameOutcome::NumberNotIssued:
      return "NumberNotIssued";
    case FrameOutcome::Lost:
      return "Lost";
  }
  return "?";
}

ipc::FrameBlock build_frame_block(const FrameCapture& capture, const EncodeResult& result,
                                  const SliceList& slices, const LtrEncodeResult& ltr) {
  const auto report = slices.report();
  ipc::FrameBlock b;
  b.t_capture = capture.capture_ns;
  // A repeat has no ingest of its own, so both stamps take the capture value.
  b.t_ingest = capture.repeated ? capture.capture_ns : capture.ingest_ns;
  b.t_csc_done = result.submit_ns;
  b.t_enc_submit = result.encode_start_ns;
  b.t_enc_slice_done_last = report.produced_ns.value_or(0);
  // Zero stands for a missing slice stamp here, so the stage's completion time takes its place.
  if (b.t_enc_slice_done_last == 0) b.t_enc_slice_done_last = result.completed_ns;
  b.bytes_total = report.bytes;
  // The field has 16 bits: 70000 rectangles are stored as 65535 rather than wrapping to 4464. A
  // repeat reports 0 because no new screen content went into it.
  b.dirty_rect_cnt =
      capture.repeated
          ? 0
          : static_cast<std::uint16_t>(std::min<std::uint32_t>(capture.dirty_rects, 65535));
  b.slice_count = report.slices;
  b.flags = frame_flag::kPresent;
  // A repeat carries both kCoalesced and kRepeated, so a reader that tests only the first still
  // sees it.
  if (capture.coalesced || capture.repeated) b.flags |= frame_flag::kCoalesced;
  if (capture.repeated) b.flags |= frame_flag::kRepeated;
  if (report.keyframe) b.flags |= frame_flag::kKey;
  apply_ltr_result(b, ltr);
  return b;
}

std::vector<ipc::EncodedSlice> frame_slices(std::uint32_t frame_id, const SliceList& slices,
                                            std::uint8_t fallback_count,
                                            const ipc::FrameBlock& block,
                                            const LtrEncodeResult& ltr) {
  const auto& list = slices.slices();
  std::size_t aux_total = 0;
  for (const auto& s : list) aux_total += s.aux;
  const std::size_t main_total = list.size() - aux_total;
  // A count of 0 to 255 fits the byte as it is; from 256 on the cast would wrap to 0 and up, so
  // the caller's count is used.
  auto count_of = [&](std::size_t n) {
    return n >= 256 ? fallback_count : static_cast<std::uint8_t>(n);
  };
  std::vector<ipc::EncodedSlice> out;
  out.reserve(list.size());
  std::size_t main_index = 0, aux_index = 0;
  for (const auto& s : list) {
    ipc::EncodedSlice e;
    e.frame_id = frame_id;
    e.stamp_ns = s.produced_ns;
    // Main and aux slices are numbered separately, in list order. A list of main, aux, main gives
    // 0 of 2, 0 of 1 and 1 of 2.
    e.slice_index = held_u8(s.aux ? aux_index++ : main_index++);
    e.slice_count = count_of(s.aux ? aux_total : main_total);
    if (s.keyframe) e.flags |= slice_flag::kKey;
    if (s.non_reference) e.flags |= slice_flag::kNonReference;
    if (s.aux) e.flags |= slice_flag::kAux;
    if (s.aux_paused) e.flags |= slice_flag::kMainAlone;
    if (ltr.use_ref != 0) e.flags |= slice_flag::kProtect;
    e.data = s.data;
    out.push_back(std::move(e));
  }
  // The block goes on the last slice in list order, whether main or aux. An empty list gives an
  // empty result, and the block is then carried nowhere.
  if (!out.empty()) out.back().block = block;
  return out;
}

// Room is checked for the whole frame before the first send, since a slice already sent is not
// taken back here. With capacity 8, 6 queued and 3 slices, 2 places are free, so nothing is sent
// and the result is true. An empty vector returns false.
bool enqueue_frame_slices(SliceChannel& channel, std::vector<ipc::EncodedSlice> slices,
                          std::uint32_t frame_id) {
  const std::size_t queued = channel.size();
  // The comparison comes first because the sizes are unsigned: subtracting a larger queue length
  // would wrap to a huge free count.
  const std::size_t free = queued >= channel.capacity() ? 0 : channel.capacity() - queued;
  if (free < slices.size()) {
    ZV_TRACE(kOutputTarget, "кадр не отправлен целиком: в очереди пейсинга нет места",
             field("frame_id", frame_id), field("slices", slices.size()), field("queued", queued),
             field("cap", channel.capacity()));
    return true;
  }
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const auto r = channel.try_send(std::move(slices[i]));
    if (r.status == runtime::SendStatus::sent) continue;
    // A send can still fail after the check. Slices sent before it stay in the channel, and the
    // frame is reported as not queued. A status other than full ends the loop without this trace.
    if (r.status == runtime::SendStatus::full)
      ZV_TRACE(kOutputTarget, "очередь пейсинга переполнена — остаток кадра не отправлен",
               field("frame_id", frame_id), field("slice", i));
    return true;
  }
  return false;
}

FrameBytes frame_bytes(const SliceList& slices, bool idr) {
  FrameBytes b;
  bool aux_idr = false;
  for (const auto& s : slices.slices()) {
    const std::uint32_t len = sat_u32(s.data.size());
    if (s.aux) {
      b.aux = sat_add(b.aux, len);
      aux_idr = aux_idr || s.keyframe;
    } else {
      b.main = sat_add(b.main, len);
    }
  }
  // Main and aux count as key bytes independently. With 1000 main and 400 aux bytes, an IDR whose
  // aux slices are not key gives 1000, a key aux slice alone gives 400, and both give 1400.
  b.key = sat_add(idr ? b.main : 0u, aux_idr ? b.aux : 0u);
  return b;
}

void count_queued_frame(AgentEncodeStats& stats, std::uint32_t bytes, std::uint32_t key_bytes,
                        bool idr, std::uint64_t now_ns) {
  add(stats.bytes_queued, bytes);
  add(stats.frames_queued, 1);
  // Capped so that the key bytes added for a frame do not exceed its total. They can grow while
  // idr_frames_queued stands still, when only the aux picture is a key one.
  add(stats.idr_bytes_queued, std::min(bytes, key_bytes));
  if (idr) add(stats.idr_frames_queued, 1);
  stats.last_queued_ns.store(now_ns, std::memory_order_relaxed);
}

void log_idr_encoded(std::uint32_t frame_id, const EncodeResult& result, bool is_duplicate) {
  if (!result.keyframe()) return;
  ZV_INFO(kOutputTarget, "IDR закодирован", field("frame_id", frame_id),
          field("bytes", result.bytes), field("slices", unsigned{result.slices}),
          field("keepalive", is_duplicate));
}

void recover_after_drop(EncoderStage& stage, std::uint32_t frame_id) {
  // A stage without LTR leaves here, so it gets no aux IDR request either.
  if (stage.ltr_supported() == 0) return;
  const auto v = stage.ltr_on_loss(frame_id);
  ZV_DEBUG(kOutputTarget, "LTR: кадр не положен в очередь пейсинга — самовосстановление",
           field("frame_id", frame_id), app::log::display("action", verdict_text(v)));
  request_aux_idr_after_loss(stage, frame_id, kTriggerDropped);
}

void report_empty_output(EncoderStage& stage, AgentEncodeStats& stats, std::uint32_t frame_id,
                         bool keepalive) {
  add(stats.frames_lost_empty, 1);
  const std::uint64_t n = stats.frames_lost_empty.load(std::memory_order_relaxed);
  // Thins out the warning: it is logged when the total is a power of two (1, 2, 4, 8), while the
  // counter takes in the losses between.
  if (std::has_single_bit(n))
    ZV_WARN(
        kOutputTarget,
        "пустой выход стадии без объявленного пропуска — номер кадра израсходован, кадр потерян",
        field("frame_id", frame_id), field("backend", stage.backend_name()),
        field("keepalive", keepalive), field("total", n));
  recover_after_drop(stage, frame_id);
}

// The severity chosen here reaches only the log; the return value decides whether the loop goes
// on. An encoder error is skipped only when it calls itself Recoverable, while the capture errors
// listed below are skipped by kind.
bool classify_encode_error(const StageError& e, EventSender& events) {
  using K = StageError::Kind;
  using C = capture::CaptureError::Kind;
  bool skip = false;
  proto::Severity severity = proto::Severity::SessionFatal;
  switch (e.kind) {
    case K::Capture:
      switch (e.capture.kind) {
        case C::AccessLost:
        case C::SecureDesktop:
        case C::DeviceLost:
        case C::Os:
        case C::StreamStopped:
        case C::DisplayGone:
          skip = true;
          break;
        default:
          severity = proto::Severity::SessionFatal;
      }
      break;
    case K::Encoder:
      skip = e.severity == proto::Severity::Recoverable;
      severity = e.severity;
      break;
    case K::BadFrame:
    case K::StaleSlot:
      skip = true;
      break;
    case K::Unavailable:
    case K::NoEncoder:
      severity = proto::Severity::ProcessFatal;
      break;
  }
  const std::string text = e.message();
  if (skip) {
    ZV_WARN(kOutputTarget, "кадр пропущен", field("error", text));
    return true;
  }
  ZV_ERROR(kOutputTarget, "медиа-конвейер остановлен", field("error", text),
           field("severity", proto::severity_name(severity)));
  events.send(ipc::agent_event::CaptureLost{text});
  return false;
}

std::expected<FrameOutcome, std::string> handle_encoded_output(
    EncoderStage& stage, const capture::FrameEvent& frame, std::uint32_t frame_id,
    std::uint64_t started_at_ns, bool latency_excluded, OutputContext& ctx) {
  SliceList list;
  FrameOutcome outcome = FrameOutcome::Encoded;
  std::optional<StageError> error;
  bool duplicate = false;
  bool not_issued_stale = false;
  std::uint64_t repeat_at = 0;
  EncodeResult result;

  auto r = stage.encode(frame, frame_id, false, list);
  if (!r && r.error().kind == StageError::Kind::StaleSlot) {
    const std::string reason = r.error().message();
    // The failed attempt may have left slices in the list; they must not be mixed with those of
    // the repeat.
    list.clear();
    repeat_at = ctx.now_ns();
    auto again = stage.encode_again(frame_id, list);
    if (!again) {
      error = std::move(again.error());
    } else if (again->nothing_encoded()) {
      ZV_DEBUG(kOutputTarget,
               "слот пула переиспользован, прошлого входа нет — номер кадра не выдан",
               field("capture_frame", frame.sequence), field("reason", reason));
      // Nothing was encoded under this number, so the caller must use it again for the next frame.
      outcome = FrameOutcome::NumberNotIssued;
      not_issued_stale = true;
    } else {
      ZV_DEBUG(kOutputTarget,
               "слот пула переиспользован — кадр закодирован дубликатом прошлого входа",
               field("capture_frame", frame.sequence), field("frame_id", frame_id),
               field("reason", reason));
      duplicate = true;
      result = *again;
    }
  } else if (!r) {
    error = std::move(r.error());
  } else {
    result = *r;
  }

  bool empty_duplicate = false;
  if (!error && outcome == FrameOutcome::Encoded) {
    if (list.empty()) {
      empty_duplicate = duplicate;
      // An empty list has two meanings. A skip the stage declared leaves the number free for
      // reuse; an undeclared one spends the number and counts the frame as lost.
      if (stage.skip_declared()) {
        add(ctx.stats.skipped_bp, 1);
        outcome = FrameOutcome::NumberNotIssued;
      } else {
        report_empty_output(stage, ctx.stats, frame_id, false);
        outcome = FrameOutcome::Lost;
      }
    } else {
      log_idr_encoded(frame_id, result, duplicate);
      // The outcome stays Encoded although nothing is sent: the encoder has already used the
      // number, so the caller must advance.
      if (!ctx.streaming.load(std::memory_order_relaxed)) {
        ZV_DEBUG(kOutputTarget, "кадр не отправлен: сессия закрылась во время энкода",
                 field("frame_id", frame_id));
      } else {
        const LtrEncodeResult ltr = stage.frame_ltr_record();
        // A repeat is stamped with the time it was started, because the picture it carries is not
        // the one captured in this event.
        const FrameCapture cap{.capture_ns = duplicate ? repeat_at : frame.capture_ns,
                               .ingest_ns = duplicate ? repeat_at : started_at_ns,
                               .dirty_rects = static_cast<std::uint32_t>(frame.dirty.size()),
                               .repeated = duplicate};
        const ipc::FrameBlock block = build_frame_block(cap, result, list, ltr);
        publish_ltr_stats(ctx.stats, stage.ltr_stats());
        const FrameBytes sizes = frame_bytes(list, result.keyframe());
        auto slices = frame_slices(frame_id, list, result.slices, block, ltr);
        // A dropped frame also keeps the outcome Encoded. The encoder has moved past a picture the
        // receiver will not get whole, hence the recovery step.
        if (enqueue_frame_slices(ctx.slices, std::move(slices), frame_id)) {
          stage.count_backpressure_skip();
          recover_after_drop(stage, frame_id);
          add(ctx.stats.skipped_bp, 1);
        } else {
          count_queued_frame(ctx.stats, result.bytes, sizes.key, result.keyframe(), ctx.now_ns());
        }
      }
    }
  }

  // Timing is recorded before the error check, so failed and unnumbered frames count towards the
  // window and the stall check too.
  const std::uint64_t now = ctx.now_ns();
  const std::uint64_t duration = elapsed_ns(now, started_at_ns);
  bump(ctx.window.frames);
  ctx.window.add_encode(duration);
  ctx.window.add_stage(stage.stage_timings());
  if (!error)
    if (auto lag = stage.aux_lag()) ctx.window.add_lag(*lag);
  check_encode_stall(ctx.window, ctx.stall, duration, frame_id, false, stage.stage_timings(), now);
  raise_to(ctx.stats.encode_max_us, duration / 1000);
  add(ctx.stats.encode_total_us, duration / 1000);
  // The flag leaves the frame out of this maximum only; its encode time above is still counted.
  if (!latency_excluded)
    raise_to(ctx.stats.capture_to_encoded_max_us, elapsed_ns(now, frame.capture_ns) / 1000);

  if (error) {
    // A skipped error spends the number: the caller gets Lost and goes on. Neither error path
    // reaches the counters below.
    if (classify_encode_error(*error, ctx.events)) return FrameOutcome::Lost;
    return std::unexpected(error->message());
  }
  // Counts reused pool slots that ended in a repeat with output or in no number at all. A repeat
  // that came out empty has been counted above as a skip or a loss.
  if ((outcome == FrameOutcome::Encoded && duplicate && !empty_duplicate) || not_issued_stale) {
    add(ctx.stats.pool_misses, 1);
    bump(ctx.window.pool_misses);
  }
  if (outcome == FrameOutcome::Encoded) add(ctx.stats.frames_issued, 1);
  return outcome;
}

}  // namespace zv::host::agent

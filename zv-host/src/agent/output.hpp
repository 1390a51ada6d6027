#pragma once
// Encoded output and its hand-off: one frame through the stage, the frame record on its last
// slice, and every slice of the frame into the slice channel in one piece or not at all.
//
//   auto outcome = handle_encoded_output(stage, frame, frame_id, started_at, false, ctx);
//   if (!outcome) return *outcome.error();        // the encode thread ends with this text
//   if (*outcome != FrameOutcome::NumberNotIssued) ++frame_id;
//
// A frame whose pool slot the capture reused before the encoder read it is encoded as a
// repeat of the previous input (or not numbered when there is none); a frame that does not
// fit into the slice channel whole is dropped and counted as skipped for back-pressure.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agent/agent_stats.hpp"
#include "agent/events.hpp"
#include "agent/stage.hpp"
#include "agent/window.hpp"
#include "ipc/msg.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::agent {

using SliceChannel = runtime::Channel<ipc::EncodedSlice>;

// The frame number was used and the frame encoded (fresh or as a repeat; whether
// back-pressure then dropped it does not matter), must not advance, or was used and lost.
enum class FrameOutcome : std::uint8_t { Encoded, NumberNotIssued, Lost };
std::string_view name_of(FrameOutcome o) noexcept;

struct OutputContext {
  SliceChannel& slices;
  EventSender& events;
  AgentEncodeStats& stats;
  const std::atomic<bool>& streaming;
  EncodeWindow& window;
  StallLimiter& stall;
  std::function<std::uint64_t()> now_ns;
};

// What the frame record says of the captured frame.
struct FrameCapture {
  std::uint64_t capture_ns = 0;  // when it was captured (restamped for a held start frame)
  std::uint64_t ingest_ns = 0;   // when the encode loop took it
  std::uint32_t dirty_rects = 0;
  bool coalesced = false;
  bool repeated = false;  // the previous input encoded again under this number
};

// The per-frame block carried by the frame's last slice.
ipc::FrameBlock build_frame_block(const FrameCapture& capture, const EncodeResult& result,
                                  const SliceList& slices, const LtrEncodeResult& ltr);

// The frame's slices as they go through the channel: their index and count within their own
// picture (main or aux; a count of 256 or more becomes `fallback_count`), their flags, and the
// block on the last one only.
std::vector<ipc::EncodedSlice> frame_slices(std::uint32_t frame_id, const SliceList& slices,
                                            std::uint8_t fallback_count,
                                            const ipc::FrameBlock& block,
                                            const LtrEncodeResult& ltr);

// Whole frame or nothing; true when the frame was not (or not completely) queued.
bool enqueue_frame_slices(SliceChannel& channel, std::vector<ipc::EncodedSlice> slices,
                          std::uint32_t frame_id);

// Encodes one captured frame and hands it on: the outcome, or the text that ends the loop.
std::expected<FrameOutcome, std::string> handle_encoded_output(
    EncoderStage& stage, const capture::FrameEvent& frame, std::uint32_t frame_id,
    std::uint64_t started_at_ns, bool latency_excluded, OutputContext& ctx);

// Key-frame sizes of a frame for the queued-byte counters.
struct FrameBytes {
  std::uint32_t main = 0;
  std::uint32_t aux = 0;
  std::uint32_t key = 0;  // main when the frame is an IDR, plus aux when an aux slice is one
};
FrameBytes frame_bytes(const SliceList& slices, bool idr);

// The counters of a frame that went into the channel whole.
void count_queued_frame(AgentEncodeStats& stats, std::uint32_t frame_bytes, std::uint32_t key_bytes,
                        bool idr, std::uint64_t now_ns);

// "IDR закодирован" for a key frame.
void log_idr_encoded(std::uint32_t frame_id, const EncodeResult& result, bool is_duplicate);
// An empty output the stage did not declare: the frame number is spent and the frame lost.
void report_empty_output(EncoderStage& stage, AgentEncodeStats& stats, std::uint32_t frame_id,
                         bool keepalive);
// A frame the channel had no room for: an LTR stage plans its own recovery.
void recover_after_drop(EncoderStage& stage, std::uint32_t frame_id);
// True when the error only skips the frame; false when the media pipeline must stop (the
// service is told with a CaptureLost event first).
bool classify_encode_error(const StageError& error, EventSender& events);

}  // namespace zv::host::agent

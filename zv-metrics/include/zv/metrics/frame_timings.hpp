#pragma once
#include <cstdint>

namespace zv::metrics {

// One video frame's timings. All times are nanoseconds on the host's monotonic clock
// (viewer times brought onto it by the producer); 0 means "not recorded".
struct FrameTimings {
  std::uint32_t frame_id = 0;
  std::uint8_t display_id = 0;
  // Bits 0x10 and 0x20 both mark a frame that was not sent; the rest are the producer's.
  std::uint8_t flags = 0;
  std::uint8_t slice_count = 0;
  std::uint32_t bytes_total = 0;
  // Long-term-reference slot the frame was marked into; 255 = none.
  std::uint8_t ltr_mark = 255;
  // Bit mask of the long-term-reference slots the frame referenced.
  std::uint8_t ltr_use = 0;
  std::uint64_t t_capture = 0;
  std::uint64_t t_ingest = 0;
  std::uint64_t t_csc_done = 0;
  std::uint64_t t_enc_submit = 0;
  std::uint64_t t_enc_slice_done_last = 0;
  std::uint64_t t_packetize_last = 0;
  std::uint64_t t_pacer_exit_last = 0;
  std::uint64_t t_first_arrival = 0;
  std::uint64_t t_frame_complete = 0;
  std::uint64_t t_dec_submit = 0;
  std::uint64_t t_dec_done = 0;
  std::uint64_t t_present_queued = 0;
  std::uint64_t t_vblank = 0;
};

inline constexpr std::uint8_t kFlagNotSent = 0x10;
inline constexpr std::uint8_t kFlagNoPacerExit = 0x20;

// The (start, end) field pairs of the eight frame stages, in stage order.
struct StagePair {
  std::uint64_t FrameTimings::*start;
  std::uint64_t FrameTimings::*end;
};
inline constexpr StagePair kFrameStagePairs[8] = {
    {&FrameTimings::t_capture, &FrameTimings::t_ingest},
    {&FrameTimings::t_enc_submit, &FrameTimings::t_enc_slice_done_last},
    {&FrameTimings::t_packetize_last, &FrameTimings::t_pacer_exit_last},
    {&FrameTimings::t_pacer_exit_last, &FrameTimings::t_frame_complete},
    {&FrameTimings::t_first_arrival, &FrameTimings::t_frame_complete},
    {&FrameTimings::t_dec_submit, &FrameTimings::t_dec_done},
    {&FrameTimings::t_dec_done, &FrameTimings::t_present_queued},
    {&FrameTimings::t_present_queued, &FrameTimings::t_vblank},
};

}  // namespace zv::metrics

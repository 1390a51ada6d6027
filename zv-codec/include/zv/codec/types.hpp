#pragma once
// What every encoder back end shares with the others and with the encoder stage that drives
// it: the creation configuration, one encode request, the record in which encoded slices leave
// the back end, and the stage timings.
//
// Contract: the stage creates a back end with an `EncoderConfig`, then encodes one frame per
// call with an `EncodeRequest` and a `SliceSink`. During the call the back end hands every
// slice of that frame to the sink, in bitstream order, then returns. A frame is exactly the run
// of slices with one `frame_id` that one call delivered.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zv/base/shared_bytes.hpp"
#include "zv/capture/frame.hpp"
#include "zv/codec/chroma_mode.hpp"
#include "zv/proto/records/agent.hpp"

namespace zv::codec {

using capture::PixelFormat;
using capture::TextureBacking;
using proto::VideoCodec;

// Display and debug text of a codec: "H264", "Hevc", "Av1", "Passthrough".
std::string_view codec_name(VideoCodec c) noexcept;

// Quality/speed preset; configuration words "p4", "p5", "p6".
enum class EncoderPreset : std::uint8_t { P4 = 0, P5 = 1, P6 = 2 };
// Whether a back end delivers a frame's slices after the whole frame or as each is ready.
enum class SliceOutput : std::uint8_t { Frame = 0, Slice = 1 };
std::string_view name_of(EncoderPreset p) noexcept;
std::string_view name_of(SliceOutput s) noexcept;

// A duration of whole seconds and nanoseconds.
struct Period {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  // From the configuration's milliseconds.
  static Period from_ms(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  bool operator==(const Period&) const = default;
};

struct EncoderConfig {
  std::optional<Period> intra_refresh;   // intra-refresh period
  std::optional<std::uint8_t> const_qp;  // constant QP instead of VBR
  float vbv_frames = 1.35f;              // VBV buffer in frames of the target bitrate
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;  // 0 is refused
  std::uint32_t bitrate_bps = 0;
  bool zero_reorder = true;  // no B-frames; false is refused
  ChromaMode chroma = ChromaMode::Yuv420;
  EncoderPreset preset = EncoderPreset::P5;
  VideoCodec codec = VideoCodec::H264;
  std::uint8_t slices = 1;     // slices per picture; 0 is refused
  std::uint8_t ltr_slots = 0;  // long-term reference frames asked for
};

// The captured frame an encode call reads: where its pixels are, their format and its number.
struct FrameView {
  const TextureBacking* backing = nullptr;
  PixelFormat format = PixelFormat::Bgra8;
  std::uint32_t frame_id = 0;
};

struct EncodeRequest {
  FrameView frame;
  bool force_idr = false;
  bool ltr_mark = false;
  std::uint8_t ltr_mark_slot = 0;
  bool ltr_use = false;
  std::uint8_t ltr_use_slot = 0;
};

struct CodedSlice {
  // Annex-B bytes with start codes; parameter sets and SEI before the slice are at its front.
  SharedBytes data;
  std::uint64_t produced_ns = 0;  // process monotonic clock, when the back end had the bytes
  std::uint32_t frame_id = 0;
  std::uint8_t slice_index = 0;  // 0-based within the frame, saturating at 255
  bool keyframe = false;         // part of an IDR/IRAP picture
  bool non_reference = false;
  bool aux = false;
  bool aux_paused = false;
};

// Receives each slice of the frame being encoded, on the calling thread, before the encode
// call returns.
using SliceSink = std::function<void(CodedSlice)>;

// Slice index of the n-th slice (0-based) of a frame: 255 from the 256th on.
constexpr std::uint8_t slice_index_of(std::size_t n) noexcept {
  return n < 255 ? static_cast<std::uint8_t>(n) : std::uint8_t{255};
}

// Stage timings of the last encoded frame, each at the back end's own resolution.
struct EncodeTimings {
  std::uint64_t device_wait = 0;
  std::uint64_t csc = 0;
  std::uint64_t map = 0;
  std::uint64_t encode = 0;
  std::uint64_t event_wait = 0;
  std::uint64_t bitstream = 0;
  bool operator==(const EncodeTimings&) const = default;
};

// Description of a graphics adapter. On this platform the frame device is not tied to an
// adapter; the record serves the hardware back ends' logs and errors.
struct AdapterDesc {
  std::string name;
  std::optional<std::string> driver;
  std::optional<std::uint32_t> dxgi_index;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t luid_low = 0;
  std::int32_t luid_high = 0;
};

// "AMD", "NVIDIA", "Intel" or "неизвестный вендор".
std::string_view vendor_name(std::uint32_t vendor_id) noexcept;
// «name» vvvv:dddd, драйвер D, номер узла рендера 0xH:0xLLLLLLLL, #i в таблице адаптеров
// (absent values as "?").
std::string fmt_adapter_desc(const AdapterDesc& a);

}  // namespace zv::codec

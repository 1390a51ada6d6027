// Log text forms of codec profiles.

#include <fmt/format.h>

#include "zv/proto/messages.hpp"

namespace zv::proto {

// Formats codec profiles for the log, building the text from the inside out: the enum overloads
// name the codec and chroma, the profile overload places them among the numeric limits, and the
// span overload joins profiles into a bracketed list. An enum value without a case is printed as
// its number, so an unfamiliar value still shows up in the log.
std::string to_string(CodecKind kind) {
  switch (kind) {
    case CodecKind::Unspecified:
      return "Unspecified";
    case CodecKind::H264:
      return "H264";
    case CodecKind::Hevc:
      return "Hevc";
    case CodecKind::Av1:
      return "Av1";
    case CodecKind::TileDwt:
      return "TileDwt";
  }
  return fmt::format("{}", static_cast<std::int32_t>(kind));
}

// Unnamed values fall through to the number here too, instead of being folded into Unspecified.
std::string to_string(ChromaFormat format) {
  switch (format) {
    case ChromaFormat::Unspecified:
      return "Unspecified";
    case ChromaFormat::Yuv420:
      return "Yuv420";
    case ChromaFormat::Yuv444:
      return "Yuv444";
    case ChromaFormat::Avc444Packed:
      return "Avc444Packed";
  }
  return fmt::format("{}", static_cast<std::int32_t>(format));
}

// Arguments are matched to the placeholders by position. Swapping two of the same type still
// compiles but puts values under the wrong labels, so change the format string and the arguments
// together.
std::string to_string(const CodecProfile& p) {
  return fmt::format(
      "CodecProfile {{ codec: {}, chroma: {}, profile_idc: {}, level_idc: {}, bit_depth: {}, "
      "max_width: {}, "
      "max_height: {}, max_fps: {}, max_slices: {}, ltr_slots: {}, intra_refresh: {}, hardware: "
      "{}, qp_map: {} }}",
      to_string(p.codec), to_string(p.chroma), p.profile_idc, p.level_idc, p.bit_depth, p.max_width,
      p.max_height, p.max_fps, p.max_slices, p.ltr_slots, p.intra_refresh, p.hardware, p.qp_map);
}

// An empty span gives [], and two profiles give [CodecProfile { ... }, CodecProfile { ... }].
std::string to_string(std::span<const CodecProfile> profiles) {
  std::string s = "[";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // The separator goes before every element but the first, which leaves no trailing comma.
    if (i != 0) s += ", ";
    s += to_string(profiles[i]);
  }
  s += "]";
  return s;
}

}  // namespace zv::proto

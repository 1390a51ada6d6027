#pragma once
// Choices of the agent's encode path: how the encoder stages hand out output, how the
// encode loop recovers from a loss, and the plain text of the pointer clip rectangle.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::host::agent {

// Granularity in which the AMF encoder stage hands out output.
enum class AmfOutput : std::uint8_t { Frame = 0, Slice = 1 };
inline constexpr std::array<std::string_view, 2> kAmfOutputNames{"Frame", "Slice"};
constexpr std::string_view name_of(AmfOutput v) noexcept {
  return proto::enum_name(v, kAmfOutputNames);
}

// How the NVENC encoder stage collects slices.
enum class NvencSliceMode : std::uint8_t { AsyncPerFrame = 0, SubFramePolling = 1 };
inline constexpr std::array<std::string_view, 2> kNvencSliceModeNames{"AsyncPerFrame",
                                                                      "SubFramePolling"};
constexpr std::string_view name_of(NvencSliceMode v) noexcept {
  return proto::enum_name(v, kNvencSliceModeNames);
}

inline proto::diag::Value to_diag(AmfOutput v) {
  return proto::diag::unit(name_of(v));
}
inline proto::diag::Value to_diag(NvencSliceMode v) {
  return proto::diag::unit(name_of(v));
}

// How the encode loop recovers from a reported loss: from a long-term reference (after
// `silent_us` without further loss reports), or with a key frame.
struct RecoveryChoice {
  enum class Kind : std::uint8_t { Ltr = 0, Idr = 1 };
  Kind kind = Kind::Idr;
  std::uint32_t silent_us = 0;  // Ltr

  static RecoveryChoice ltr(std::uint32_t silent_us) { return {Kind::Ltr, silent_us}; }
  static RecoveryChoice idr() { return {Kind::Idr, 0}; }
  bool operator==(const RecoveryChoice&) const = default;
};
proto::diag::Value to_diag(const RecoveryChoice& r);

// The pointer clip rectangle of the pointer modes, in its plain text form
// "left,top-right,bottom": -1920,0-0,1080.
struct ClipRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const ClipRect&) const = default;
};
std::string to_text(const ClipRect& r);

}  // namespace zv::host::agent

/*
 * Gives rotations and capture events fixed names; a rotation outside the enumerators yields a
 * question mark.
 */
#include "zv/capture/events.hpp"

namespace zv::capture {

std::string_view name_of(Rotation r) noexcept {
  switch (r) {
    case Rotation::None:
      return "None";
    case Rotation::Cw90:
      return "Cw90";
    case Rotation::Cw180:
      return "Cw180";
    case Rotation::Cw270:
      return "Cw270";
  }
  return "?";
}

std::string_view CaptureEvent::name() const noexcept {
  // Indexed by the active alternative of v, so the order must match the variant's.
  static constexpr std::string_view kNames[] = {"Frame", "PointerPosition", "PointerShape",
                                                "Idle",  "OutputChanged",   "Lost"};
  return kNames[v.index()];
}

}  // namespace zv::capture

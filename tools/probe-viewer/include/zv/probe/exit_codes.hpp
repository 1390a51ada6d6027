#pragma once
// The probe viewer's exit statuses. Header-only, so that the test support that runs the
// viewer as a child can read them without linking the viewer (and its decoder) itself.

namespace zv::probe {

enum class ProbeExit : int {
  Ok = 0,
  Failure = 1,
  Usage = 2,
  Unreachable = 3,
  PinRefused = 4,
  NoPin = 5,
  Busy = 6,
  Replaced = 7,
  ClosedByHost = 8,
  RelayNotBound = 9,
};

}  // namespace zv::probe

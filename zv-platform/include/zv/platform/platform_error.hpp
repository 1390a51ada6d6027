#pragma once
// A failed process-level platform call, classified by what the caller must do: try again
// later, close the session, or restart the process.
#include <cstdint>
#include <string>

namespace zv::platform {

struct PlatformError {
  // The same three classes, in the same order, as the encoder stage's failure severity.
  enum class Kind : std::uint8_t { Recoverable, SessionFatal, ProcessFatal };
  Kind kind = Kind::Recoverable;
  std::string detail;

  // The 1 ms timer period was refused: the caller logs it and keeps the system's tick.
  static PlatformError timer_period_refused(unsigned period_ms, unsigned code);

  std::string message() const;
  // Diagnostic form for log fields: Recoverable("..."), or spread over lines when expanded.
  std::string debug(bool alternate = false) const;
};

}  // namespace zv::platform

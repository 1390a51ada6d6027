#pragma once
// The error of every mode of zv-host, and the report the program's entry writes for it.
#include <string>
#include <string_view>
#include <vector>

namespace zv::host {

struct HostError {
  enum class Kind { App, Transport, Media, SessionClosed, Identity, Pin, Io, Ipc, Service };
  Kind kind = Kind::App;
  // The error's own one-line text.
  std::string text;
  // Texts of the lower-level errors it wraps, outermost first.
  std::vector<std::string> causes;

  // App carrying a configuration value error: "поле конфигурации {field}: {reason}".
  static HostError config_value(std::string_view field, std::string_view reason);
  static HostError pin(std::string_view text);
  static HostError io(std::string_view error_text);
  // A mode this build does not contain yet: never reported as success.
  static HostError not_built(std::string_view what);
};

// "Error: zv-host", an empty line, "Caused by:" and the error (and its causes, numbered).
std::string error_report(std::string_view context, const HostError& e);

}  // namespace zv::host

#pragma once
// The error of every mode of zv-host, what a mode ends with, and the report the program's
// entry writes for an error.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "mode/service_error.hpp"
#include "zv/app/config.hpp"
#include "zv/identity/error.hpp"
#include "zv/proto/diag.hpp"
#include "zv/proto/error_code.hpp"
#include "zv/proto/severity.hpp"

namespace zv::host {

// The interactive run found the in-process agent link's channel set already taken: a fault
// of the program itself, not of the PIN configuration.
inline constexpr std::string_view kAgentChannelsTaken = "каналы агента уже забраны";

struct HostError {
  enum class Kind : std::uint8_t {
    App,
    Transport,
    Media,
    SessionClosed,
    Identity,
    Pin,
    Io,
    Ipc,
    Service,
    Internal
  };
  Kind kind = Kind::App;
  // The error's own one-line text.
  std::string text;
  // The payload in its diagnostic form (inside the variant's parentheses).
  proto::diag::Value payload = proto::diag::none();
  // Texts of the lower-level errors it wraps, outermost first.
  std::vector<std::string> causes;
  // App, Transport, Media, Ipc: the severity of the error inside, when it was known.
  std::optional<proto::Severity> severity;

  // App carrying a configuration value error: "поле конфигурации {field}: {reason}".
  static HostError config_value(std::string_view field, std::string_view reason);
  // Any payload error that offers message() and debug().
  template <typename E>
  static HostError wrap(Kind kind, const E& e, std::vector<std::string> causes = {}) {
    return HostError{kind, e.message(), proto::diag::Value::raw(e.debug()), std::move(causes)};
  }
  // App: configuration, logging or metrics failure, with the I/O, parse or export error
  // behind it as its cause.
  static HostError app(const app::AppError& e);
  static HostError session_closed(proto::ErrorCode code, std::string_view reason);
  static HostError pin(std::string_view text);
  // Identity: the device key or a secret file could not be read or written.
  static HostError identity(const identity::AuthError& e);
  // Internal: "внутренняя ошибка: {text}", a broken assumption of the program.
  static HostError internal(std::string_view text);
  static HostError io(std::error_code ec);
  static HostError service(const ServiceCtlError& e);

  std::string message() const { return text; }
  std::string debug(bool alternate = false) const;
};

std::string_view host_error_kind_name(HostError::Kind k);

// Success, an error for the report, or an exit code the mode chose itself.
struct ExitCode {
  int code;
};
using HostOutcome = std::variant<std::monostate, HostError, ExitCode>;

// "Error: zv-host", an empty line, "Caused by:" and the error (and its causes, numbered).
std::string error_report(std::string_view context, const HostError& e);

}  // namespace zv::host

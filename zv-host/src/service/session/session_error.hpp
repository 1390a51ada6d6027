#pragma once
// How one viewer session ended: by itself (an outcome) or through a failure (an error of one
// of the host's error families, with the close code or the inner error it carries).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "ipc/errors.hpp"
#include "zv/app/config.hpp"
#include "zv/identity/error.hpp"
#include "zv/proto/severity.hpp"
#include "zv/transport/error.hpp"

namespace zv::host::service {

// How a session ended when it ended by itself.
enum class SessionOutcome : std::uint8_t { SessionClosed = 0, ConnectionLost = 1, Stopped = 2 };

// Why a session failed. The kinds are numbered by their tag: 0 to 6 are the configuration,
// logging and metrics failures (App, tagged by the configuration error's own kind), 7 and up
// one each.
struct SessionError {
  enum class Kind : std::uint8_t {
    App = 0,
    Transport = 7,
    Media = 8,
    SessionClosed = 9,
    Identity = 10,
    Pin = 11,
    Io = 12,
    Ipc = 13,
    Service = 14,
  };
  Kind kind = Kind::SessionClosed;
  std::optional<transport::TransportError> transport;  // Transport
  std::uint32_t code = 0;                              // SessionClosed
  // SessionClosed: the close reason; Io, Pin, Media and Service: the text of the failure.
  std::string reason;
  std::optional<app::AppError> app;         // App
  std::optional<identity::AuthError> auth;  // Identity
  std::optional<ipc::IpcError> ipc;         // Ipc
  std::optional<std::error_code> io;        // Io, when an operating-system error is behind it
  // Media: the encode path's own grade of its failure (a missing or unusable encoder, or a
  // failure its encoder calls process-fatal, is ProcessFatal).
  proto::Severity media_grade = proto::Severity::SessionFatal;

  static SessionError from_app(app::AppError e);
  static SessionError from_transport(transport::TransportError e);
  static SessionError media(std::string text, proto::Severity grade);
  static SessionError closed(std::uint32_t code, std::string reason);
  static SessionError identity(identity::AuthError e);
  static SessionError pin(std::string text);
  static SessionError io_failure(std::string text, std::optional<std::error_code> ec = {});
  static SessionError from_ipc(ipc::IpcError e);
  static SessionError service(std::string text);

  // The tag: App's configuration kinds 0 to 4, then the kind's own number.
  std::uint8_t tag() const;
  // "сессия закрыта: 37 (На хосте не задан PIN)", "конфигурация PIN: …", "ввод-вывод: …",
  // or the inner error's own text.
  std::string display() const;
};

// How grave the failure is for the accept loop (the grade logged as "severity"; 2 ends
// serving): App of every kind but Metrics, Identity, Pin, Io and Service always; Transport by
// its accept grade; Media by the encode path's grade; Ipc when a system call failed
// (Win32); a closed session 1.
proto::Severity session_error_grade(const SessionError& e);

using SessionResult = std::expected<SessionOutcome, SessionError>;

}  // namespace zv::host::service

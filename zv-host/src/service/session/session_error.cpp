#include "service/session/session_error.hpp"

#include <fmt/format.h>

namespace zv::host::service {

SessionError SessionError::from_app(app::AppError e) {
  SessionError s{Kind::App};
  s.app = std::move(e);
  return s;
}

SessionError SessionError::from_transport(transport::TransportError e) {
  SessionError s{Kind::Transport};
  s.transport = std::move(e);
  return s;
}

SessionError SessionError::media(std::string text, proto::Severity grade) {
  SessionError s{Kind::Media};
  s.reason = std::move(text);
  s.media_grade = grade;
  return s;
}

SessionError SessionError::closed(std::uint32_t code, std::string reason) {
  SessionError s{Kind::SessionClosed};
  s.code = code;
  s.reason = std::move(reason);
  return s;
}

SessionError SessionError::identity(identity::AuthError e) {
  SessionError s{Kind::Identity};
  s.auth = std::move(e);
  return s;
}

SessionError SessionError::pin(std::string text) {
  SessionError s{Kind::Pin};
  s.reason = std::move(text);
  return s;
}

SessionError SessionError::io_failure(std::string text, std::optional<std::error_code> ec) {
  SessionError s{Kind::Io};
  s.reason = std::move(text);
  s.io = ec;
  return s;
}

SessionError SessionError::from_ipc(ipc::IpcError e) {
  SessionError s{Kind::Ipc};
  s.ipc = std::move(e);
  return s;
}

SessionError SessionError::service(std::string text) {
  SessionError s{Kind::Service};
  s.reason = std::move(text);
  return s;
}

std::uint8_t SessionError::tag() const {
  if (kind == Kind::App && app) return static_cast<std::uint8_t>(app->error.index());
  return static_cast<std::uint8_t>(kind);
}

std::string SessionError::display() const {
  switch (kind) {
    case Kind::App:
      return app ? app->display() : std::string("ошибка конфигурации");
    case Kind::Transport:
      return transport ? transport->message() : std::string("ошибка транспорта");
    case Kind::Media:
    case Kind::Service:
      return reason;
    case Kind::SessionClosed:
      return fmt::format("сессия закрыта: {} ({})", code, reason);
    case Kind::Identity:
      return auth ? identity::fmt_auth_error(*auth) : std::string("ошибка ключа устройства");
    case Kind::Pin:
      return fmt::format("конфигурация PIN: {}", reason);
    case Kind::Io:
      return fmt::format("ввод-вывод: {}", reason);
    case Kind::Ipc:
      return ipc ? ipc->message() : std::string("ошибка канала агента");
  }
  return {};
}

proto::Severity session_error_grade(const SessionError& e) {
  using S = proto::Severity;
  switch (e.kind) {
    case SessionError::Kind::App:
      return e.app && std::holds_alternative<app::AppError::Metrics>(e.app->error)
                 ? S::Recoverable
                 : S::ProcessFatal;
    case SessionError::Kind::Transport:
      return e.transport ? transport::accept_error_kind(*e.transport) : S::SessionFatal;
    case SessionError::Kind::Media:
      return e.media_grade;
    case SessionError::Kind::SessionClosed:
      return S::SessionFatal;
    case SessionError::Kind::Identity:
    case SessionError::Kind::Pin:
    case SessionError::Kind::Io:
    case SessionError::Kind::Service:
      return S::ProcessFatal;
    case SessionError::Kind::Ipc:
      return e.ipc && e.ipc->kind == ipc::IpcError::Kind::Win32 ? S::ProcessFatal : S::SessionFatal;
  }
  return S::ProcessFatal;
}

}  // namespace zv::host::service

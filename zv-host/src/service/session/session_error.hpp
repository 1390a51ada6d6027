#pragma once
// How one viewer session ended: by itself (an outcome) or through a failure (an error with
// the close code or the transport's error).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zv/proto/severity.hpp"
#include "zv/transport/error.hpp"

namespace zv::host::service {

// How a session ended when it ended by itself.
enum class SessionOutcome : std::uint8_t { SessionClosed = 0, ConnectionLost = 1, Stopped = 2 };

// Why a session failed.
struct SessionError {
  enum class Kind : std::uint8_t { Transport = 7, SessionClosed = 9, Io = 12 };
  Kind kind = Kind::SessionClosed;
  std::optional<transport::TransportError> transport;  // Transport
  std::uint32_t code = 0;                              // SessionClosed
  std::string reason;                                  // SessionClosed; Io: the text

  // "сессия закрыта: 37 (На хосте не задан PIN)", the transport's text, "ввод-вывод: …".
  std::string display() const;
};

// How grave the failure is for the accept loop (the grade logged as "severity"; 2 ends
// serving): a transport error by its accept grade, a closed session 1, an I/O failure 2.
proto::Severity session_error_grade(const SessionError& e);

using SessionResult = std::expected<SessionOutcome, SessionError>;

}  // namespace zv::host::service

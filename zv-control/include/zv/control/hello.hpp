#pragma once
// The check of a control connection's opening Hello. The connection keeps one byte of
// state: 0 waiting for Hello, 1 Hello accepted, 2 while the check runs and after any
// refusal (nothing is accepted any more).
#include <cstdint>
#include <optional>

#include "zv/control/reply.hpp"
#include "zv/control/request.hpp"

namespace zv::control {

inline constexpr std::uint8_t kHelloWaiting = 0;
inline constexpr std::uint8_t kHelloAccepted = 1;
inline constexpr std::uint8_t kHelloClosed = 2;

// What `HelloAck` echoes of the connection.
struct HelloConnectionInfo {
  AccessLevel level = AccessLevel::T0;
  std::uint32_t caller_session = 0;
  std::optional<std::uint32_t> console_session;
};

struct HelloOutcome {
  enum class Kind : std::uint8_t {
    Proceed,        // handle the request normally
    Ack,            // answer `reply` (a HelloAck)
    ErrorAndClose,  // send `reply` (an Error), then close
    Close,          // close without a reply
  };
  Kind kind = Kind::Close;
  std::optional<Reply> reply;
};

HelloOutcome handle_hello(std::uint8_t& state, const Request& request,
                          const HelloConnectionInfo& info);

}  // namespace zv::control

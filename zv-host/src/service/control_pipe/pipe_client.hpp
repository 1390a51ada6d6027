#pragma once
// Who is at the other end of a control-pipe connection, and what it may do there.
//
// The kernel's word decides: the peer's credentials and /proc (zv/platform/peer_process.hpp).
// The SID text is "S-1-22-1-<uid>"; an administrator is uid 0. Integrity: System for root
// outside a user session, High for root inside one, Medium for every other user, Low for a
// process that gave up privileges (NoNewPrivs) or runs in another user namespace. A process
// is interactive when the session table places it in a session.
#include <cstdint>
#include <optional>
#include <string>

#include "zv/control/access_level.hpp"
#include "zv/platform/sessions.hpp"

namespace zv::host::service {

inline constexpr std::uint32_t kIntegrityLow = 0x1000;
inline constexpr std::uint32_t kIntegrityMedium = 0x2000;
inline constexpr std::uint32_t kIntegrityHigh = 0x3000;
inline constexpr std::uint32_t kIntegritySystem = 0x4000;
// The kernel always identifies a local peer; no anonymous connection exists here.
inline constexpr std::uint32_t kImpersonationIdentify = 1;

struct PipeClientIdentity {
  std::string sid;
  std::uint32_t impersonation_level = kImpersonationIdentify;
  std::uint32_t integrity_rid = kIntegrityMedium;
  std::uint32_t session_id = 0;
  bool is_admin = false;
  bool is_interactive = false;
  std::uint32_t pid = 0;
  bool operator==(const PipeClientIdentity&) const = default;
};

// "S-1-22-1-<uid>".
std::string sid_of_uid(std::uint32_t uid);

// The identity of the peer of the connected socket `fd`, or none in any doubt (the process
// is gone, its id was reused, /proc disagrees with the socket). Logs nothing.
std::optional<PipeClientIdentity> identify_pipe_client(int fd,
                                                       const platform::SessionTable& sessions);

// The level of the caller, or none when it is refused: anonymous, below Medium, or neither
// an administrator at High or above nor interactive.
std::optional<zv::control::AccessLevel> assign_access_level(
    const PipeClientIdentity& id, std::optional<std::uint32_t> served_session);

}  // namespace zv::host::service

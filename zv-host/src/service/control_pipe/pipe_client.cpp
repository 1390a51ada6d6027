#include "service/control_pipe/pipe_client.hpp"

#include "zv/platform/peer_process.hpp"

namespace zv::host::service {

std::string sid_of_uid(std::uint32_t uid) {
  return "S-1-22-1-" + std::to_string(uid);
}

std::optional<PipeClientIdentity> identify_pipe_client(int fd,
                                                       const platform::SessionTable& sessions) {
  auto peer = platform::identify_peer_process(fd);
  if (!peer) return std::nullopt;
  auto session = sessions.session_of_process(peer->pid);
  if (!session) return std::nullopt;
  PipeClientIdentity id;
  id.pid = peer->pid;
  id.sid = sid_of_uid(peer->uid);
  id.session_id = *session;
  id.is_interactive = *session != 0;
  id.is_admin = peer->uid == 0;
  if (peer->no_new_privs || peer->other_user_namespace)
    id.integrity_rid = kIntegrityLow;
  else if (peer->uid == 0)
    id.integrity_rid = id.is_interactive ? kIntegrityHigh : kIntegritySystem;
  else
    id.integrity_rid = kIntegrityMedium;
  return id;
}

std::optional<zv::control::AccessLevel> assign_access_level(
    const PipeClientIdentity& id, std::optional<std::uint32_t> served_session) {
  using zv::control::AccessLevel;
  if (id.impersonation_level == 0 || id.integrity_rid < kIntegrityMedium) return std::nullopt;
  if (id.integrity_rid >= kIntegrityHigh && id.is_admin) return AccessLevel::T2;
  if (!id.is_interactive) return std::nullopt;
  if (served_session && *served_session == id.session_id) return AccessLevel::T1;
  return AccessLevel::T0;
}

}  // namespace zv::host::service

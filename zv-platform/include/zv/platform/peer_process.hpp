#pragma once
// What the kernel tells of the process at the other end of a connected local pipe, beyond its
// credentials: whether it gave up gaining privileges (NoNewPrivs) and whether it runs in
// another user namespace than this process. The /proc reads are made so that a process id
// that was reused meanwhile is noticed: through a pidfd of the peer when the kernel hands one
// out (SO_PEERPIDFD), which must still be alive after the reads, otherwise by the process's
// start time before and after them; and the effective user in /proc must be the one the
// socket was connected with. Any doubt is an error, never a guess.
#include <cstdint>
#include <expected>
#include <system_error>

namespace zv::platform {

struct PeerProcess {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool no_new_privs = false;
  bool other_user_namespace = false;
  bool operator==(const PeerProcess&) const = default;
};

// The peer of the connected socket `fd`. ESRCH when the process ended (or its id no longer
// names it), EPERM when /proc shows another user than the socket's credentials.
std::expected<PeerProcess, std::error_code> identify_peer_process(int fd);

}  // namespace zv::platform

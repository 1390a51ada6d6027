#include "zv/platform/peer_process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "zv/platform/local_pipe.hpp"
#include "zv/platform/unique_fd.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace zv::platform {
namespace {

std::error_code peer_errc(int e) {
  return {e, std::system_category()};
}

struct PeerStatusLines {
  std::optional<std::uint32_t> effective_uid;
  bool no_new_privs = false;
};

std::optional<PeerStatusLines> peer_status(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  PeerStatusLines out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::uint64_t real = 0, effective = 0;
      if (fields >> real >> effective) out.effective_uid = static_cast<std::uint32_t>(effective);
    } else if (line.rfind("NoNewPrivs:", 0) == 0) {
      std::istringstream fields(line.substr(11));
      int v = 0;
      fields >> v;
      out.no_new_privs = v != 0;
    }
  }
  if (!out.effective_uid) return std::nullopt;
  return out;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot.
std::optional<std::uint64_t> peer_start_time(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string f;
  // Field 3 (state) is the first after the name; field 22 is the 20th from there.
  for (int i = 3; i < 22; ++i)
    if (!(fields >> f)) return std::nullopt;
  std::uint64_t t = 0;
  if (!(fields >> t)) return std::nullopt;
  return t;
}

std::optional<std::uint64_t> peer_user_namespace(const std::string& proc_dir) {
  struct stat st {};
  if (::stat((proc_dir + "/ns/user").c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// A pidfd reports readable once its process has ended.
bool peer_pidfd_alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r == 0;
  }
}

}  // namespace

std::expected<PeerProcess, std::error_code> identify_peer_process(int fd) {
  auto creds = peer_credentials(fd);
  if (!creds) return std::unexpected(creds.error());
  // A peer in a process namespace this one cannot see has no id here.
  if (creds->pid == 0) return std::unexpected(peer_errc(ESRCH));

  UniqueFd pidfd;
  {
    int raw = -1;
    socklen_t len = sizeof raw;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0 && raw >= 0)
      pidfd = UniqueFd(raw);
    // Only a kernel without the option falls back to start times; a peer that is gone is gone.
    else if (errno != ENOPROTOOPT && errno != EINVAL && errno != EOPNOTSUPP)
      return std::unexpected(peer_errc(ESRCH));
  }
  std::optional<std::uint64_t> started;
  if (!pidfd) {
    started = peer_start_time(creds->pid);
    if (!started) return std::unexpected(peer_errc(ESRCH));
  } else if (!peer_pidfd_alive(pidfd.get())) {
    return std::unexpected(peer_errc(ESRCH));
  }

  const std::string dir = "/proc/" + std::to_string(creds->pid);
  const auto status = peer_status(creds->pid);
  const auto theirs = peer_user_namespace(dir);
  const auto ours = peer_user_namespace("/proc/self");
  if (!status || !theirs || !ours) return std::unexpected(peer_errc(ESRCH));

  // The reads above were of the peer only if it is still the same process now.
  if (pidfd) {
    if (!peer_pidfd_alive(pidfd.get())) return std::unexpected(peer_errc(ESRCH));
  } else if (peer_start_time(creds->pid) != started) {
    return std::unexpected(peer_errc(ESRCH));
  }
  if (*status->effective_uid != creds->uid) return std::unexpected(peer_errc(EPERM));

  return PeerProcess{creds->pid, creds->uid, creds->gid, status->no_new_privs, *theirs != *ours};
}

}  // namespace zv::platform

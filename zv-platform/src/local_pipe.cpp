#include "zv/platform/local_pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zv::platform {
namespace {

std::error_code local_pipe_errc(int e) {
  return {e, std::system_category()};
}

std::unexpected<PipeError> fail(std::string_view call, int e) {
  return std::unexpected(PipeError{call, local_pipe_errc(e)});
}

std::expected<sockaddr_un, std::error_code> address_of(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // A name is never empty (that would be the abstract namespace) and must fit with its 0.
  if (p.empty() || p.size() >= sizeof a.sun_path)
    return std::unexpected(local_pipe_errc(ENAMETOOLONG));
  std::memcpy(a.sun_path, p.data(), p.size());
  return a;
}

// Creates the run folder when missing; an existing entry must be a real folder.
std::expected<void, PipeError> ensure_folder(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const mode_t mode = ::geteuid() == 0 ? 0755 : 0700;
  if (::mkdir(dir.c_str(), mode) == 0) {
    (void)::chmod(dir.c_str(), mode);  // whatever the umask made of it
    return {};
  }
  if (errno == ENOENT) {
    if (auto parent = ensure_folder(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return ensure_folder(dir);
    return fail("mkdir", errno);
  }
  if (errno != EEXIST) return fail("mkdir", errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("lstat", errno);
  if (!S_ISDIR(st.st_mode)) return fail("mkdir", ENOTDIR);
  return {};
}

}  // namespace

namespace {

struct RunDirChoice {
  std::filesystem::path dir = "/run/zv";
  std::optional<std::string> refused;  // why a ZV_RUN_DIR that is set was not taken
};

RunDirChoice choose_run_dir() {
  const char* given = std::getenv("ZV_RUN_DIR");
  if (!given || !*given) return {};
  if (*given != '/') return {.refused = "не абсолютный путь"};
  // Every component, the folder included, is looked at without following it.
  const std::filesystem::path dir = std::filesystem::path(given).lexically_normal();
  std::filesystem::path walked = "/";
  for (const auto& part : dir.relative_path()) {
    if (part.empty()) continue;
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0)
      return {.refused = walked.string() + ": " + std::strerror(errno)};
    if (S_ISLNK(st.st_mode)) return {.refused = walked.string() + ": символическая ссылка"};
    if (!S_ISDIR(st.st_mode)) return {.refused = walked.string() + ": не каталог"};
  }
  struct stat st {};
  if (::lstat(walked.c_str(), &st) != 0)
    return {.refused = walked.string() + ": " + std::strerror(errno)};
  if (st.st_uid != ::geteuid()) return {.refused = "каталог принадлежит другому пользователю"};
  if ((st.st_mode & 022) != 0) return {.refused = "каталог доступен на запись группе или всем"};
  return {.dir = walked};
}

}  // namespace

std::filesystem::path service_run_dir() {
  return choose_run_dir().dir;
}

std::optional<std::string> refused_run_dir_reason() {
  return choose_run_dir().refused;
}

std::optional<std::filesystem::path> user_run_dir() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (!x || !*x) return std::nullopt;
  return std::filesystem::path(x) / "zv";
}

std::expected<UniqueFd, PipeError> create_pipe_listener(const std::filesystem::path& path,
                                                        const PipeAccess& access, int backlog) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(PipeError{"bind", addr.error()});
  if (auto dir = ensure_folder(path.parent_path()); !dir) return std::unexpected(dir.error());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("bind", EEXIST);
    // A server that still answers keeps its name; a socket nobody listens on is left over.
    if (auto probe = connect_pipe(path); probe) return fail("bind", EADDRINUSE);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("unlink", errno);
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail("bind", errno);
  // Until it listens nobody can connect, whatever mode the umask gave the name.
  auto undo = [&](std::string_view call, int e) {
    ::unlink(path.c_str());
    return fail(call, e);
  };
  if (::chmod(path.c_str(), access.everyone ? 0666 : 0600) != 0) return undo("chmod", errno);
  if (access.user && *access.user != ::geteuid()) {
    if (::lchown(path.c_str(), static_cast<uid_t>(*access.user), static_cast<gid_t>(-1)) != 0)
      return undo("chown", errno);
  }
  if (::listen(fd.get(), backlog) != 0) return undo("listen", errno);
  return fd;
}

std::expected<UniqueFd, std::error_code> connect_pipe(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(local_pipe_errc(errno));
  // A Unix stream connect completes at once or fails at once (EAGAIN: the backlog is full).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(local_pipe_errc(errno));
  return fd;
}

std::expected<PeerCredentials, std::error_code> peer_credentials(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0)
    return std::unexpected(local_pipe_errc(errno));
  return PeerCredentials{static_cast<std::uint32_t>(c.pid), static_cast<std::uint32_t>(c.uid),
                         static_cast<std::uint32_t>(c.gid)};
}

std::expected<ImageId, std::error_code> program_image(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::unexpected(local_pipe_errc(errno));
  return ImageId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<ImageId, std::error_code> process_image(std::uint32_t pid) {
  return program_image("/proc/" + std::to_string(pid) + "/exe");
}

std::expected<std::filesystem::path, std::error_code> process_image_path(std::uint32_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::unexpected(ec);
  return p;
}

std::optional<std::uint32_t> parent_process() {
  const pid_t p = ::getppid();
  if (p <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(p);
}

}  // namespace zv::platform

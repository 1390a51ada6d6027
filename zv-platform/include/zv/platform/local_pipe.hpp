#pragma once
// Local pipes between the processes of the host: Unix stream sockets with a name in the file
// system, under the run folder ("/run/zv" for the service, "$XDG_RUNTIME_DIR/zv" for a user),
// never in the abstract namespace. The layer creates, connects and identifies them; reading
// and writing are the run time's (the descriptors go to asio::local::stream_protocol).
//
// A pipe is created owner-only: only its creator's user (and root) may connect, plus the one
// other user the creator grants it to. Whoever connects is identified by the kernel
// (process id, user, group) and by the program image the process runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "zv/platform/unique_fd.hpp"

namespace zv::platform {

// The service's run folder: "/run/zv", or ZV_RUN_DIR when that names a folder owned by the
// calling user, writable by neither group nor others, and reached through no symbolic link
// (any other ZV_RUN_DIR is ignored).
std::filesystem::path service_run_dir();
// Why a ZV_RUN_DIR that is set is not taken ("не абсолютный путь", "…: не каталог", …); none
// when it is taken or not set.
std::optional<std::string> refused_run_dir_reason();
// The calling user's run folder; none without XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> user_run_dir();

struct PipeError {
  std::string_view call;  // "mkdir", "socket", "bind", "chmod", "chown", "listen", "connect", …
  std::error_code code;
};

// Who besides the creator's user may connect.
struct PipeAccess {
  std::optional<std::uint32_t> user;
  // Anyone may connect (mode 0666); the server then judges each peer by its credentials.
  bool everyone = false;
};

// Creates the listening end of the pipe at `path`: the folder is created when missing
// (mode 0755 for root, 0700 otherwise, never through a link); a pipe that answers at that name
// makes it fail with EADDRINUSE (one server per name), a dead one left behind by an ended
// process is replaced, anything else at that name (a file, a link) is refused with EEXIST.
// The socket is owner-only (0600), given to `access.user` when one is granted, before it
// listens, so nobody else can connect even for a moment. Non-blocking, close-on-exec.
std::expected<UniqueFd, PipeError> create_pipe_listener(const std::filesystem::path& path,
                                                        const PipeAccess& access = {},
                                                        int backlog = 1);

// Connects to the pipe at `path` (one attempt; ENOENT or ECONNREFUSED while no server is there).
// Non-blocking, close-on-exec.
std::expected<UniqueFd, std::error_code> connect_pipe(const std::filesystem::path& path);

struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const PeerCredentials&) const = default;
};
// The process at the other end of a connected pipe, as the kernel saw it when it connected.
std::expected<PeerCredentials, std::error_code> peer_credentials(int fd);

// A program image, by the file it was started from.
struct ImageId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ImageId&) const = default;
};
// The image the process `pid` runs (through /proc/<pid>/exe).
std::expected<ImageId, std::error_code> process_image(std::uint32_t pid);
// The image a program file would run as.
std::expected<ImageId, std::error_code> program_image(const std::filesystem::path& program);
// The path of the image the process runs, for messages.
std::expected<std::filesystem::path, std::error_code> process_image_path(std::uint32_t pid);

// This process's parent process (after its starter ended: whoever adopted it).
std::optional<std::uint32_t> parent_process();

}  // namespace zv::platform

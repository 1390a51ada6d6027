#pragma once
// The service's local control pipe "<run dir>/ZV-control": one Unix stream socket that any
// local user may connect to (mode 0666 in the root-owned 0755 run folder), because every
// connection is judged by its peer's credentials (pipe_client.hpp). One server owns the name:
// it holds "<run dir>/ZV-control.lock" (flock, 0600) before it reclaims a socket left behind
// and binds; while another holds it the name is taken, and the server retries every 5 s.
//
// At most 16 connections are served at once: the server accepts only while it holds one of
// 16 permits, so the 17th client waits in the backlog until a connection ends. At most 4
// connections of one user are open at a time, counted from the moment of acceptance. A
// watcher turns agent-session and encoder changes into hub events once a second. A stop is
// seen within about 600 ms while listening and 100 ms while backing off.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "service/control_pipe/connection.hpp"
#include "zv/platform/unique_fd.hpp"

namespace zv::host::service {

inline constexpr std::string_view kControlPipeName = "ZV-control";
inline constexpr std::string_view kControlPipeAccess = "unix:dir=0755 sock=0666 lock=0600 root";
inline constexpr std::size_t kControlPipeInstances = 16;

// Takes one pending connection off the listening socket `listener` (accept4 in the service).
using AcceptCall = std::function<std::expected<platform::UniqueFd, std::error_code>(int listener)>;
AcceptCall system_accept();

struct ControlPipeOptions {
  std::filesystem::path path;  // "<run dir>/ZV-control"
  ConnectionDeps deps;
  std::shared_ptr<const std::atomic<bool>> stop;
  AcceptCall accept = system_accept();
  // Called once, after the first attempt to open the listening socket (whether it opened or
  // not), or when the server ends before any: the service reports RUNNING only after it, so that
  // a client told so finds the pipe.
  std::function<void()> first_attempt;
};

// "<service run dir>/ZV-control".
std::filesystem::path control_pipe_path();

// The accept loop; ends once it has seen the stop flag. Connections and the watcher run as
// tasks of `tasks` (on its strand), which the caller closes when it tears down; connections
// still open when the loop ends go on until they end or `tasks` is closed.
runtime::Task<void> run_control_pipe_server(ControlPipeOptions options, runtime::TaskScope& tasks);

}  // namespace zv::host::service

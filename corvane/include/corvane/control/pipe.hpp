#pragma once
// The service's control pipe as the application opens it: one connection to
// "<service run dir>/ZV-control" with the facts that prove who serves it, gathered before a
// byte is sent (the server's process as the kernel reports it, the service "ZV-Host" and its
// process as the service manager reports them). The Hello (hello.hpp) compares them.
//
//   auto pipe = co_await open_control_pipe();     // on the run time
//   if (!pipe) return pipe.error();               // ctl.verify_failed, ctl.scm_check, ...
//   auto level = co_await control_hello(*pipe, clock);
//
// Every failure is a UiMessage.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane/i18n/message.hpp"
#include "zv/control/frame_io.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/runtime/task.hpp"

namespace corvane::control {

using i18n::UiMessage;
using zv::control::ControlSocket;

inline constexpr std::string_view kControlPipeName = "ZV-control";
inline constexpr std::string_view kServiceName = "ZV-Host";

// The connected descriptor and the facts, as the blocking check gathers them.
struct VerifiedPipe {
  zv::platform::UniqueFd fd;
  std::uint32_t server_pid = 0;   // the pipe server's process (SO_PEERCRED)
  std::uint32_t service_pid = 0;  // the service's process as the manager reports it
  bool service_running = false;   // the manager reported the state running (4)
};

// One opened connection, owned by its caller; dropping it closes the pipe.
struct ControlPipe {
  ControlSocket stream;
  std::uint32_t server_pid = 0;
  std::uint32_t service_pid = 0;
  bool service_running = false;
};

// ctl.verify_failed with `detail`, an operating-system error's text ("… (os error 2)").
UiMessage verify_failed_message(std::string detail);
// The detail of a service manager's failure: its message and its number ("… (os error 1060)").
std::string manager_error_detail(const zv::platform::ServiceMgrError& e);

// One connect to `pipe` (no wait, no retry), its server's process, then the state and process
// of the service "ZV-Host" from `manager`. A failure of any step closes what was opened and is
// ctl.verify_failed. Blocking: it runs on the blocking pool.
std::expected<VerifiedPipe, UiMessage> verify_pipe_server(const std::filesystem::path& pipe,
                                                          zv::platform::ServiceManager& manager);
// The product's: the pipe in the service's run folder, the machine's service manager.
std::expected<VerifiedPipe, UiMessage> verify_pipe_server();

// The descriptor as an asynchronous socket on `executor`; ctl.open_failed when it cannot be one
// (the descriptor is closed then).
std::expected<ControlSocket, UiMessage> adopt_pipe(const zv::runtime::Executor& executor,
                                                   zv::platform::UniqueFd fd);

using PipeVerifier = std::function<std::expected<VerifiedPipe, UiMessage>()>;
// Runs `verify` on the blocking pool and adopts its descriptor on the task's executor. A
// worker that delivers nothing (it threw) is ctl.scm_check; its own failure is returned as it is.
zv::runtime::Task<std::expected<ControlPipe, UiMessage>> open_verified_pipe(PipeVerifier verify);
// open_verified_pipe with the product's verify_pipe_server.
zv::runtime::Task<std::expected<ControlPipe, UiMessage>> open_control_pipe();

// How a connection is opened: the product opens the control pipe; tests open other servers.
class ControlOpener {
 public:
  virtual ~ControlOpener() = default;
  virtual zv::runtime::Task<std::expected<ControlPipe, UiMessage>> open() = 0;
};
// The product's opener: open_control_pipe.
std::shared_ptr<ControlOpener> control_pipe_opener();

}  // namespace corvane::control

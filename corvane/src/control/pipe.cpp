#include "corvane/control/pipe.hpp"

#include <boost/system/error_code.hpp>
#include <utility>

#include "zv/platform/local_pipe.hpp"
#include "zv/platform/os_error.hpp"

namespace corvane::control {
namespace {

namespace asio = boost::asio;
namespace pf = zv::platform;

class PipeOpener final : public ControlOpener {
 public:
  zv::runtime::Task<std::expected<ControlPipe, UiMessage>> open() override {
    return open_control_pipe();
  }
};

}  // namespace

UiMessage verify_failed_message(std::string detail) {
  return UiMessage::key("ctl.verify_failed", {{"detail", std::move(detail)}});
}

std::string manager_error_detail(const pf::ServiceMgrError& e) {
  if (e.kind == pf::ServiceMgrError::Kind::Os) return pf::os_error_text(e.code);
  return e.message() + " (os error " + std::to_string(e.system_code()) + ")";
}

std::expected<VerifiedPipe, UiMessage> verify_pipe_server(const std::filesystem::path& pipe,
                                                          pf::ServiceManager& manager) {
  auto fd = pf::connect_pipe(pipe);
  if (!fd) return std::unexpected(verify_failed_message(pf::os_error_text(fd.error())));
  auto peer = pf::peer_credentials(fd->get());
  if (!peer) return std::unexpected(verify_failed_message(pf::os_error_text(peer.error())));
  auto status = manager.query(kServiceName);
  if (!status) return std::unexpected(verify_failed_message(manager_error_detail(status.error())));
  return VerifiedPipe{std::move(*fd), peer->pid, status->pid,
                      status->state == pf::service_state::kRunning};
}

std::expected<VerifiedPipe, UiMessage> verify_pipe_server() {
  auto manager = pf::system_service_manager();
  return verify_pipe_server(pf::service_run_dir() / kControlPipeName, *manager);
}

std::expected<ControlSocket, UiMessage> adopt_pipe(const zv::runtime::Executor& executor,
                                                   pf::UniqueFd fd) {
  ControlSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(UiMessage::key("ctl.open_failed"));
  (void)fd.release();  // the socket closes it from here on
  return socket;
}

zv::runtime::Task<std::expected<ControlPipe, UiMessage>> open_verified_pipe(PipeVerifier verify) {
  // Nothing when the worker ends without a result.
  auto verified = co_await zv::runtime::run_blocking(
      [&verify]() -> std::optional<std::expected<VerifiedPipe, UiMessage>> {
        try {
          return verify();
        } catch (...) {
          return std::nullopt;
        }
      });
  if (!verified) co_return std::unexpected(UiMessage::key("ctl.scm_check"));
  if (!*verified) co_return std::unexpected(std::move(verified->error()));
  VerifiedPipe& v = **verified;
  const zv::runtime::Executor executor = co_await asio::this_coro::executor;
  auto socket = adopt_pipe(executor, std::move(v.fd));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return ControlPipe{std::move(*socket), v.server_pid, v.service_pid, v.service_running};
}

zv::runtime::Task<std::expected<ControlPipe, UiMessage>> open_control_pipe() {
  return open_verified_pipe([] { return verify_pipe_server(); });
}

std::shared_ptr<ControlOpener> control_pipe_opener() {
  return std::make_shared<PipeOpener>();
}

}  // namespace corvane::control

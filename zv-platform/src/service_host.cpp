// The running service's side of the service manager: status reports out, controls in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "service_manager_wire.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::platform {
namespace {

std::error_code host_err(int e) {
  return {e, std::system_category()};
}

std::string notify_text(const ServiceStatus& s) {
  const std::string extend =
      "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{s.wait_hint_ms} * 1000);
  switch (s.state) {
    case service_state::kStartPending:
      return "STATUS=запускается\n" + extend;
    case service_state::kRunning:
      return "READY=1\nSTATUS=работает";
    case service_state::kStopPending:
      return "STOPPING=1\nSTATUS=останавливается\n" + extend;
    case service_state::kStopped:
      return "STATUS=остановлена (коды " + std::to_string(s.exit_code) + "/" +
             std::to_string(s.specific_exit_code) + ")";
    default:
      return "STATUS=состояние " + std::to_string(s.state);
  }
}

}  // namespace

struct ServiceHost::Impl {
  bool systemd = false;
  UniqueFd channel;  // the supervisor's status channel
};

ServiceHost::ServiceHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceHost::ServiceHost(ServiceHost&&) noexcept = default;
ServiceHost& ServiceHost::operator=(ServiceHost&&) noexcept = default;
ServiceHost::~ServiceHost() = default;

std::expected<ServiceHost, ServiceMgrError> ServiceHost::attach() {
  auto impl = std::make_unique<Impl>();
  if (const char* v = std::getenv(std::string(kServiceFdVariable).c_str()); v && *v) {
    int fd = -1;
    const auto [end, ec] = std::from_chars(v, v + std::strlen(v), fd);
    struct stat st {};
    if (ec != std::errc{} || *end != '\0' || fd < 3 || ::fstat(fd, &st) != 0 ||
        !S_ISSOCK(st.st_mode))
      return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::NoController});
    // The channel is this process's alone: children it starts neither inherit it nor see it.
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::unsetenv(std::string(kServiceFdVariable).c_str());
    impl->channel.reset(fd);
    return ServiceHost(std::move(impl));
  }
  if (const char* n = std::getenv("NOTIFY_SOCKET"); n && *n) {
    impl->systemd = true;
    return ServiceHost(std::move(impl));
  }
  return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::NoController});
}

std::string_view ServiceHost::backend() const noexcept {
  return impl_->systemd ? "systemd" : "file";
}

std::expected<void, ServiceMgrError> ServiceHost::report(const ServiceStatus& status) const {
  if (impl_->systemd) {
    const int r = ::sd_notify(0, notify_text(status).c_str());
    if (r < 0) return std::unexpected(ServiceMgrError::os("sd_notify", host_err(-r)));
    if (r == 0)
      return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::NoController});
    return {};
  }
  ServiceRecord rec;
  rec.kind = ServiceRecord::Kind::Status;
  rec.status = status;
  const std::string bytes = encode_service_record(rec);
  if (::send(impl_->channel.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
    return std::unexpected(ServiceMgrError::os("send", host_err(errno)));
  return {};
}

std::expected<void, ServiceMgrError> ServiceHost::dispatch(const Handler& handler,
                                                           std::function<void()> body) {
  UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done) return std::unexpected(ServiceMgrError::os("eventfd", host_err(errno)));
  UniqueFd controls;
  if (impl_->systemd) {
    // Blocked before the body's thread starts, so every thread inherits the mask and the
    // signal reaches only the descriptor.
    sigset_t term;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0)
      return std::unexpected(ServiceMgrError::os("pthread_sigmask", host_err(errno)));
    controls.reset(::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!controls) return std::unexpected(ServiceMgrError::os("signalfd", host_err(errno)));
  }
  const int control_fd = impl_->systemd ? controls.get() : impl_->channel.get();
  const int done_fd = done.get();
  auto thread =
      runtime::EdgeThread::start({.name = "zv-service-main"}, [&body, done_fd](std::stop_token) {
        body();
        const std::uint64_t one = 1;
        (void)!::write(done_fd, &one, sizeof one);
      });
  if (!thread) return std::unexpected(ServiceMgrError::os("pthread_create", host_err(EAGAIN)));
  bool channel_open = true;
  while (true) {
    pollfd fds[2] = {{done_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    const int r = ::poll(fds, channel_open ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) break;
    if (!channel_open || fds[1].revents == 0) continue;
    if (impl_->systemd) {
      signalfd_siginfo si{};
      while (::read(control_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        (void)handler(ServiceControl{.code = service_control::kStop});
      continue;
    }
    char buf[kServiceRecordMax + 1];
    const ssize_t n = ::recv(control_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      channel_open = false;
      continue;
    }
    if (n == 0 && (fds[1].revents & (POLLHUP | POLLERR))) {
      channel_open = false;  // the supervisor is gone; the body runs to its end
      continue;
    }
    auto rec = decode_service_record(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!rec || rec->kind != ServiceRecord::Kind::Control) continue;
    ServiceRecord reply;
    reply.kind = ServiceRecord::Kind::Reply;
    reply.result = handler(rec->control);
    const std::string bytes = encode_service_record(reply);
    (void)::send(control_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  thread->join();
  return {};
}

}  // namespace zv::platform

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
#include "zv/platform/local_pipe.hpp"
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
  std::vector<std::string> start_args;
  std::string start_args_refused;
};

namespace {

// The supervisor queues the start arguments as the channel's first record before the service
// runs; a channel without one (another supervisor) gives none.
void take_channel_arguments(int channel, std::vector<std::string>& out, std::string& refused) {
  std::string buf(kRequestLineMax + 1, '\0');
  const ssize_t n = ::recv(channel, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n <= 0) return;
  auto args = decode_start_arguments(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  if (!args) {
    refused = "аргументы запуска: " + args.error();
    return;
  }
  out = std::move(*args);
}

// Under systemd a start with arguments leaves them in the run folder: taken once, and only
// from a record of root's alone, which is removed whatever it holds.
void take_recorded_arguments(std::string_view name, std::vector<std::string>& out,
                             std::string& refused) {
  if (name.empty()) return;
  const auto path = start_arguments_record(service_run_dir(), name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) refused = path.string() + ": не открывается: " + std::strerror(errno);
    (void)::unlink(path.c_str());
    return;
  }
  struct stat st {};
  const bool own = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                   (st.st_mode & 07777) == 0600;
  (void)::unlink(path.c_str());
  if (!own) {
    refused = path.string() + ": запись аргументов не root с правами 0600";
    return;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kRequestLineMax) break;
  }
  auto args = decode_start_arguments(text);
  if (!args) {
    refused = path.string() + ": " + args.error();
    return;
  }
  out = std::move(*args);
}

}  // namespace

ServiceHost::ServiceHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceHost::ServiceHost(ServiceHost&&) noexcept = default;
ServiceHost& ServiceHost::operator=(ServiceHost&&) noexcept = default;
ServiceHost::~ServiceHost() = default;

std::expected<ServiceHost, ServiceMgrError> ServiceHost::attach(std::string_view name) {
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
    take_channel_arguments(impl->channel.get(), impl->start_args, impl->start_args_refused);
    return ServiceHost(std::move(impl));
  }
  if (const char* n = std::getenv("NOTIFY_SOCKET"); n && *n) {
    impl->systemd = true;
    take_recorded_arguments(name, impl->start_args, impl->start_args_refused);
    return ServiceHost(std::move(impl));
  }
  return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::NoController});
}

std::string_view ServiceHost::backend() const noexcept {
  return impl_->systemd ? "systemd" : "file";
}

const std::vector<std::string>& ServiceHost::start_arguments() const noexcept {
  return impl_->start_args;
}

const std::string& ServiceHost::start_arguments_refused() const noexcept {
  return impl_->start_args_refused;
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

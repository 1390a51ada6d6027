#include "zv/platform/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "service_manager_wire.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/os_error.hpp"

namespace zv::platform {
namespace {

using nlohmann::json;

std::error_code mgr_err(int e) {
  return {e, std::system_category()};
}

}  // namespace

// ---- errors ----

std::uint32_t ServiceMgrError::system_code() const noexcept {
  switch (kind) {
    case Kind::AccessDenied:
      return 5;
    case Kind::Exists:
      return 1073;
    case Kind::DoesNotExist:
      return 1060;
    case Kind::NotActive:
      return 1062;
    case Kind::AlreadyRunning:
      return 1056;
    case Kind::NoController:
      return 1063;
    case Kind::NoAnswer:
      return 1053;
    case Kind::NoSupervisor:
      return static_cast<std::uint32_t>(code.value());
    case Kind::Refused:
      return 1058;
    case Kind::Os:
      return static_cast<std::uint32_t>(code.value());
  }
  return 0;
}

std::string ServiceMgrError::message() const {
  switch (kind) {
    case Kind::AccessDenied:
      return "отказано в доступе";
    case Kind::Exists:
      return "служба уже существует";
    case Kind::DoesNotExist:
      return "служба не установлена";
    case Kind::NotActive:
      return "служба не запущена";
    case Kind::AlreadyRunning:
      return "служба уже запущена";
    case Kind::NoController:
      return "процесс запущен не диспетчером служб: --service запускает только "
             "zv-service-manager (zv-service-manager start ZV-Host)";
    case Kind::NoAnswer:
      return "служба не ответила на управляющий запрос вовремя";
    case Kind::NoSupervisor:
      return "zv-service-manager не запущен — запустите его от root (zv-service-manager &; "
             "таблица служб /etc/zv/services, каталог /run/zv) и повторите";
    case Kind::Refused:
      return detail.empty() ? std::string("запрос отклонён") : "запрос отклонён: " + detail;
    case Kind::Os:
      return std::string(call);
  }
  return {};
}

// ---- the request words between a client and the supervisor ----

std::string_view error_word(ServiceMgrError::Kind k) {
  using K = ServiceMgrError::Kind;
  switch (k) {
    case K::AccessDenied:
      return "access denied";
    case K::Exists:
      return "exists";
    case K::DoesNotExist:
      return "does not exist";
    case K::NotActive:
      return "not active";
    case K::AlreadyRunning:
      return "already running";
    case K::NoAnswer:
      return "no answer";
    case K::NoController:
    case K::NoSupervisor:
    case K::Refused:
    case K::Os:
      return "refused";
  }
  return "refused";
}

ServiceMgrError error_from_word(std::string_view word, std::string detail) {
  using K = ServiceMgrError::Kind;
  for (const K k :
       {K::AccessDenied, K::Exists, K::DoesNotExist, K::NotActive, K::AlreadyRunning, K::NoAnswer})
    if (word == error_word(k)) return {.kind = k, .detail = std::move(detail)};
  return {.kind = K::Refused, .detail = std::move(detail)};
}

std::string status_json(const ServiceStatus& s) {
  return json{{"state", s.state},       {"controls", s.controls_accepted},
              {"exit", s.exit_code},    {"specific", s.specific_exit_code},
              {"hint", s.wait_hint_ms}, {"pid", s.pid}}
      .dump();
}

// ---- the supervisor's client ----

namespace {

class FileServiceManager final : public ServiceManager {
 public:
  FileServiceManager(std::filesystem::path run_dir, std::filesystem::path table)
      : pipe_(run_dir / kServiceManagerPipe), table_(std::move(table)) {}
  std::string_view backend() const noexcept override { return "file"; }

  std::expected<void, ServiceMgrError> create(const ServiceEntry& entry) override {
    auto r = request(json{{"op", "create"}, {"entry", json::parse(encode_service_entry(entry))}});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, ServiceMgrError> remove(std::string_view name) override {
    auto r = request(named("delete", name));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, ServiceMgrError> start(std::string_view name,
                                             const std::vector<std::string>& args) override {
    json req = named("start", name);
    if (!args.empty()) req["args"] = json::parse(encode_start_arguments(args));
    auto r = request(req);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<std::uint32_t, ServiceMgrError> stop(std::string_view name) override {
    return result_of(request(named("stop", name)));
  }
  std::expected<std::uint32_t, ServiceMgrError> control(std::string_view name,
                                                        const ServiceControl& c) override {
    json j = named("control", name);
    j["code"] = c.code;
    j["event"] = c.event_type;
    j["session"] = c.session_id;
    return result_of(request(j));
  }
  std::expected<ServiceStatus, ServiceMgrError> query(std::string_view name) override {
    auto r = request(named("query", name));
    if (!r && r.error().kind == ServiceMgrError::Kind::NoSupervisor) return table_entry(name);
    if (!r) return std::unexpected(r.error());
    const auto st = r->find("status");
    if (st == r->end() || !st->is_object()) return std::unexpected(protocol_error());
    ServiceStatus s;
    std::uint32_t* fields[] = {&s.state,        &s.controls_accepted,
                               &s.exit_code,    &s.specific_exit_code,
                               &s.wait_hint_ms, &s.pid};
    const char* keys[] = {"state", "controls", "exit", "specific", "hint", "pid"};
    for (std::size_t i = 0; i < 6; ++i) {
      auto v = u32_of(*st, keys[i]);
      if (!v) return std::unexpected(protocol_error());
      *fields[i] = *v;
    }
    return s;
  }
  std::expected<ServiceConfig, ServiceMgrError> config(std::string_view name) override {
    auto r = request(named("config", name));
    if (!r && r.error().kind == ServiceMgrError::Kind::NoSupervisor) return table_config(name);
    if (!r) return std::unexpected(r.error());
    const auto entry = r->find("entry");
    if (entry == r->end() || !entry->is_object()) return std::unexpected(protocol_error());
    auto decoded = decode_service_entry(entry->dump());
    if (!decoded) return std::unexpected(protocol_error());
    return ServiceConfig{.start_type = decoded->start_type, .argv = std::move(decoded->argv)};
  }
  std::expected<void, ServiceMgrError> set_start_type(std::string_view name,
                                                      ServiceStartType type) override {
    json req = named("set-start-type", name);
    req["start_type"] = start_type_word(type);
    auto r = request(req);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  static json named(std::string_view op, std::string_view name) {
    return json{{"op", op}, {"name", name}};
  }
  static ServiceMgrError protocol_error() {
    return {.kind = ServiceMgrError::Kind::Refused, .detail = "ответ диспетчера не разобран"};
  }
  static std::expected<std::uint32_t, ServiceMgrError> result_of(
      std::expected<json, ServiceMgrError> r) {
    if (!r) return std::unexpected(r.error());
    auto v = u32_of(*r, "result");
    if (!v) return std::unexpected(protocol_error());
    return *v;
  }

  // The state the table gives while nobody runs it: an entry is a stopped service.
  std::expected<ServiceStatus, ServiceMgrError> table_entry(std::string_view name) const {
    struct stat st {};
    const auto entry = table_ / (std::string(name) + ".json");
    if (::lstat(entry.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode))
        return std::unexpected(ServiceMgrError::os("lstat", mgr_err(EINVAL)));
      return ServiceStatus{.state = service_state::kStopped};
    }
    if (errno != ENOENT) return std::unexpected(ServiceMgrError::os("lstat", mgr_err(errno)));
    // No entry: a table that is there (or not made yet, nothing installed) has no such service;
    // a table that cannot be looked into tells nothing.
    if (::lstat(table_.c_str(), &st) != 0 && errno != ENOENT)
      return std::unexpected(ServiceMgrError::os("lstat", mgr_err(errno)));
    return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::DoesNotExist});
  }

  // The entry as the table holds it while nobody runs it (root's entries, read as they are).
  std::expected<ServiceConfig, ServiceMgrError> table_config(std::string_view name) const {
    auto state = table_entry(name);
    if (!state) return std::unexpected(state.error());
    const auto entry = table_ / (std::string(name) + ".json");
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ServiceMgrError::os("open", mgr_err(errno)));
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kRequestLineMax)
      text.append(buf, static_cast<std::size_t>(n));
    const int e = errno;
    ::close(fd);
    if (n < 0) return std::unexpected(ServiceMgrError::os("read", mgr_err(e)));
    auto decoded = decode_service_entry(text);
    if (!decoded)
      return std::unexpected(
          ServiceMgrError{.kind = ServiceMgrError::Kind::Refused, .detail = decoded.error()});
    return ServiceConfig{.start_type = decoded->start_type, .argv = std::move(decoded->argv)};
  }

  // One request per connection: a line out, a line back. Nobody at the pipe's name (no name, or
  // a name left over that nobody listens on) is NoSupervisor.
  std::expected<json, ServiceMgrError> request(const json& req) const {
    auto fd = connect_pipe(pipe_);
    if (!fd && (fd.error() == std::errc::no_such_file_or_directory ||
                fd.error() == std::errc::connection_refused))
      return std::unexpected(
          ServiceMgrError{.kind = ServiceMgrError::Kind::NoSupervisor, .code = fd.error()});
    if (!fd) return std::unexpected(ServiceMgrError::os("connect", fd.error()));
    const std::string line = req.dump() + "\n";
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    if (auto w = send_all(fd->get(), line, deadline); !w)
      return std::unexpected(ServiceMgrError::os("write", w.error()));
    auto reply = receive_line(fd->get(), deadline, kRequestLineMax);
    if (!reply) return std::unexpected(ServiceMgrError::os("read", reply.error()));
    json j = json::parse(*reply, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(protocol_error());
    const auto ok = j.find("ok");
    if (ok == j.end() || !ok->is_boolean()) return std::unexpected(protocol_error());
    if (!ok->get<bool>()) {
      auto word = text_of(j, "error");
      auto detail = text_of(j, "detail");
      return std::unexpected(
          error_from_word(word.value_or("refused"), detail.value_or(std::string())));
    }
    return j;
  }

  std::filesystem::path pipe_;
  std::filesystem::path table_;
};

}  // namespace

std::expected<void, std::error_code> send_all(int fd, std::string_view bytes,
                                              std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(mgr_err(errno));
    if (auto w = wait_fd(fd, POLLOUT, deadline); !w) return w;
  }
  return {};
}

std::expected<std::string, std::error_code> receive_line(
    int fd, std::chrono::steady_clock::time_point deadline, std::size_t max) {
  std::string line;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      line.append(buf, static_cast<std::size_t>(n));
      if (const auto nl = line.find('\n'); nl != std::string::npos) {
        line.resize(nl);
        return line;
      }
      if (line.size() > max) return std::unexpected(mgr_err(EMSGSIZE));
      continue;
    }
    if (n == 0) return std::unexpected(mgr_err(ECONNRESET));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(mgr_err(errno));
    if (auto w = wait_fd(fd, POLLIN, deadline); !w) return std::unexpected(w.error());
  }
}

std::expected<void, std::error_code> wait_fd(int fd, short events,
                                             std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(mgr_err(ETIMEDOUT));
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(mgr_err(errno));
  }
}

std::expected<ServiceProcess, std::error_code> ServiceProcess::open(std::uint32_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::unexpected(mgr_err(errno));
  return ServiceProcess(fd);
}
ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}
ServiceProcess& ServiceProcess::operator=(ServiceProcess&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
ServiceProcess::~ServiceProcess() {
  if (fd_ >= 0) ::close(fd_);
}
bool ServiceProcess::wait_for(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return true;
  return wait_fd(fd_, POLLIN, std::chrono::steady_clock::now() + timeout).has_value();
}

std::filesystem::path service_table_dir() {
  const char* given = std::getenv("ZV_SERVICE_TABLE");
  if (!given || *given != '/') return std::filesystem::path(kServiceTableDir);
  return std::filesystem::path(given).lexically_normal();
}

std::unique_ptr<ServiceManager> file_service_manager(std::filesystem::path run_dir,
                                                     std::filesystem::path table) {
  return std::make_unique<FileServiceManager>(std::move(run_dir), std::move(table));
}

std::unique_ptr<ServiceManager> system_service_manager() {
  if (systemd_booted()) return systemd_service_manager();
  return file_service_manager(service_run_dir());
}

}  // namespace zv::platform

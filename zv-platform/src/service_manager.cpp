#include "zv/platform/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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

bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads an unsigned 32-bit member, refusing anything else.
std::expected<std::uint32_t, std::string> u32_of(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(std::string("поле ") + key + " отсутствует");
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu)
    return std::unexpected(std::string("поле ") + key + " — не число 0..4294967295");
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::expected<std::string, std::string> text_of(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return std::unexpected(std::string("поле ") + key + " — не строка");
  return it->get<std::string>();
}

bool only_keys(const json& obj, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (const auto key : keys) known = known || k == key;
    if (!known) return false;
  }
  return true;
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
      return "процесс запущен не диспетчером служб (ошибка 1063): --service запускает только "
             "диспетчер служб";
    case Kind::NoAnswer:
      return "служба не ответила на управляющий запрос вовремя";
    case Kind::Refused:
      return detail.empty() ? std::string("запрос отклонён") : "запрос отклонён: " + detail;
    case Kind::Os:
      return std::string(call);
  }
  return {};
}

// ---- entries and records ----

std::string encode_service_entry(const ServiceEntry& e) {
  json j;
  j["name"] = e.name;
  j["display_name"] = e.display_name;
  j["argv"] = e.argv;
  j["start_type"] = e.start_type == ServiceStartType::Auto ? "auto" : "demand";
  j["description"] = e.description;
  j["recovery"] = {{"restart_delays_s", e.recovery.restart_delays_s},
                   {"reset_period_s", e.recovery.reset_period_s},
                   {"non_crash_failures", e.recovery.non_crash_failures}};
  return j.dump(2) + "\n";
}

std::expected<ServiceEntry, std::string> decode_service_entry(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("запись службы — не объект JSON");
  if (!only_keys(j, {"name", "display_name", "argv", "start_type", "description", "recovery"}))
    return std::unexpected("запись службы: неизвестное поле");
  ServiceEntry e;
  auto name = text_of(j, "name");
  if (!name) return std::unexpected(name.error());
  if (!valid_service_name(*name)) return std::unexpected("имя службы недопустимо");
  e.name = std::move(*name);
  auto display = text_of(j, "display_name");
  if (!display) return std::unexpected(display.error());
  e.display_name = std::move(*display);
  auto description = text_of(j, "description");
  if (!description) return std::unexpected(description.error());
  e.description = std::move(*description);
  const auto argv = j.find("argv");
  if (argv == j.end() || !argv->is_array() || argv->empty())
    return std::unexpected("поле argv — не непустой список");
  for (const auto& a : *argv) {
    if (!a.is_string()) return std::unexpected("поле argv: элемент — не строка");
    e.argv.push_back(a.get<std::string>());
  }
  if (e.argv.front().empty() || e.argv.front().front() != '/')
    return std::unexpected("путь программы не абсолютный");
  auto start = text_of(j, "start_type");
  if (!start) return std::unexpected(start.error());
  if (*start == "auto")
    e.start_type = ServiceStartType::Auto;
  else if (*start == "demand")
    e.start_type = ServiceStartType::Demand;
  else
    return std::unexpected("поле start_type — не auto и не demand");
  const auto rec = j.find("recovery");
  if (rec == j.end() || !rec->is_object() ||
      !only_keys(*rec, {"restart_delays_s", "reset_period_s", "non_crash_failures"}))
    return std::unexpected("поле recovery — не объект с известными полями");
  const auto delays = rec->find("restart_delays_s");
  if (delays == rec->end() || !delays->is_array() || delays->size() > 16)
    return std::unexpected("поле restart_delays_s — не список");
  e.recovery.restart_delays_s.clear();
  for (const auto& d : *delays) {
    if (!d.is_number_unsigned() || d.get<std::uint64_t>() > 86400)
      return std::unexpected("задержка перезапуска — не число 0..86400");
    e.recovery.restart_delays_s.push_back(static_cast<std::uint32_t>(d.get<std::uint64_t>()));
  }
  auto reset = u32_of(*rec, "reset_period_s");
  if (!reset) return std::unexpected(reset.error());
  e.recovery.reset_period_s = *reset;
  const auto non_crash = rec->find("non_crash_failures");
  if (non_crash == rec->end() || !non_crash->is_boolean())
    return std::unexpected("поле non_crash_failures — не логическое");
  e.recovery.non_crash_failures = non_crash->get<bool>();
  return e;
}

std::string encode_service_record(const ServiceRecord& r) {
  json j;
  switch (r.kind) {
    case ServiceRecord::Kind::Status:
      j = {{"t", "status"},
           {"state", r.status.state},
           {"controls", r.status.controls_accepted},
           {"exit", r.status.exit_code},
           {"specific", r.status.specific_exit_code},
           {"hint", r.status.wait_hint_ms}};
      break;
    case ServiceRecord::Kind::Control:
      j = {{"t", "control"},
           {"code", r.control.code},
           {"event", r.control.event_type},
           {"session", r.control.session_id}};
      break;
    case ServiceRecord::Kind::Reply:
      j = {{"t", "reply"}, {"result", r.result}};
      break;
  }
  return j.dump();
}

std::expected<ServiceRecord, std::string> decode_service_record(std::string_view bytes) {
  if (bytes.size() > kServiceRecordMax) return std::unexpected("запись длиннее предела");
  const json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("запись — не объект JSON");
  auto t = text_of(j, "t");
  if (!t) return std::unexpected(t.error());
  ServiceRecord r;
  if (*t == "status") {
    if (!only_keys(j, {"t", "state", "controls", "exit", "specific", "hint"}))
      return std::unexpected("запись состояния: неизвестное поле");
    r.kind = ServiceRecord::Kind::Status;
    auto state = u32_of(j, "state");
    auto controls = u32_of(j, "controls");
    auto exit = u32_of(j, "exit");
    auto specific = u32_of(j, "specific");
    auto hint = u32_of(j, "hint");
    for (const auto* f : {&state, &controls, &exit, &specific, &hint})
      if (!*f) return std::unexpected(f->error());
    if (*state < service_state::kStopped || *state > service_state::kPaused)
      return std::unexpected("состояние вне 1..7");
    r.status = {*state, *controls, *exit, *specific, *hint, 0};
    return r;
  }
  if (*t == "control") {
    if (!only_keys(j, {"t", "code", "event", "session"}))
      return std::unexpected("управляющая запись: неизвестное поле");
    r.kind = ServiceRecord::Kind::Control;
    auto code = u32_of(j, "code");
    auto event = u32_of(j, "event");
    auto session = u32_of(j, "session");
    for (const auto* f : {&code, &event, &session})
      if (!*f) return std::unexpected(f->error());
    r.control = {*code, *event, *session};
    return r;
  }
  if (*t == "reply") {
    if (!only_keys(j, {"t", "result"})) return std::unexpected("ответ: неизвестное поле");
    r.kind = ServiceRecord::Kind::Reply;
    auto result = u32_of(j, "result");
    if (!result) return std::unexpected(result.error());
    r.result = *result;
    return r;
  }
  return std::unexpected("неизвестный вид записи");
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
  explicit FileServiceManager(std::filesystem::path run_dir)
      : pipe_(run_dir / kServiceManagerPipe) {}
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
  std::expected<void, ServiceMgrError> start(std::string_view name) override {
    auto r = request(named("start", name));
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

  // One request per connection: a line out, a line back.
  std::expected<json, ServiceMgrError> request(const json& req) const {
    auto fd = connect_pipe(pipe_);
    if (!fd) return std::unexpected(ServiceMgrError::os("connect", fd.error()));
    const std::string line = req.dump() + "\n";
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    if (auto w = write_all(fd->get(), line, deadline); !w)
      return std::unexpected(ServiceMgrError::os("write", w.error()));
    auto reply = read_line(fd->get(), deadline, kRequestLineMax);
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
};

}  // namespace

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes,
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

std::expected<std::string, std::error_code> read_line(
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

std::unique_ptr<ServiceManager> file_service_manager(std::filesystem::path run_dir) {
  return std::make_unique<FileServiceManager>(std::move(run_dir));
}

std::unique_ptr<ServiceManager> system_service_manager() {
  if (systemd_booted()) return systemd_service_manager();
  return file_service_manager(service_run_dir());
}

}  // namespace zv::platform

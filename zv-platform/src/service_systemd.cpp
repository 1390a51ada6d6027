// The systemd back end of the service table: unit files, systemd's manager over the system
// bus, and the state a unit's LoadState and ActiveState stand for.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "zv/platform/local_pipe.hpp"
#include "zv/platform/service_manager.hpp"

namespace zv::platform {
namespace {

std::error_code unit_err(int e) {
  return {e, std::system_category()};
}

// Specifiers (%) are expanded in every unit setting, so a literal one is doubled everywhere.
std::string unit_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '%')
      out += "%%";
    else if (c == '\n' || c == '\r')
      out += ' ';
    else
      out += c;
  }
  return out;
}

}  // namespace

bool systemd_booted() noexcept {
  return ::sd_booted() > 0;
}

std::string systemd_unit_name(std::string_view service_name) {
  std::string n(service_name);
  std::transform(n.begin(), n.end(), n.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return n + ".service";
}

std::string systemd_quote(std::string_view arg) {
  // Double quotes with C-style escapes; a literal % is %% and a literal $ is $$, so neither a
  // specifier nor a variable can come out of an argument.
  std::string out = "\"";
  for (const char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string systemd_unit_text(const ServiceEntry& e) {
  std::string exec;
  for (const auto& a : e.argv) {
    if (!exec.empty()) exec += ' ';
    exec += systemd_quote(a);
  }
  const auto& delays = e.recovery.restart_delays_s;
  const std::uint32_t first = delays.empty() ? 5 : delays.front();
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + unit_value(e.display_name) + "\n";
  t += "# " + unit_value(e.description) + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + exec + "\n";
  // This systemd (252) has no RestartSteps: every restart waits the first delay, and the
  // later, longer delays of the recovery are not applied.
  t += e.recovery.non_crash_failures ? "Restart=on-failure\n" : "Restart=on-abnormal\n";
  t += "RestartSec=" + std::to_string(first) + "\n";
  t += "TimeoutStartSec=30\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::optional<std::uint32_t> systemd_service_state(std::string_view load, std::string_view active) {
  if (load == "not-found") return std::nullopt;
  if (active == "active") return service_state::kRunning;
  if (active == "activating") return service_state::kStartPending;
  if (active == "deactivating") return service_state::kStopPending;
  if (active == "inactive" || active == "failed") return service_state::kStopped;
  return service_state::kPaused;
}

std::optional<ServiceStartType> systemd_start_type(std::string_view state) {
  if (state == "enabled") return ServiceStartType::Auto;
  if (state == "disabled") return ServiceStartType::Demand;
  if (state == "masked") return ServiceStartType::Disabled;
  return std::nullopt;
}

namespace {

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(std::filesystem::path unit_dir) : unit_dir_(std::move(unit_dir)) {}
  std::string_view backend() const noexcept override { return "systemd"; }

  std::expected<void, ServiceMgrError> create(const ServiceEntry& entry) override {
    if (::geteuid() != 0) return std::unexpected(denied());
    const auto path = unit_dir_ / systemd_unit_name(entry.name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST)
        return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::Exists});
      return std::unexpected(ServiceMgrError::os("open", unit_err(errno)));
    }
    const std::string text = systemd_unit_text(entry);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    if (!ok) return std::unexpected(ServiceMgrError::os("write", unit_err(e)));
    if (auto r = call("Reload", nullptr); !r) return r;
    if (entry.start_type == ServiceStartType::Auto) return enable(entry.name, true);
    return {};
  }
  std::expected<void, ServiceMgrError> remove(std::string_view name) override {
    if (::geteuid() != 0) return std::unexpected(denied());
    const auto path = unit_dir_ / systemd_unit_name(name);
    if (::access(path.c_str(), F_OK) != 0)
      return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::DoesNotExist});
    (void)enable(name, false);
    if (::unlink(path.c_str()) != 0)
      return std::unexpected(ServiceMgrError::os("unlink", unit_err(errno)));
    return call("Reload", nullptr);
  }
  std::expected<void, ServiceMgrError> start(std::string_view name,
                                             const std::vector<std::string>& args) override {
    if (args.empty()) return unit_call("StartUnit", name);
    // systemd passes nothing to the service's process: the arguments wait for it in the run
    // folder, root's alone, and only root can leave them there.
    if (::geteuid() != 0) return std::unexpected(denied());
    const auto record = start_arguments_record(service_run_dir(), name);
    const std::string text = encode_start_arguments(args);
    (void)::unlink(record.c_str());
    const int fd =
        ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(ServiceMgrError::os("open", unit_err(errno)));
    const bool ok = ::fchmod(fd, 0600) == 0 &&
                    ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int e = errno;
    ::close(fd);
    if (!ok) {
      (void)::unlink(record.c_str());
      return std::unexpected(ServiceMgrError::os("write", unit_err(e)));
    }
    auto started = unit_call("StartUnit", name);
    if (!started) (void)::unlink(record.c_str());
    return started;
  }
  std::expected<std::uint32_t, ServiceMgrError> stop(std::string_view name) override {
    if (auto r = unit_call("StopUnit", name); !r) return std::unexpected(r.error());
    return service_control::kNoError;
  }
  std::expected<std::uint32_t, ServiceMgrError> control(std::string_view name,
                                                        const ServiceControl& c) override {
    // systemd has no controls besides stop (SIGTERM) for a service.
    if (c.code == service_control::kStop) return stop(name);
    return service_control::kNotImplemented;
  }
  std::expected<ServiceStatus, ServiceMgrError> query(std::string_view name) override {
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    const std::string unit = systemd_unit_name(name);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = ::sd_bus_call_method(*bus, kDest, kPath, kManager, "LoadUnit", &err, &reply, "s",
                                 unit.c_str());
    std::string object;
    if (r >= 0) {
      const char* p = nullptr;
      if (::sd_bus_message_read(reply, "o", &p) >= 0 && p) object = p;
    }
    ::sd_bus_message_unref(reply);
    auto fail = bus_error("LoadUnit", r, err);
    if (r < 0) {
      ::sd_bus_unref(*bus);
      return std::unexpected(fail);
    }
    char* load = nullptr;
    char* active = nullptr;
    std::uint32_t pid = 0;
    (void)::sd_bus_get_property_string(*bus, kDest, object.c_str(), "org.freedesktop.systemd1.Unit",
                                       "LoadState", &err, &load);
    (void)::sd_bus_get_property_string(*bus, kDest, object.c_str(), "org.freedesktop.systemd1.Unit",
                                       "ActiveState", &err, &active);
    (void)::sd_bus_get_property_trivial(*bus, kDest, object.c_str(),
                                        "org.freedesktop.systemd1.Service", "MainPID", &err, 'u',
                                        &pid);
    ::sd_bus_error_free(&err);
    ::sd_bus_unref(*bus);
    const auto state = systemd_service_state(load ? load : "", active ? active : "");
    std::free(load);
    std::free(active);
    if (!state)
      return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::DoesNotExist});
    ServiceStatus s;
    s.state = *state;
    s.pid = *state == service_state::kRunning ? pid : 0;
    return s;
  }
  std::expected<ServiceConfig, ServiceMgrError> config(std::string_view name) override {
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    auto got = read_config(*bus, name);
    ::sd_bus_unref(*bus);
    return got;
  }
  // Auto is an enabled unit, Demand a disabled one, Disabled a masked one. The unit file lies in
  // the folder a lasting mask would take, so the mask is systemd's run-time one (in /run, which
  // comes first): after a restart of the machine the unit is disabled, not masked, which still
  // starts nothing by itself.
  std::expected<void, ServiceMgrError> set_start_type(std::string_view name,
                                                      ServiceStartType type) override {
    if (::geteuid() != 0) return std::unexpected(denied());
    if (auto r = unit_files(name, "UnmaskUnitFiles", "b", 1); !r) return r;
    if (auto r = unit_files(name, "UnmaskUnitFiles", "b", 0); !r) return r;
    if (type == ServiceStartType::Auto) return enable(name, true);
    if (auto r = enable(name, false); !r) return r;
    if (type == ServiceStartType::Disabled) {
      if (auto r = unit_files(name, "MaskUnitFiles", "bb", 1); !r) return r;
    }
    return call("Reload", nullptr);
  }

 private:
  static constexpr const char* kDest = "org.freedesktop.systemd1";
  static constexpr const char* kPath = "/org/freedesktop/systemd1";
  static constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

  static ServiceMgrError denied() { return {.kind = ServiceMgrError::Kind::AccessDenied}; }

  static ServiceMgrError bus_error(std::string_view call, int r, sd_bus_error& err) {
    ServiceMgrError e = ServiceMgrError::os(call, unit_err(-r));
    if (::sd_bus_error_has_name(&err, "org.freedesktop.DBus.Error.AccessDenied") ||
        ::sd_bus_error_has_name(&err,
                                "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"))
      e = denied();
    else if (::sd_bus_error_has_name(&err, "org.freedesktop.systemd1.NoSuchUnit"))
      e = {.kind = ServiceMgrError::Kind::DoesNotExist};
    else if (::sd_bus_error_has_name(&err, "org.freedesktop.systemd1.UnitMasked"))
      e = {.kind = ServiceMgrError::Kind::Refused, .detail = "служба отключена"};
    ::sd_bus_error_free(&err);
    return e;
  }

  static std::expected<sd_bus*, ServiceMgrError> open_bus() {
    sd_bus* bus = nullptr;
    const int r = ::sd_bus_open_system(&bus);
    if (r < 0) return std::unexpected(ServiceMgrError::os("sd_bus_open_system", unit_err(-r)));
    return bus;
  }

  static std::expected<void, ServiceMgrError> call(const char* method, const char* unit) {
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r =
        unit ? ::sd_bus_call_method(*bus, kDest, kPath, kManager, method, &err, nullptr, "ss", unit,
                                    "replace")
             : ::sd_bus_call_method(*bus, kDest, kPath, kManager, method, &err, nullptr, "");
    ::sd_bus_unref(*bus);
    if (r < 0) return std::unexpected(bus_error(method, r, err));
    ::sd_bus_error_free(&err);
    return {};
  }

  static std::expected<void, ServiceMgrError> unit_call(const char* method, std::string_view name) {
    const std::string unit = systemd_unit_name(name);
    return call(method, unit.c_str());
  }

  // The unit's UnitFileState and the first command of its ExecStart.
  static std::expected<ServiceConfig, ServiceMgrError> read_config(sd_bus* bus,
                                                                   std::string_view name) {
    const std::string unit = systemd_unit_name(name);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = ::sd_bus_call_method(bus, kDest, kPath, kManager, "LoadUnit", &err, &reply, "s",
                                 unit.c_str());
    std::string object;
    if (r >= 0) {
      const char* p = nullptr;
      if (::sd_bus_message_read(reply, "o", &p) >= 0 && p) object = p;
    }
    reply = ::sd_bus_message_unref(reply);
    if (r < 0) return std::unexpected(bus_error("LoadUnit", r, err));
    char* load = nullptr;
    char* file_state = nullptr;
    (void)::sd_bus_get_property_string(bus, kDest, object.c_str(), "org.freedesktop.systemd1.Unit",
                                       "LoadState", &err, &load);
    (void)::sd_bus_get_property_string(bus, kDest, object.c_str(), "org.freedesktop.systemd1.Unit",
                                       "UnitFileState", &err, &file_state);
    const std::string load_state = load ? load : "";
    ServiceConfig c{.start_type = systemd_start_type(file_state ? file_state : "")};
    std::free(load);
    std::free(file_state);
    ::sd_bus_error_free(&err);
    if (load_state == "not-found")
      return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::DoesNotExist});
    r = ::sd_bus_get_property(bus, kDest, object.c_str(), "org.freedesktop.systemd1.Service",
                              "ExecStart", &err, &reply, "a(sasbttttuii)");
    if (r >= 0) r = ::sd_bus_message_enter_container(reply, 'a', "(sasbttttuii)");
    if (r > 0) r = ::sd_bus_message_enter_container(reply, 'r', "sasbttttuii");
    const char* path = nullptr;
    char** args = nullptr;
    if (r > 0) r = ::sd_bus_message_read(reply, "s", &path);
    if (r > 0) r = ::sd_bus_message_read_strv(reply, &args);
    if (r > 0 && path) {
      c.argv.emplace_back(path);
      for (char** a = args ? args + 1 : nullptr; a && *a; ++a) c.argv.emplace_back(*a);
    }
    for (char** a = args; a && *a; ++a) std::free(*a);
    std::free(static_cast<void*>(args));
    ::sd_bus_message_unref(reply);
    if (r < 0) return std::unexpected(bus_error("ExecStart", r, err));
    ::sd_bus_error_free(&err);
    return c;
  }

  // Un/MaskUnitFiles of the unit with the flags `types` ("b" runtime, "bb" runtime and force).
  static std::expected<void, ServiceMgrError> unit_files(std::string_view name, const char* method,
                                                         const char* types, int runtime) {
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    const std::string unit = systemd_unit_name(name);
    const char* units[] = {unit.c_str(), nullptr};
    sd_bus_message* m = nullptr;
    int r = ::sd_bus_message_new_method_call(*bus, &m, kDest, kPath, kManager, method);
    if (r >= 0) r = ::sd_bus_message_append_strv(m, const_cast<char**>(units));
    if (r >= 0)
      r = std::string_view(types) == "bb" ? ::sd_bus_message_append(m, "bb", runtime, 0)
                                          : ::sd_bus_message_append(m, "b", runtime);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (r >= 0) r = ::sd_bus_call(*bus, m, 0, &err, nullptr);
    ::sd_bus_message_unref(m);
    ::sd_bus_unref(*bus);
    if (r < 0) return std::unexpected(bus_error(method, r, err));
    ::sd_bus_error_free(&err);
    return {};
  }

  static std::expected<void, ServiceMgrError> enable(std::string_view name, bool on) {
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    const std::string unit = systemd_unit_name(name);
    const char* units[] = {unit.c_str(), nullptr};
    sd_bus_message* m = nullptr;
    int r = ::sd_bus_message_new_method_call(*bus, &m, kDest, kPath, kManager,
                                             on ? "EnableUnitFiles" : "DisableUnitFiles");
    if (r >= 0) r = ::sd_bus_message_append_strv(m, const_cast<char**>(units));
    if (r >= 0)
      r = on ? ::sd_bus_message_append(m, "bb", 0, 1) : ::sd_bus_message_append(m, "b", 0);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (r >= 0) r = ::sd_bus_call(*bus, m, 0, &err, nullptr);
    ::sd_bus_message_unref(m);
    ::sd_bus_unref(*bus);
    if (r < 0)
      return std::unexpected(bus_error(on ? "EnableUnitFiles" : "DisableUnitFiles", r, err));
    ::sd_bus_error_free(&err);
    return call("Reload", nullptr);
  }

  std::filesystem::path unit_dir_;
};

}  // namespace

std::unique_ptr<ServiceManager> systemd_service_manager(std::filesystem::path unit_dir) {
  return std::make_unique<SystemdServiceManager>(std::move(unit_dir));
}

}  // namespace zv::platform

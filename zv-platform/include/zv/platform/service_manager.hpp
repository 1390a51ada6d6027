#pragma once
// The machine's service manager, as the host uses it: a table of services that it creates,
// deletes, starts, stops, sends controls to, queries, and whose start types it changes
// (`ServiceManager`), and the side of a running service that reports its status and takes the
// manager's controls (`ServiceHost`).
//
// Two back ends. Where systemd runs the machine, a service is a unit file
// "<name lower-cased>.service" of Type=notify, its status goes out through sd_notify and its
// Stop arrives as SIGTERM. Elsewhere the table is a root-owned folder of JSON entries
// "<table>/<name>.json" run by the supervisor program `zv-service-manager`, which serves the
// requests on "<run dir>/ZV-service-manager" and talks to each service it started over a
// datagram socket handed down as ZV_SERVICE_FD: status records in, control records out.
//
// States, control codes, accepted-control bits and the exit-code fields keep the numbers that
// the host's service code and its texts use.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zv::platform {

// The supervisor's request pipe in the run folder.
inline constexpr std::string_view kServiceManagerPipe = "ZV-service-manager";
// The file-backed table: "/etc/zv/services", or ZV_SERVICE_TABLE when that is an absolute path
// (the supervisor's --table names another).
inline constexpr std::string_view kServiceTableDir = "/etc/zv/services";
std::filesystem::path service_table_dir();
// The status channel's descriptor number in a service started by the supervisor.
inline constexpr std::string_view kServiceFdVariable = "ZV_SERVICE_FD";

// Disabled: the service stays in the table, and every start of it is refused (1058).
enum class ServiceStartType : std::uint8_t { Auto, Demand, Disabled };

struct ServiceRecovery {
  // Restart delays after the first, second and every later failure.
  std::vector<std::uint32_t> restart_delays_s{5, 10, 30};
  // The failure count starts again after this long without a failure.
  std::uint32_t reset_period_s = 86400;
  // A stop with a non-zero exit code counts as a failure too, not only a crash.
  bool non_crash_failures = true;
  bool operator==(const ServiceRecovery&) const = default;
};

struct ServiceEntry {
  std::string name;
  std::string display_name;
  std::vector<std::string> argv;  // the program's absolute path, then its arguments
  ServiceStartType start_type = ServiceStartType::Demand;
  std::string description;
  ServiceRecovery recovery;
  bool operator==(const ServiceEntry&) const = default;
};

// What the table holds of a service besides its state: its start type (none when the manager
// has one outside these, such as a systemd unit that is static or generated) and its command
// line, the program's absolute path first.
struct ServiceConfig {
  std::optional<ServiceStartType> start_type;
  std::vector<std::string> argv;
  bool operator==(const ServiceConfig&) const = default;
};

// Service states with their numbers.
namespace service_state {
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kContinuePending = 5;
inline constexpr std::uint32_t kPausePending = 6;
inline constexpr std::uint32_t kPaused = 7;
}  // namespace service_state

// Control codes and the bits of the controls a running service accepts.
namespace service_control {
inline constexpr std::uint32_t kStop = 0x01;
inline constexpr std::uint32_t kPause = 0x02;
inline constexpr std::uint32_t kContinue = 0x03;
inline constexpr std::uint32_t kInterrogate = 0x04;
inline constexpr std::uint32_t kShutdown = 0x05;
inline constexpr std::uint32_t kSessionChange = 0x0E;
inline constexpr std::uint32_t kPreshutdown = 0x0F;
inline constexpr std::uint32_t kAcceptStop = 0x001;
inline constexpr std::uint32_t kAcceptSessionChange = 0x080;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;
// The answers of a control handler.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kNotImplemented = 120;
}  // namespace service_control

struct ServiceStatus {
  std::uint32_t state = service_state::kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;           // 0, or 1066 with `specific_exit_code`
  std::uint32_t specific_exit_code = 0;  // the service's own code
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t pid = 0;  // the service's process while it runs; 0 otherwise
  bool operator==(const ServiceStatus&) const = default;
};

// One control sent to a running service.
struct ServiceControl {
  std::uint32_t code = 0;
  std::uint32_t event_type = 0;  // a session change: its reason code
  std::uint32_t session_id = 0;  // a session change: the session
  bool operator==(const ServiceControl&) const = default;
};

struct ServiceMgrError {
  enum class Kind : std::uint8_t {
    AccessDenied,    // the caller may not do this (5)
    Exists,          // create over an existing service (1073)
    DoesNotExist,    // no such service (1060)
    NotActive,       // a control to a service that does not run (1062)
    AlreadyRunning,  // start of a service that runs (1056)
    NoController,    // a service process started by hand, not by a manager (1063)
    NoAnswer,        // the service did not answer a control in time (1053)
    NoSupervisor,    // the file-backed table's supervisor is not running (`code`: the connect's)
    Refused,         // the manager refused the request (`detail` says why)
    Os,              // a system call failed (`call`, `code`)
  };
  Kind kind = Kind::Os;
  std::string_view call;
  std::error_code code;
  std::string detail;

  static ServiceMgrError os(std::string_view call, std::error_code code) {
    return {.kind = Kind::Os, .call = call, .code = code};
  }
  // The error's number in the service manager's numbering (the system error for Os).
  std::uint32_t system_code() const noexcept;
  // The error's text without the system error of a failed call.
  std::string message() const;
};

// The entry file's JSON form, and its reader: every field is checked, unknown ones are
// refused, the name is [A-Za-z0-9._-] and the program path absolute.
std::string encode_service_entry(const ServiceEntry& entry);
std::expected<ServiceEntry, std::string> decode_service_entry(std::string_view json);

// The records of a service's status channel, one per datagram.
struct ServiceRecord {
  enum class Kind : std::uint8_t { Status, Control, Reply };
  Kind kind = Kind::Status;
  ServiceStatus status;      // Status (the pid is not part of the record)
  ServiceControl control;    // Control
  std::uint32_t result = 0;  // Reply: the handler's answer to the control before it
};
std::string encode_service_record(const ServiceRecord& record);
std::expected<ServiceRecord, std::string> decode_service_record(std::string_view bytes);

// The arguments a service is started with after its name: at most 32 texts of at most 1024
// bytes each, without NUL. Their one form, a JSON array of strings, is what the supervisor's
// start request carries, what the service finds first on its status channel, and what a
// start under systemd leaves for it in the run folder.
inline constexpr std::size_t kStartArgumentsMax = 32;
inline constexpr std::size_t kStartArgumentMax = 1024;
std::string encode_start_arguments(const std::vector<std::string>& args);
std::expected<std::vector<std::string>, std::string> decode_start_arguments(std::string_view json);
// Where a start under systemd leaves a service's arguments: "<run dir>/<name>.start-args",
// root's, mode 0600, read once by the service and removed.
std::filesystem::path start_arguments_record(const std::filesystem::path& run_dir,
                                             std::string_view name);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::string_view backend() const noexcept = 0;  // "systemd" or "file"
  virtual std::expected<void, ServiceMgrError> create(const ServiceEntry& entry) = 0;
  virtual std::expected<void, ServiceMgrError> remove(std::string_view name) = 0;
  // Starts the service; `args` (after its name) replace its entry's command line when the
  // service takes them. Only root may start a service.
  virtual std::expected<void, ServiceMgrError> start(std::string_view name,
                                                     const std::vector<std::string>& args) = 0;
  std::expected<void, ServiceMgrError> start(std::string_view name) { return start(name, {}); }
  // Sends Stop; the answer is the service's control handler's.
  virtual std::expected<std::uint32_t, ServiceMgrError> stop(std::string_view name) = 0;
  virtual std::expected<std::uint32_t, ServiceMgrError> control(std::string_view name,
                                                                const ServiceControl& c) = 0;
  virtual std::expected<ServiceStatus, ServiceMgrError> query(std::string_view name) = 0;
  // The service's start type and command line; anybody may ask.
  virtual std::expected<ServiceConfig, ServiceMgrError> config(std::string_view name) = 0;
  // Changes the start type alone (the command line and names stay); root only.
  virtual std::expected<void, ServiceMgrError> set_start_type(std::string_view name,
                                                              ServiceStartType type) = 0;
};

// Whether systemd runs this machine.
bool systemd_booted() noexcept;
// The machine's manager: systemd's when it runs the machine, else the supervisor's.
std::unique_ptr<ServiceManager> system_service_manager();
// The supervisor's, at "<run_dir>/ZV-service-manager". While no supervisor runs, a query reads
// the table `table` itself: an entry there is a stopped service, none a service that is not
// installed (a table that cannot be read fails the query); every other request fails with
// NoSupervisor.
std::unique_ptr<ServiceManager> file_service_manager(
    std::filesystem::path run_dir, std::filesystem::path table = service_table_dir());
// systemd's, with its unit files in `unit_dir`.
std::unique_ptr<ServiceManager> systemd_service_manager(
    std::filesystem::path unit_dir = "/etc/systemd/system");

// The systemd unit of an entry, its file name, and one argument quoted by systemd's rules.
std::string systemd_unit_name(std::string_view service_name);
std::string systemd_unit_text(const ServiceEntry& entry);
std::string systemd_quote(std::string_view arg);
// The status that a unit's LoadState and ActiveState stand for; none for a unit that is not
// found. States without a counterpart (reloading, maintenance, …) are reported as paused,
// which readers take as "other".
std::optional<std::uint32_t> systemd_service_state(std::string_view load_state,
                                                   std::string_view active_state);
// The start type a unit's UnitFileState stands for: enabled is Auto, disabled Demand, masked
// Disabled; none for every other state (static, generated, indirect, …).
std::optional<ServiceStartType> systemd_start_type(std::string_view unit_file_state);

// A service's process as another process watches it end (through a process descriptor, so
// its id cannot be reused meanwhile).
class ServiceProcess {
 public:
  // ESRCH when the process has already ended.
  static std::expected<ServiceProcess, std::error_code> open(std::uint32_t pid);
  ServiceProcess(ServiceProcess&& other) noexcept;
  ServiceProcess& operator=(ServiceProcess&& other) noexcept;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();
  // True once the process has ended, waiting at most `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  explicit ServiceProcess(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// The running service's side.
class ServiceHost {
 public:
  using Handler = std::function<std::uint32_t(const ServiceControl&)>;

  // The manager that started this process: the supervisor's status channel (ZV_SERVICE_FD)
  // or systemd's notification socket (NOTIFY_SOCKET); NoController when neither is there.
  // `name` is the service's, whose start arguments it takes.
  static std::expected<ServiceHost, ServiceMgrError> attach(std::string_view name = {});

  ServiceHost(ServiceHost&&) noexcept;
  ServiceHost& operator=(ServiceHost&&) noexcept;
  ~ServiceHost();

  std::string_view backend() const noexcept;
  // The arguments the service was started with after its name (none when it was started
  // without), and why arguments that came were not taken (empty when none were refused): a
  // systemd record that is not root's alone, or one that does not decode.
  const std::vector<std::string>& start_arguments() const noexcept;
  const std::string& start_arguments_refused() const noexcept;
  // Reports a status; safe from any thread.
  std::expected<void, ServiceMgrError> report(const ServiceStatus& status) const;
  // Runs `body` on the thread "zv-service-main" and hands the manager's controls to
  // `handler` on the calling thread until `body` has returned. Under systemd a SIGTERM is
  // the control Stop (SIGTERM is blocked in this process from here on).
  std::expected<void, ServiceMgrError> dispatch(const Handler& handler, std::function<void()> body);

 private:
  struct Impl;
  explicit ServiceHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform

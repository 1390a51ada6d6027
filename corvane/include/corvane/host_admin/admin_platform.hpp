#pragma once
// The elevated helper's platform: the one road by which its actions reach the host's service
// (its state, start, stop and start type, its installation by `zv-host --install`, the check
// of its program) and the files of the codec actions. Every failure is one line for the
// helper's error dialog, in the dialog language.
//
//   auto platform = locate_helper_paths();   // zv-host in binaries/ beside this program
//   if (!platform) show_error(platform.error());
//   AdminPlatform& admin = **platform;
//   if (auto s = admin.service_state(); s && *s && (*s)->run_state == ServiceRunState::Running)
//     ...
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/control/pipe.hpp"
#include "corvane/host_admin/binary_check.hpp"
#include "corvane/host_admin/service_query.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/toml/toml.hpp"

namespace corvane::host_admin {

class AdminPlatform {
 public:
  virtual ~AdminPlatform() = default;
  // None: the service is not installed.
  virtual std::expected<std::optional<ServiceInfo>, std::string> service_state() = 0;
  // A start of a running service and a stop of a stopped one succeed; neither waits.
  virtual std::expected<void, std::string> start_service() = 0;
  virtual std::expected<void, std::string> stop_service() = 0;
  // Other fails with admin.win.start_type_unknown before the service is looked at.
  virtual std::expected<void, std::string> set_start_type(ServiceStartType type) = 0;
  // Runs `zv-host --install` and waits for its end.
  virtual std::expected<void, std::string> install_host() = 0;
  // Whether the service's configuration holds a PIN (a non-blank pin_hash, else a non-blank
  // pin, in [auth]).
  virtual std::expected<bool, std::string> read_pin_state() = 0;
  // To the running service over t2, else (a missing service too) by `zv-host --set-pin`.
  virtual std::expected<void, std::string> set_pin(std::string_view pin) = 0;
  // The installed service's program (`use_host_exe` false) or the helper's zv-host (true):
  // none when safe, else the text that tells the user why not.
  virtual std::expected<std::optional<std::string>, std::string> check_service_binary(
      bool use_host_exe) = 0;
  // The values of `keys` (none: not set), from the running service over t2 (its revision is
  // kept for the apply) or from the configuration file (the revision cleared).
  virtual std::expected<std::map<std::string, std::optional<std::string>>, std::string>
  read_service_config(const std::vector<std::string>& keys) = 0;
  // The change, to the running service over t2 with the kept revision or, while it is stopped
  // and nothing was kept, by `zv-host --set-config`; the keys that need a restart. A state
  // other than the one of the read is the plain text "conflict".
  virtual std::expected<std::vector<std::string>, std::string> apply_config(
      const std::map<std::string, nlohmann::json>& set, const std::vector<std::string>& unset) = 0;
  // The pause between two looks at the service's state.
  virtual void sleep(std::uint64_t seconds, std::uint32_t nanoseconds) = 0;
  // The configuration file's text; none when there is none.
  virtual std::expected<std::optional<std::string>, std::string> read_service_config_text() = 0;
  // Right before the action's first change: the application that started the helper is told
  // and answers once it is ready for it (helper_link.hpp).
  virtual void before_acting() {}
};

class CodecPlatform {
 public:
  virtual ~CodecPlatform() = default;
  // The codec file the application staged in the invoking user's temporary folder.
  virtual std::expected<std::string, std::string> read_staged_codec() = 0;
  // The folder of the service's program, or of the helper's zv-host without a service.
  virtual std::expected<std::filesystem::path, std::string> host_install_dir() = 0;
  // None when `folder`/zv-host is safe, else the objection.
  virtual std::expected<std::optional<std::string>, std::string> check_host_binary_in(
      const std::filesystem::path& folder) = 0;
  virtual std::expected<std::string, std::string> read_codec_file(
      const std::filesystem::path& path) = 0;
};

inline constexpr std::size_t kCodecFileMax = 4194304;
// The room of the PIN line handed to `zv-host --set-pin`: always on the heap (never in a
// string's inline buffer, which no allocator zeroes), whatever the PIN's length.
inline constexpr std::size_t kPinLineCapacity = 200;

// What the helper trusts: its zv-host, the service's data folder and the run folder in use.
struct HelperPaths {
  std::filesystem::path host_exe;
  std::filesystem::path program_data_dir;
  std::filesystem::path run_dir;
};

class LinuxAdminPlatform final : public AdminPlatform, public CodecPlatform {
 public:
  // `opener` reaches the running service (the product's control pipe when none is given).
  LinuxAdminPlatform(HelperPaths paths, std::unique_ptr<zv::platform::ServiceManager> manager,
                     std::shared_ptr<control::ControlOpener> opener = nullptr);

  const HelperPaths& paths() const noexcept { return paths_; }
  zv::platform::ServiceManager& manager() noexcept { return *manager_; }

  std::expected<std::optional<ServiceInfo>, std::string> service_state() override;
  std::expected<void, std::string> start_service() override;
  std::expected<void, std::string> stop_service() override;
  std::expected<void, std::string> set_start_type(ServiceStartType type) override;
  std::expected<void, std::string> install_host() override;
  std::expected<bool, std::string> read_pin_state() override;
  std::expected<void, std::string> set_pin(std::string_view pin) override;
  std::expected<std::optional<std::string>, std::string> check_service_binary(
      bool use_host_exe) override;
  std::expected<std::map<std::string, std::optional<std::string>>, std::string> read_service_config(
      const std::vector<std::string>& keys) override;
  std::expected<std::vector<std::string>, std::string> apply_config(
      const std::map<std::string, nlohmann::json>& set,
      const std::vector<std::string>& unset) override;
  void sleep(std::uint64_t seconds, std::uint32_t nanoseconds) override;
  std::expected<std::optional<std::string>, std::string> read_service_config_text() override;
  void before_acting() override;

  std::expected<std::string, std::string> read_staged_codec() override;
  std::expected<std::filesystem::path, std::string> host_install_dir() override;
  std::expected<std::optional<std::string>, std::string> check_host_binary_in(
      const std::filesystem::path& folder) override;
  std::expected<std::string, std::string> read_codec_file(
      const std::filesystem::path& path) override;

  // The service's configuration revision the last read saw (the configuration actions').
  struct Revision {
    std::mutex lock;
    std::optional<std::string> value;
  };
  const std::shared_ptr<Revision>& config_revision() const noexcept { return revision_; }

 private:
  HelperPaths paths_;
  std::unique_ptr<zv::platform::ServiceManager> manager_;
  std::expected<void, std::string> run_one_shot(const zv::platform::SpawnRequest& command,
                                                std::string_view input, std::string_view what);

  std::shared_ptr<control::ControlOpener> opener_;
  std::shared_ptr<Revision> revision_ = std::make_shared<Revision>();
};

// The helper's paths: zv-host in "binaries" beside this program (admin.win.zv_host_missing
// when it is not a regular file), the data folder ZV_DATA_DIR of the helper's environment or
// /var/lib/zv, and the service's run folder; with the machine's service manager.
std::expected<std::unique_ptr<LinuxAdminPlatform>, std::string> locate_helper_paths();
HelperPaths helper_paths_for(const std::filesystem::path& own_program);
std::filesystem::path service_config_file(const HelperPaths& paths);

// The start of a run of `host_exe`, refused (admin.win.zv_host_refused {reason, path}) when it
// is unsafe: a cleared environment of exactly PATH, ZV_DATA_DIR and ZV_RUN_DIR, its own folder
// as the working folder, its standard streams on pipes (the runner gives it no input unless
// asked and throws its output away). The callers add the arguments.
std::expected<zv::platform::SpawnRequest, std::string> zv_host_command(const HelperPaths& paths);

struct ZvHostRun {
  zv::platform::ChildExit exit;
  std::string error_output;  // its standard error (the last 64 KiB)
};
struct ZvHostRunError {
  bool input = false;  // the write of the standard input failed (else the start or the wait)
  std::error_code code;
};
// Starts `request`, writes `input` whole to its standard input and closes it, and waits for its
// end while reading its output. A write that takes no bytes is FileErrc::write_zero; after a
// failed write the child is not waited for.
std::expected<ZvHostRun, ZvHostRunError> run_zv_host(const zv::platform::SpawnRequest& request,
                                                     std::string_view input = {});

// The configuration file's table: empty when there is no file; a read or parse failure is the
// path, ": " and the text.
std::expected<zv::toml::Document, std::string> load_service_config_table(
    const std::filesystem::path& data_dir);
// A key "section.key…" in the table: a string's text, another value as written; none when a
// part is missing or not a table.
std::optional<std::string> config_value_text(const zv::toml::Document& doc, std::string_view key);
// The line `zv-host --set-config` reads: {"set":{…},"unset":[…]}, compact, no line feed.
std::string set_config_line(const std::map<std::string, nlohmann::json>& set,
                            const std::vector<std::string>& unset);

// Nothing for exit code 0; else admin.win.exit_code {what, code, tail: the last line of the
// standard error, trimmed}.
std::expected<void, std::string> check_zv_host_exit(const ZvHostRun& run, std::string_view what);
// The last line of a program's standard error, trimmed (a final line feed ends it; a carriage
// return before a line feed is dropped; invalid UTF-8 replaced).
std::string error_output_tail(std::string_view output);

}  // namespace corvane::host_admin

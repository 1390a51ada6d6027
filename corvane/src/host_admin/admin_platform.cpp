#include "corvane/host_admin/admin_platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "corvane/host_admin/admin_temp.hpp"
#include "corvane/host_admin/checked_file.hpp"
#include "corvane/host_admin/t2_calls.hpp"
#include "dialog_text.hpp"
#include "zv/control/wipe.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/runtime/task_clock.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::host_admin {

namespace fs = std::filesystem;
namespace pf = zv::platform;

namespace {

constexpr std::size_t kErrorOutputKept = 64 * 1024;

std::string not_installed_text() {
  return dialog_text("admin.err.not_installed");
}

// A manager's failure of `operation`, a missing service as admin.err.not_installed.
std::string manager_failure(std::string_view operation, const pf::ServiceMgrError& e) {
  if (e.kind == pf::ServiceMgrError::Kind::DoesNotExist) return not_installed_text();
  return service_failure_text(operation, e);
}

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The objection to `path`, or none when it is safe.
std::expected<std::optional<std::string>, std::string> objection_to(const fs::path& path) {
  auto finding = check_binary_path(path);
  if (!finding) return std::unexpected(finding.error());
  if (!*finding) return std::nullopt;
  return unsafe_binary_text(path, **finding);
}

}  // namespace

LinuxAdminPlatform::LinuxAdminPlatform(HelperPaths paths,
                                       std::unique_ptr<pf::ServiceManager> manager,
                                       std::shared_ptr<control::ControlOpener> opener)
    : paths_(std::move(paths)),
      manager_(std::move(manager)),
      opener_(opener ? std::move(opener) : control::control_pipe_opener()) {}

std::expected<std::optional<ServiceInfo>, std::string> LinuxAdminPlatform::service_state() {
  return query_service_state(*manager_);
}

std::expected<void, std::string> LinuxAdminPlatform::start_service() {
  auto r = manager_->start(kHostServiceName);
  if (!r && r.error().kind != pf::ServiceMgrError::Kind::AlreadyRunning)
    return std::unexpected(manager_failure("start", r.error()));
  return {};
}

std::expected<void, std::string> LinuxAdminPlatform::stop_service() {
  auto r = manager_->stop(kHostServiceName);
  if (!r && r.error().kind != pf::ServiceMgrError::Kind::NotActive)
    return std::unexpected(manager_failure("stop", r.error()));
  return {};
}

std::expected<void, std::string> LinuxAdminPlatform::set_start_type(ServiceStartType type) {
  pf::ServiceStartType to = pf::ServiceStartType::Demand;
  switch (type) {
    case ServiceStartType::Auto:
      to = pf::ServiceStartType::Auto;
      break;
    case ServiceStartType::Demand:
      to = pf::ServiceStartType::Demand;
      break;
    case ServiceStartType::Disabled:
      to = pf::ServiceStartType::Disabled;
      break;
    case ServiceStartType::Other:
      return std::unexpected(dialog_text("admin.win.start_type_unknown"));
  }
  auto r = manager_->set_start_type(kHostServiceName, to);
  if (!r) return std::unexpected(manager_failure("set_start_type", r.error()));
  return {};
}

std::expected<void, std::string> LinuxAdminPlatform::install_host() {
  auto command = zv_host_command(paths_);
  if (!command) return std::unexpected(command.error());
  command->args.push_back("--install");
  return run_one_shot(*command, {}, "zv-host --install");
}

// A one-shot zv-host run with `input` and its checked end; `what` names it in every failure.
std::expected<void, std::string> LinuxAdminPlatform::run_one_shot(const pf::SpawnRequest& command,
                                                                  std::string_view input,
                                                                  std::string_view what) {
  auto run = run_zv_host(command, input);
  if (!run && run.error().input)
    return std::unexpected("stdin zv-host: " + pf::os_error_text(run.error().code));
  if (!run) return std::unexpected(std::string(what) + ": " + pf::os_error_text(run.error().code));
  return check_zv_host_exit(*run, what);
}

std::expected<bool, std::string> LinuxAdminPlatform::read_pin_state() {
  auto doc = load_service_config_table(paths_.program_data_dir);
  if (!doc) return std::unexpected(doc.error());
  const auto* auth = doc->root.find("auth");
  if (!auth || !auth->is_table()) return false;
  const auto non_blank = [](const zv::toml::Value* v) {
    return v && v->is_string() && !zv::text::trim_unicode_space(v->as_string()).empty();
  };
  if (non_blank(auth->as_table().find("pin_hash"))) return true;
  return non_blank(auth->as_table().find("pin"));
}

std::expected<void, std::string> LinuxAdminPlatform::set_pin(std::string_view pin) {
  auto state = service_state();
  if (!state) return std::unexpected(state.error());
  if (*state && (*state)->run_state == ServiceRunState::Running) {
    auto clock = zv::runtime::steady_task_clock();
    return run_on_private_runtime(
        t2_set_pin(*opener_, *clock, zv::control::SetPin{2, zv::control::SecretText(pin)}));
  }
  auto command = zv_host_command(paths_);
  if (!command) return std::unexpected(command.error());
  command->args = {"--set-pin", "--config", service_config_file(paths_).string(), "--pin-stdin"};
  // The PIN line lives in memory that is zeroed when it is freed, whatever the run gives.
  zv::control::WipedString line;
  line.reserve(kPinLineCapacity);
  line.assign(pin.data(), pin.size());
  line += '\n';
  auto done = run_one_shot(*command, zv::control::view_of(line), "zv-host --set-pin");
  zv::control::wipe_string(line);
  return done;
}

std::expected<std::map<std::string, std::optional<std::string>>, std::string>
LinuxAdminPlatform::read_service_config(const std::vector<std::string>& keys) {
  auto state = service_state();
  if (!state) return std::unexpected(state.error());
  std::map<std::string, std::optional<std::string>> values;
  if (*state && (*state)->run_state == ServiceRunState::Running) {
    auto clock = zv::runtime::steady_task_clock();
    auto config = run_on_private_runtime(t2_get_config(*opener_, *clock));
    if (!config) return std::unexpected(config.error());
    {
      std::lock_guard lock(revision_->lock);
      revision_->value = config->revision;
    }
    for (const auto& key : keys) {
      const auto found = config->values.find(key);
      if (found == config->values.end())
        values[key] = std::nullopt;
      else
        values[key] =
            found->second.is_string() ? found->second.get<std::string>() : found->second.dump();
    }
    return values;
  }
  {
    std::lock_guard lock(revision_->lock);
    revision_->value.reset();
  }
  // A file that cannot be read or parsed counts as one that sets nothing.
  auto doc = load_service_config_table(paths_.program_data_dir);
  for (const auto& key : keys) values[key] = doc ? config_value_text(*doc, key) : std::nullopt;
  return values;
}

std::expected<std::vector<std::string>, std::string> LinuxAdminPlatform::apply_config(
    const std::map<std::string, nlohmann::json>& set, const std::vector<std::string>& unset) {
  std::optional<std::string> revision;
  {
    std::lock_guard lock(revision_->lock);
    revision = revision_->value;
  }
  auto state = service_state();
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected(not_installed_text());
  switch ((*state)->run_state) {
    case ServiceRunState::Running: {
      if (!revision) return std::unexpected(std::string(kConflictText));
      auto clock = zv::runtime::steady_task_clock();
      return run_on_private_runtime(t2_set_config(*opener_, *clock, *revision, set, unset));
    }
    case ServiceRunState::Stopped:
      break;
    default:
      return std::unexpected(dialog_text("admin.win.service_busy"));
  }
  if (revision) return std::unexpected(std::string(kConflictText));
  auto command = zv_host_command(paths_);
  if (!command) return std::unexpected(command.error());
  command->args = {"--set-config", "--config", service_config_file(paths_).string()};
  auto done = run_one_shot(*command, set_config_line(set, unset), "zv-host --set-config");
  if (!done) return std::unexpected(done.error());
  return std::vector<std::string>{};
}

std::expected<std::optional<std::string>, std::string>
LinuxAdminPlatform::read_service_config_text() {
  auto text = pf::read_whole_file(service_config_file(paths_));
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!text)
    return std::unexpected(
        dialog_text("admin.win.service_config", {{"detail", pf::os_error_text(text.error())}}));
  if (zv::toml::find_invalid_utf8(*text) != std::string::npos)
    return std::unexpected(dialog_text(
        "admin.win.service_config",
        {{"detail", pf::os_error_text(std::make_error_code(std::errc::illegal_byte_sequence))}}));
  return std::move(*text);
}

std::expected<std::optional<std::string>, std::string> LinuxAdminPlatform::check_service_binary(
    bool use_host_exe) {
  if (use_host_exe) return objection_to(paths_.host_exe);
  auto program = service_binary_path(*manager_);
  if (!program) return std::unexpected(program.error());
  if (!*program) return std::unexpected(not_installed_text());
  return objection_to(**program);
}

void LinuxAdminPlatform::sleep(std::uint64_t seconds, std::uint32_t nanoseconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds) +
                              std::chrono::nanoseconds(nanoseconds));
}

std::expected<std::string, std::string> LinuxAdminPlatform::read_staged_codec() {
  auto folder = checked_admin_temp_dir();
  if (!folder) return std::unexpected(folder.error());
  return read_checked_file(*folder / kStagedCodecName, kCodecFileMax,
                           dialog_text("admin.what.codec_file"));
}

std::expected<fs::path, std::string> LinuxAdminPlatform::host_install_dir() {
  auto state = query_service_state(*manager_);
  if (!state) return std::unexpected(state.error());
  fs::path program = paths_.host_exe;
  if (*state) {
    auto raw = read_service_image_path(*manager_);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::unexpected(not_installed_text());
    auto parsed = parse_image_path(**raw);
    if (!parsed)
      return std::unexpected(dialog_text("admin.win.image_path_unparsable", {{"raw", **raw}}));
    program = *parsed;
  }
  if (!program.has_parent_path()) return std::unexpected(dialog_text("admin.win.no_zv_host_dir"));
  return program.parent_path();
}

std::expected<std::optional<std::string>, std::string> LinuxAdminPlatform::check_host_binary_in(
    const fs::path& folder) {
  return objection_to(folder / "zv-host");
}

std::expected<std::string, std::string> LinuxAdminPlatform::read_codec_file(const fs::path& path) {
  return read_checked_file(path, kCodecFileMax, dialog_text("admin.what.codec"));
}

HelperPaths helper_paths_for(const fs::path& own_program) {
  HelperPaths paths;
  paths.host_exe = own_program.parent_path() / "binaries" / "zv-host";
  const char* data = std::getenv("ZV_DATA_DIR");
  paths.program_data_dir = data && *data ? fs::path(data) : fs::path("/var/lib/zv");
  paths.run_dir = pf::service_run_dir();
  return paths;
}

fs::path service_config_file(const HelperPaths& paths) {
  return paths.program_data_dir / "config.toml";
}

std::expected<std::unique_ptr<LinuxAdminPlatform>, std::string> locate_helper_paths() {
  auto own = pf::own_program_path();
  if (!own) return std::unexpected("current_exe: " + pf::os_error_text(own.error()));
  HelperPaths paths = helper_paths_for(*own);
  if (!regular_file_at(paths.host_exe))
    return std::unexpected(
        dialog_text("admin.win.zv_host_missing", {{"path", paths.host_exe.string()}}));
  return std::make_unique<LinuxAdminPlatform>(std::move(paths), pf::system_service_manager());
}

std::expected<pf::SpawnRequest, std::string> zv_host_command(const HelperPaths& paths) {
  auto finding = check_binary_path(paths.host_exe);
  if (!finding) return std::unexpected(finding.error());
  if (*finding)
    return std::unexpected(dialog_text(
        "admin.win.zv_host_refused",
        {{"reason", unsafe_reason_text((*finding)->reason)}, {"path", (*finding)->path.string()}}));
  pf::SpawnRequest request;
  request.program = paths.host_exe;
  request.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                 "ZV_DATA_DIR=" + paths.program_data_dir.string(),
                 "ZV_RUN_DIR=" + paths.run_dir.string()};
  request.cwd = paths.host_exe.has_parent_path() ? paths.host_exe.parent_path() : fs::path(".");
  request.std_pipes = true;
  return request;
}

std::expected<ZvHostRun, ZvHostRunError> run_zv_host(const pf::SpawnRequest& request,
                                                     std::string_view input) {
  auto child = pf::Spawner::process().spawn(request);
  if (!child) return std::unexpected(ZvHostRunError{.code = child.error().code});
  pf::StdPipes pipes = child->take_std_pipes();
  ZvHostRun run;
  // The input whole, then its end. (The child's ends close with this object; the child is
  // not waited for after a failed write.)
  while (!input.empty()) {
    const ssize_t n = ::write(pipes.input.get(), input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      const std::error_code e =
          n == 0 ? make_error_code(pf::FileErrc::write_zero) : pf::last_os_error();
      return std::unexpected(ZvHostRunError{.input = true, .code = e});
    }
  }
  pipes.input.reset();
  // Both outputs are read to their ends, so the child never blocks on a full pipe.
  pollfd fds[2] = {{pipes.output.get(), POLLIN, 0}, {pipes.error.get(), POLLIN, 0}};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const auto e = pf::last_os_error();
      child->terminate();
      return std::unexpected(ZvHostRunError{.code = e});
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i == 1) {
        run.error_output.append(buf, static_cast<std::size_t>(n));
        if (run.error_output.size() > 2 * kErrorOutputKept)
          run.error_output.erase(0, run.error_output.size() - kErrorOutputKept);
      }
    }
  }
  while (!child->wait_for(std::chrono::hours(1))) {
  }
  auto exit = child->exit_status();
  if (!exit)
    return std::unexpected(
        ZvHostRunError{.code = std::make_error_code(std::errc::no_child_process)});
  run.exit = *exit;
  return run;
}

std::string error_output_tail(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  const auto nl = output.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? output : output.substr(nl + 1);
  if (last.ends_with('\r')) last.remove_suffix(1);
  const std::string valid = zv::text::to_valid_utf8(last);
  return std::string(zv::text::trim_unicode_space(valid));
}

std::expected<void, std::string> check_zv_host_exit(const ZvHostRun& run, std::string_view what) {
  if (!run.exit.signaled && run.exit.value == 0) return {};
  const auto code = static_cast<std::int64_t>(run.exit.code());
  return std::unexpected(
      dialog_text("admin.win.exit_code", {{"what", std::string(what)},
                                          {"code", code},
                                          {"tail", error_output_tail(run.error_output)}}));
}

std::expected<zv::toml::Document, std::string> load_service_config_table(const fs::path& data_dir) {
  const fs::path path = data_dir / "config.toml";
  auto text = pf::read_whole_file(path);
  if (!text && text.error() == std::errc::no_such_file_or_directory) return zv::toml::Document{};
  if (!text) return std::unexpected(path.string() + ": " + pf::os_error_text(text.error()));
  if (zv::toml::find_invalid_utf8(*text) != std::string::npos)
    return std::unexpected(
        path.string() + ": " +
        pf::os_error_text(std::make_error_code(std::errc::illegal_byte_sequence)));
  auto doc = zv::toml::parse(*text);
  if (!doc)
    return std::unexpected(path.string() + ": " +
                           zv::toml::render_error(*text, doc.error().span, doc.error().message));
  return std::move(*doc);
}

std::optional<std::string> config_value_text(const zv::toml::Document& doc, std::string_view key) {
  const zv::toml::Table* table = &doc.root;
  const zv::toml::Value* value = nullptr;
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    const std::string_view part =
        key.substr(start, dot == std::string_view::npos ? key.npos : dot - start);
    if (!table) return std::nullopt;
    value = table->find(part);
    if (!value) return std::nullopt;
    if (dot == std::string_view::npos) break;
    table = value->is_table() ? &value->as_table() : nullptr;
    start = dot + 1;
  }
  if (value->is_string()) return value->as_string();
  const auto span = value->span();
  if (span.end <= doc.text.size() && span.begin < span.end)
    return doc.text.substr(span.begin, span.end - span.begin);
  return std::nullopt;
}

std::string set_config_line(const std::map<std::string, nlohmann::json>& set,
                            const std::vector<std::string>& unset) {
  nlohmann::ordered_json line;
  line["set"] = nlohmann::ordered_json::object();
  for (const auto& [key, value] : set) line["set"][key] = value;
  line["unset"] = unset;
  return line.dump();
}

}  // namespace corvane::host_admin

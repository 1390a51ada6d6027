#include "corvane/host_admin/elevated_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "corvane/host_admin/admin_temp.hpp"
#include "corvane/host_admin/binary_check.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/text/utf8.hpp"

extern char** environ;

namespace corvane::host_admin {

namespace fs = std::filesystem;
namespace pf = zv::platform;
using i18n::UiMessage;

namespace {

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

std::string error_text(int err) {
  return pf::os_error_text(std::error_code(err, std::generic_category()));
}

}  // namespace

nlohmann::json helper_run_json(const HelperRun& run) {
  nlohmann::json j = nlohmann::json::object();
  j["action"] = std::string(json_word(run.action));
  j["cancelled"] = run.cancelled;
  j["exit_code"] = run.exit_code ? nlohmann::json(*run.exit_code) : nlohmann::json(nullptr);
  j["reason"] = run.reason ? nlohmann::json(*run.reason) : nlohmann::json(nullptr);
  return j;
}

std::optional<std::string> unshown_reason(std::string_view error_output) {
  constexpr std::size_t kLongest = 1000;
  std::optional<std::string> found;
  while (!error_output.empty()) {
    const auto end = error_output.find('\n');
    std::string_view line = error_output.substr(0, end);
    error_output =
        end == std::string_view::npos ? std::string_view() : error_output.substr(end + 1);
    if (!line.starts_with(kUnshownReasonPrefix)) continue;
    const std::string text = zv::text::to_valid_utf8(line.substr(kUnshownReasonPrefix.size()));
    const std::string_view trimmed = zv::text::trim_unicode_space(text);
    if (trimmed.empty()) continue;
    found = zv::text::truncate_at_char_boundary(trimmed, kLongest);
  }
  return found;
}

fs::path elevation_program() {
#ifdef ZV_UI_AUTOMATION
  if (const char* with = std::getenv("ZV_TEST_ELEVATE_WITH"); with != nullptr && *with != '\0')
    return with;
#endif
  return "/usr/bin/pkexec";
}

bool elevation_stand_in_built() noexcept {
#ifdef ZV_UI_AUTOMATION
  return true;
#else
  return false;
#endif
}

std::vector<std::string> helper_arguments(AdminAction action, i18n::Lang lang) {
  return {"--host-admin", std::string(command_word(action)), "--lang",
          std::string(i18n::lang_code(lang))};
}

std::expected<pf::ChildProcess, UiMessage> relaunch_elevated(const fs::path& own_program,
                                                             AdminAction action, i18n::Lang lang) {
  // Root runs this file once the prompt is accepted: one that another account could have
  // changed is never offered.
  auto finding = check_binary_path(own_program);
  if (!finding) return std::unexpected(UiMessage::text(finding.error()));
  if (*finding)
    return std::unexpected(UiMessage::key("admin.err.unsafe_binary",
                                          {{"why", unsafe_binary_text(own_program, **finding)}}));
  pf::SpawnRequest request;
  request.program = elevation_program();
  request.args = {own_program.string()};
  const auto words = helper_arguments(action, lang);
  request.args.insert(request.args.end(), words.begin(), words.end());
  request.env = own_environment();
  request.cwd = own_program.has_parent_path() ? own_program.parent_path() : fs::path("/");
  // The helper says there when it acts (helper_link.hpp); its standard error is where a
  // helper without a display leaves its reason.
  request.std_pipes = true;
  auto child = pf::Spawner::process().spawn(request);
  if (!child)
    return std::unexpected(UiMessage::text("pkexec: " + pf::os_error_text(child.error().code)));
  return std::move(*child);
}

std::expected<std::uint32_t, UiMessage> wait_helper_exit(
    const pf::ChildProcess& child, std::optional<std::chrono::milliseconds> limit) {
  if (limit) {
    if (!child.wait_for(*limit))
      return std::unexpected(UiMessage::key("launch.err.helper_unfinished"));
  } else {
    while (!child.wait_for(std::chrono::hours(1))) {
      if (!child.valid()) return std::unexpected(UiMessage::key("launch.err.helper_unfinished"));
    }
  }
  auto end = child.exit_status();
  if (!end) return std::unexpected(UiMessage::key("launch.err.helper_unfinished"));
  return end->code();
}

std::expected<HelperRun, UiMessage> launch_admin_helper_of(const fs::path& own_program,
                                                           AdminAction action, i18n::Lang lang,
                                                           const BeforeActing& before_acting) {
  auto run = [&]() -> std::expected<HelperRun, UiMessage> {
    auto child = relaunch_elevated(own_program, action, lang);
    if (!child) return std::unexpected(child.error());
    const std::string error_output = follow_helper(*child, child->take_std_pipes(), before_acting);
    auto code = wait_helper_exit(*child);
    if (!code) return std::unexpected(code.error());
    if (*code == kElevationDismissed || *code == kElevationNotAuthorized)
      return HelperRun{.action = action, .cancelled = true, .exit_code = std::nullopt};
    return HelperRun{.action = action,
                     .cancelled = false,
                     .exit_code = *code,
                     .reason = unshown_reason(error_output)};
  }();
  if (action == AdminAction::ApplySettings) ::unlink(plan_file_path().c_str());
  return run;
}

std::expected<HelperRun, UiMessage> launch_admin_helper(AdminAction action, i18n::Lang lang,
                                                        const BeforeActing& before_acting) {
  auto own = pf::own_program_path();
  if (!own)
    return std::unexpected(UiMessage::text("current_exe: " + pf::os_error_text(own.error())));
  return launch_admin_helper_of(*own, action, lang, before_acting);
}

std::expected<void, std::string> stage_file(const fs::path& path,
                                            std::span<const std::uint8_t> bytes) {
  ::unlink(path.c_str());  // a file only: anything else stays and refuses the creation
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n == 0 ? "failed to write whole buffer" : error_text(errno);
      ::close(fd);
      return std::unexpected(path.string() + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(path.string() + ": " + error_text(errno));
  return {};
}

std::expected<HelperRun, UiMessage> launch_codec_helper_of(
    const fs::path& own_program, AdminAction action,
    std::optional<std::span<const std::uint8_t>> library, i18n::Lang lang) {
  if (!library) return launch_admin_helper_of(own_program, action, lang);
  auto folder = prepare_admin_temp_dir();
  if (!folder) return std::unexpected(UiMessage::text(folder.error()));
  const fs::path staged = staged_codec_path();
  if (auto written = stage_file(staged, *library); !written)
    return std::unexpected(UiMessage::text(written.error()));
  auto run = launch_admin_helper_of(own_program, action, lang);
  ::unlink(staged.c_str());
  return run;
}

std::expected<HelperRun, UiMessage> launch_codec_helper(
    AdminAction action, std::optional<std::span<const std::uint8_t>> library, i18n::Lang lang) {
  auto own = pf::own_program_path();
  if (!own)
    return std::unexpected(UiMessage::text("current_exe: " + pf::os_error_text(own.error())));
  return launch_codec_helper_of(*own, action, library, lang);
}

}  // namespace corvane::host_admin

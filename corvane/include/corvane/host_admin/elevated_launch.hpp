#pragma once
// The application's side of the elevated helper: its own program started again as root for one
// action through pkexec (`pkexec <Corvane> --host-admin WORD --lang L`), waited for without a
// limit, and its exit code handed back; the plan file goes after a settings run, whatever
// happened, and a staged codec library after a codec run. These calls block: callers run them
// on the blocking pool, never on the interface's thread.
//
//   auto run = launch_admin_helper(AdminAction::Restart, i18n::Lang::en);
//   if (run && run->cancelled) ...             // the user refused the elevation prompt
//   if (run) code = *run->exit_code;           // 0, 6, 10–19, 20, …
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/host_admin/admin_action.hpp"
#include "corvane/i18n/lang.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/platform/child_process.hpp"

namespace corvane::host_admin {

struct HelperRun {
  AdminAction action = AdminAction::ApplySettings;
  bool cancelled = false;                  // the prompt was refused: the helper never ran
  std::optional<std::uint32_t> exit_code;  // none when cancelled
  // The failure text that the helper could show in no window of its own (it had no display),
  // from its standard error; none when there is no such text.
  std::optional<std::string> reason;
  bool operator==(const HelperRun&) const = default;
};
// {"action": the JSON word, "cancelled": …, "exit_code": a number or null, "reason": a text
// or null}.
nlohmann::json helper_run_json(const HelperRun& run);

// The helper writes each failure text that it could show in no window to its standard error as
// one line: this prefix, then the text. Nothing else it writes there reaches the user.
inline constexpr std::string_view kUnshownReasonPrefix = "corvane-host-admin: ";
// The text of the last such line of `error_output` (blanks at its ends removed, invalid UTF-8
// replaced, at most 1000 bytes); none when there is none or it is empty.
std::optional<std::string> unshown_reason(std::string_view error_output);

// pkexec's own codes for a refused or failed authorisation.
inline constexpr std::uint32_t kElevationDismissed = 126;
inline constexpr std::uint32_t kElevationNotAuthorized = 127;

// The program that asks for elevation: /usr/bin/pkexec; in a build the tests drive, the one
// that ZV_TEST_ELEVATE_WITH names when it is set.
std::filesystem::path elevation_program();
// Whether this build takes ZV_TEST_ELEVATE_WITH (a build the tests drive).
bool elevation_stand_in_built() noexcept;

// "--host-admin", the action's command-line word, "--lang", "ru" | "en" | "de".
std::vector<std::string> helper_arguments(AdminAction action, i18n::Lang lang);

// Starts the elevation program for `own_program` (checked first: a program or folder that an
// account other than root could change is refused with admin.err.unsafe_binary, nothing
// started); a failed start is "pkexec: " and the system's text.
std::expected<zv::platform::ChildProcess, i18n::UiMessage> relaunch_elevated(
    const std::filesystem::path& own_program, AdminAction action, i18n::Lang lang);

// The helper's exit code (128 + the signal for one that was killed); none of a limit is
// given, it waits as long as the helper runs. launch.err.helper_unfinished when the end
// cannot be read or the limit passes.
std::expected<std::uint32_t, i18n::UiMessage> wait_helper_exit(
    const zv::platform::ChildProcess& child,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The end of a helper started with its standard streams on pipes: its exit code and the last
// 16 KiB of its standard error. Both outputs are read while it runs, so it never blocks on a
// full pipe; once it has ended, only what the pipes already hold is read (a process it left
// behind may keep them open). launch.err.helper_unfinished when the end cannot be read.
struct HelperExit {
  std::uint32_t code = 0;
  std::string error_output;
};
std::expected<HelperExit, i18n::UiMessage> collect_helper_end(zv::platform::ChildProcess& child);

// The whole run for this program's own file; the elevation program's 126 and 127 are a
// refused prompt. After `settings` the plan file is removed.
std::expected<HelperRun, i18n::UiMessage> launch_admin_helper(AdminAction action, i18n::Lang lang);
// The same for a given program file (the tests' copies).
std::expected<HelperRun, i18n::UiMessage> launch_admin_helper_of(
    const std::filesystem::path& own_program, AdminAction action, i18n::Lang lang);

// A codec action: with `library` (installation) its bytes are staged first as
// "corvane-openh264.so" in the hand-over folder (a file already there removed, the new one
// created afresh; a failure is the path, ": " and the text, and no helper runs), and removed
// after the run.
std::expected<HelperRun, i18n::UiMessage> launch_codec_helper(
    AdminAction action, std::optional<std::span<const std::uint8_t>> library, i18n::Lang lang);
std::expected<HelperRun, i18n::UiMessage> launch_codec_helper_of(
    const std::filesystem::path& own_program, AdminAction action,
    std::optional<std::span<const std::uint8_t>> library, i18n::Lang lang);

// Writes `bytes` into a new file at `path` (whatever stood there as a file removed first; the
// creation fails while anything is still there); the path, ": " and the text on failure.
std::expected<void, std::string> stage_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes);

}  // namespace corvane::host_admin

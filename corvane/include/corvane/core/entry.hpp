#pragma once
// The program's command line, judged before anything else runs.
//
//   Corvane                                   the desktop application
//   Corvane --autostart                       the same, its main window hidden (exactly this)
//   Corvane --host-admin ACTION [--lang L]    the elevated helper for one administrative action
//
// One argument that shows administrative intent anywhere selects the helper's path; a command
// line on that path that is not exactly one of the two forms ends the program with code 2.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/host_admin/admin_action.hpp"
#include "corvane/i18n/lang.hpp"

namespace corvane {

// Exit codes of the program.
inline constexpr int kExitBadAdminForm = 2;
inline constexpr int kExitElevated = 3;
inline constexpr int kExitFatal = 101;

// `arg` with its ASCII letters lower-cased and its leading "-" and "/" removed begins with
// "host-admin".
bool shows_admin_intent(std::string_view arg) noexcept;

// The helper's form: its action and, with "--lang", its language (nothing: detect it).
struct AdminForm {
  host_admin::AdminAction action;
  std::optional<i18n::Lang> lang;
  bool operator==(const AdminForm&) const = default;
};
struct RunApplication {
  bool operator==(const RunApplication&) const = default;
};
struct BadAdminForm {
  bool operator==(const BadAdminForm&) const = default;
};
using EntryDecision = std::variant<RunApplication, AdminForm, BadAdminForm>;

// Judges the arguments after the program name.
EntryDecision decide_entry(std::span<const std::string> args);

// Whether the main window starts hidden: the arguments are exactly "--autostart".
bool starts_hidden(std::span<const std::string> args) noexcept;

// The arguments without WebKitWebDriver's "--automation" (programs built for window tests only).
std::vector<std::string> without_automation_flag(std::span<const std::string> args);
bool has_automation_flag(std::span<const std::string> args) noexcept;

}  // namespace corvane

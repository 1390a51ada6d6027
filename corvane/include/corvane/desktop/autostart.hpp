#pragma once
// Starting the application hidden when the user signs in: the XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/corvane.desktop" (else "$HOME/.config/autostart/…") whose Exec
// is this program's full path, quoted, then " --autostart". The settings page's switch
// (`autostart_set`, `autostart_status`) writes, deletes and reads it; app.toml is not involved.
//
// Failures are keyed messages: autostart.err.exe_path {error}, and autostart.err.read, .write
// and .delete {code}, the code an errno.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/answer.hpp"
#include "corvane/i18n/message.hpp"

namespace corvane {

struct AutostartView {
  bool enabled = false;  // the entry exists
  bool stale = false;    // it exists and starts something other than this program
  bool operator==(const AutostartView&) const = default;
};

template <>
struct AnswerJson<AutostartView> {
  static void write(JsonWriter& w, const AutostartView& v) {
    w.begin_object().key("enabled").boolean(v.enabled).key("stale").boolean(v.stale).end_object();
  }
};

// The longest Exec value read (in characters); a longer one is autostart.err.read with E2BIG.
inline constexpr std::size_t kAutostartExecMaxChars = 1023;

// The entry's file; none without XDG_CONFIG_HOME or HOME.
std::optional<std::filesystem::path> autostart_entry_path();
// The Exec value that starts `program` hidden: the path in double quotes with the Desktop
// Entry escapes (`"`, `` ` ``, `$` and `\` escaped inside the quotes, `%` doubled, control
// characters as string escapes), then " --autostart".
std::string autostart_exec_value(const std::filesystem::path& program);
// The whole entry that starts `program`.
std::string autostart_entry_text(const std::filesystem::path& program);
// The Exec value of the [Desktop Entry] group of an entry's text, as written; none without one.
std::optional<std::string> desktop_entry_exec(std::string_view text);

// The entry at `entry` against the one `program` would write.
std::expected<AutostartView, i18n::UiMessage> autostart_view_at(
    const std::filesystem::path& entry, const std::filesystem::path& program);
// Writes (`on`) or deletes the entry at `entry`, then reads it back. Deleting a missing entry
// counts as done.
std::expected<AutostartView, i18n::UiMessage> set_autostart_at(const std::filesystem::path& entry,
                                                               const std::filesystem::path& program,
                                                               bool on);

// The product's, for the running program and the user's entry.
std::expected<AutostartView, i18n::UiMessage> autostart_view();
std::expected<AutostartView, i18n::UiMessage> set_autostart(bool on);

}  // namespace corvane

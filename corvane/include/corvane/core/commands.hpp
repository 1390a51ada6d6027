#pragma once
// The commands the pages invoke, how each runs, and which window may invoke it: one table,
// commands.def, from which the enum, the kinds the dispatcher checks at compile time and the
// permission check come.
//
//   static_assert(command_kind(CommandId::status) == CommandKind::inline_task);
//   find_command("get_state");   // matched exactly (bytes, case-sensitive), without allocating
//   acl_permits("panel", "panel_ready");
//
// The permission check comes first, before any name lookup of the dispatcher: a window may invoke
// the commands of its own column (`main` every command but the four "panel_" ones, `panel`
// exactly those four); every other (label, name) pair, unknown names included, is refused with
// `acl_refusal_text(name)`.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

enum class CommandId : std::uint8_t {
#define CORVANE_COMMAND(name, kind, window) name,
#include "corvane/core/commands.def"
#undef CORVANE_COMMAND
};

// How a command runs. Inline commands and wrappers answer inside the dispatcher call, on the
// thread of the windows; the two task kinds run on the run time "corvane-rt" and answer when
// their body ends.
enum class CommandKind : std::uint8_t { inline_body, inline_task, wrapper, wrapper_task };
constexpr bool runs_as_task(CommandKind kind) noexcept {
  return kind == CommandKind::inline_task || kind == CommandKind::wrapper_task;
}

// The window whose permissions include the command.
enum class CommandWindow : std::uint8_t { main, panel };

struct CommandInfo {
  CommandId id;
  std::string_view name;
  CommandKind kind;
  CommandWindow window;
};

inline constexpr std::array kCommands = {
#define CORVANE_COMMAND(name, kind, window) \
  CommandInfo{CommandId::name, #name, CommandKind::kind, CommandWindow::window},
#include "corvane/core/commands.def"
#undef CORVANE_COMMAND
};
inline constexpr std::size_t kCommandCount = kCommands.size();

constexpr const CommandInfo& command_info(CommandId id) noexcept {
  return kCommands[static_cast<std::size_t>(id)];
}
constexpr CommandKind command_kind(CommandId id) noexcept {
  return command_info(id).kind;
}
constexpr std::string_view command_name(CommandId id) noexcept {
  return command_info(id).name;
}
inline std::span<const CommandInfo> all_commands() noexcept {
  return kCommands;
}

// The commands whose bodies run as tasks, by id: what the dispatcher's attach checks.
template <CommandId Id>
inline constexpr bool kRunsAsTask = runs_as_task(command_kind(Id));

// The command named exactly `name`; allocates nothing.
std::optional<CommandId> find_command(std::string_view name) noexcept;

// Window labels of the application.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPanelLabel = "panel";

// The shell's own call through which a page emits an event (granted to `main` only; every
// window may listen, which needs no call).
inline constexpr std::string_view kEmitCall = "shell:emit";

// Whether the window labelled `label` may make the call `name` (a command, or kEmitCall), or
// invoke the command `id`.
bool acl_permits(std::string_view label, std::string_view name) noexcept;
bool acl_permits(std::string_view label, CommandId id) noexcept;
// "Command <name> not allowed by ACL".
std::string acl_refusal_text(std::string_view name);
// "Command <name> not found": a permitted command without a body.
std::string not_found_text(std::string_view name);

}  // namespace corvane

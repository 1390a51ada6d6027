#pragma once
// The 53 commands the pages invoke, how each runs, and which window may invoke it.
//
// Names are matched exactly (bytes, case-sensitive), without allocating:
// `find_command("get_state")`. The permission check comes first, before any name lookup of the
// dispatcher: `main` may invoke the 49 commands whose names do not begin with "panel_", `panel`
// exactly the four that do; every other (label, name) pair, unknown names included, is refused with
// `acl_refusal_text(name)`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

enum class CommandId : std::uint8_t {
  app_host_disconnect,
  app_host_refresh,
  app_host_set_pin,
  app_host_start,
  app_host_status,
  app_host_stop,
  autostart_set,
  autostart_status,
  clipboard_text,
  connect,
  disconnect,
  disconnect_client,
  favorite_edit,
  favorite_toggle,
  forget_host,
  forget_host_key,
  get_client_settings,
  get_state,
  host_admin,
  host_role_set,
  host_role_status,
  host_settings,
  host_settings_apply,
  host_status,
  i18n_bundle,
  list_hosts,
  mac_host_agent,
  mac_host_permissions,
  mac_host_set_pin,
  open_logs,
  openh264_install,
  openh264_license,
  openh264_remove,
  openh264_status,
  panel_action,
  panel_extent,
  panel_ready,
  panel_visible,
  replace_fingerprint,
  save_client_settings,
  session_status,
  set_language,
  set_show_advanced,
  set_theme,
  share_copy,
  show_stream_window,
  status,
  trust_fingerprint,
  update_cancel,
  update_check_now,
  update_install,
  update_prepare,
  update_set_check,
  update_status,
};
inline constexpr std::size_t kCommandCount = 54;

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

const CommandInfo& command_info(CommandId id) noexcept;
std::span<const CommandInfo> all_commands() noexcept;
inline std::string_view command_name(CommandId id) noexcept {
  return command_info(id).name;
}

// The command named exactly `name`; allocates nothing.
std::optional<CommandId> find_command(std::string_view name) noexcept;

// Window labels of the application.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPanelLabel = "panel";

// The shell's own call through which a page emits an event (granted to `main` only; every
// window may listen, which needs no call).
inline constexpr std::string_view kEmitCall = "shell:emit";

// Whether the window labelled `label` may make the call `name` (a command, or kEmitCall).
bool acl_permits(std::string_view label, std::string_view name) noexcept;
// "Command <name> not allowed by ACL".
std::string acl_refusal_text(std::string_view name);
// "Command <name> not found": a permitted command without a body.
std::string not_found_text(std::string_view name);

// The 49 commands of `allow-main`, in the permission set's order.
std::span<const CommandId> allow_main() noexcept;
// The 4 commands of `allow-panel`.
std::span<const CommandId> allow_panel() noexcept;

}  // namespace corvane

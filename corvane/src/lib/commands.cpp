#include "corvane/core/commands.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane {

namespace {

using K = CommandKind;
using W = CommandWindow;
using C = CommandId;

constexpr std::array<CommandInfo, kCommandCount> kCommands = {{
    {C::app_host_disconnect, "app_host_disconnect", K::wrapper_task, W::main},
    {C::app_host_refresh, "app_host_refresh", K::wrapper_task, W::main},
    {C::app_host_set_pin, "app_host_set_pin", K::wrapper_task, W::main},
    {C::app_host_start, "app_host_start", K::wrapper_task, W::main},
    {C::app_host_status, "app_host_status", K::wrapper, W::main},
    {C::app_host_stop, "app_host_stop", K::wrapper_task, W::main},
    {C::autostart_set, "autostart_set", K::inline_body, W::main},
    {C::autostart_status, "autostart_status", K::inline_body, W::main},
    {C::clipboard_text, "clipboard_text", K::wrapper, W::main},
    {C::connect, "connect", K::inline_task, W::main},
    {C::disconnect, "disconnect", K::inline_body, W::main},
    {C::disconnect_client, "disconnect_client", K::wrapper_task, W::main},
    {C::favorite_edit, "favorite_edit", K::inline_task, W::main},
    {C::favorite_toggle, "favorite_toggle", K::inline_body, W::main},
    {C::forget_host, "forget_host", K::wrapper, W::main},
    {C::forget_host_key, "forget_host_key", K::wrapper, W::main},
    {C::get_client_settings, "get_client_settings", K::wrapper, W::main},
    {C::get_state, "get_state", K::inline_body, W::main},
    {C::host_admin, "host_admin", K::wrapper_task, W::main},
    {C::host_role_set, "host_role_set", K::wrapper_task, W::main},
    {C::host_role_status, "host_role_status", K::wrapper, W::main},
    {C::host_settings, "host_settings", K::wrapper_task, W::main},
    {C::host_settings_apply, "host_settings_apply", K::wrapper_task, W::main},
    {C::host_status, "host_status", K::wrapper, W::main},
    {C::i18n_bundle, "i18n_bundle", K::inline_body, W::main},
    {C::list_hosts, "list_hosts", K::wrapper, W::main},
    {C::mac_host_agent, "mac_host_agent", K::wrapper_task, W::main},
    {C::mac_host_permissions, "mac_host_permissions", K::inline_task, W::main},
    {C::mac_host_set_pin, "mac_host_set_pin", K::wrapper_task, W::main},
    {C::open_logs, "open_logs", K::wrapper, W::main},
    {C::openh264_install, "openh264_install", K::wrapper_task, W::main},
    {C::openh264_license, "openh264_license", K::wrapper, W::main},
    {C::openh264_remove, "openh264_remove", K::wrapper_task, W::main},
    {C::openh264_status, "openh264_status", K::wrapper_task, W::main},
    {C::panel_action, "panel_action", K::inline_body, W::panel},
    {C::panel_extent, "panel_extent", K::wrapper, W::panel},
    {C::panel_ready, "panel_ready", K::wrapper, W::panel},
    {C::panel_visible, "panel_visible", K::wrapper, W::panel},
    {C::replace_fingerprint, "replace_fingerprint", K::inline_task, W::main},
    {C::save_client_settings, "save_client_settings", K::wrapper, W::main},
    {C::session_status, "session_status", K::inline_body, W::main},
    {C::set_language, "set_language", K::inline_body, W::main},
    {C::set_show_advanced, "set_show_advanced", K::inline_body, W::main},
    {C::set_theme, "set_theme", K::wrapper, W::main},
    {C::share_copy, "share_copy", K::wrapper, W::main},
    {C::show_stream_window, "show_stream_window", K::inline_body, W::main},
    {C::status, "status", K::inline_task, W::main},
    {C::trust_fingerprint, "trust_fingerprint", K::wrapper, W::main},
    {C::update_cancel, "update_cancel", K::wrapper, W::main},
    {C::update_check_now, "update_check_now", K::wrapper, W::main},
    {C::update_install, "update_install", K::wrapper, W::main},
    {C::update_prepare, "update_prepare", K::wrapper, W::main},
    {C::update_set_check, "update_set_check", K::wrapper, W::main},
    {C::update_status, "update_status", K::wrapper, W::main},
}};

constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<std::size_t>(kCommands[i].id) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order());

constexpr std::size_t kMaxNameLength = 20;

// The commands grouped by the length of their names: kByLength[kLengthStart[n] ..
// kLengthStart[n + 1]) are the ids whose names have n bytes.
struct LengthIndex {
  std::array<std::uint8_t, kMaxNameLength + 2> start{};
  std::array<CommandId, kCommandCount> ids{};
};
constexpr LengthIndex make_length_index() {
  LengthIndex index;
  std::size_t next = 0;
  for (std::size_t len = 0; len <= kMaxNameLength; ++len) {
    index.start[len] = static_cast<std::uint8_t>(next);
    for (const auto& c : kCommands) {
      if (c.name.size() == len) index.ids[next++] = c.id;
    }
  }
  index.start[kMaxNameLength + 1] = static_cast<std::uint8_t>(next);
  return index;
}
constexpr LengthIndex kLengthIndex = make_length_index();
static_assert(kLengthIndex.start[kMaxNameLength + 1] == kCommandCount);

constexpr std::array<CommandId, 50> kAllowMain = {
    C::get_state,         C::set_theme,           C::i18n_bundle,         C::set_language,
    C::set_show_advanced, C::autostart_status,    C::autostart_set,       C::show_stream_window,
    C::connect,           C::disconnect,          C::session_status,      C::status,
    C::host_status,       C::disconnect_client,   C::mac_host_set_pin,    C::mac_host_permissions,
    C::mac_host_agent,    C::trust_fingerprint,   C::replace_fingerprint, C::list_hosts,
    C::forget_host,       C::forget_host_key,     C::favorite_toggle,     C::favorite_edit,
    C::open_logs,         C::share_copy,          C::clipboard_text,      C::host_admin,
    C::host_settings,     C::host_settings_apply, C::host_role_status,    C::host_role_set,
    C::app_host_status,   C::app_host_start,      C::app_host_stop,       C::app_host_set_pin,
    C::app_host_refresh,  C::app_host_disconnect, C::get_client_settings, C::save_client_settings,
    C::openh264_status,   C::openh264_install,    C::openh264_remove,     C::openh264_license,
    C::update_status,     C::update_set_check,    C::update_check_now,    C::update_prepare,
    C::update_install,    C::update_cancel,
};
constexpr std::array<CommandId, 4> kAllowPanel = {C::panel_ready, C::panel_visible, C::panel_action,
                                                  C::panel_extent};

}  // namespace

const CommandInfo& command_info(CommandId id) noexcept {
  return kCommands[static_cast<std::size_t>(id)];
}

std::span<const CommandInfo> all_commands() noexcept {
  return kCommands;
}

std::optional<CommandId> find_command(std::string_view name) noexcept {
  const std::size_t len = name.size();
  if (len > kMaxNameLength) return std::nullopt;
  for (std::size_t i = kLengthIndex.start[len]; i < kLengthIndex.start[len + 1]; ++i) {
    const CommandId id = kLengthIndex.ids[i];
    if (std::memcmp(kCommands[static_cast<std::size_t>(id)].name.data(), name.data(), len) == 0)
      return id;
  }
  return std::nullopt;
}

bool acl_permits(std::string_view label, std::string_view name) noexcept {
  if (label == kMainLabel && name == kEmitCall) return true;
  const auto id = find_command(name);
  if (!id) return false;
  const CommandWindow window = command_info(*id).window;
  if (label == kMainLabel) return window == CommandWindow::main;
  if (label == kPanelLabel) return window == CommandWindow::panel;
  return false;
}

std::string acl_refusal_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not allowed by ACL";
  return text;
}

std::string not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

std::span<const CommandId> allow_main() noexcept {
  return kAllowMain;
}

std::span<const CommandId> allow_panel() noexcept {
  return kAllowPanel;
}

}  // namespace corvane

#pragma once
// The one administrative action of an elevated helper run, with its word on the helper's
// command line (`Corvane --host-admin WORD`) and its word in the pages' JSON; the two codec
// actions spell them differently.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::host_admin {

enum class AdminAction : std::uint8_t {
  ApplySettings = 0,
  Pin = 1,
  Restart = 2,
  UnattendedOn = 3,
  UnattendedOff = 4,
  Install = 5,
  InstallOpenH264 = 6,
  RemoveOpenH264 = 7,
};

// "settings", "pin", "restart", "unattended-on", "unattended-off", "install",
// "install-openh264", "remove-openh264".
std::string_view command_word(AdminAction action) noexcept;
// The same, but "install-open-h264" and "remove-open-h264" for the codec actions.
std::string_view json_word(AdminAction action) noexcept;

// The action whose command-line word `word` is exactly (case-sensitive), or nothing.
std::optional<AdminAction> parse_admin_action(std::string_view word) noexcept;

}  // namespace corvane::host_admin

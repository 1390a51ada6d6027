#include "corvane/host_admin/admin_action.hpp"

#include <array>

namespace corvane::host_admin {

namespace {

struct Words {
  std::string_view command;
  std::string_view json;
};
constexpr std::array<Words, 8> kWords = {{
    {"settings", "settings"},
    {"pin", "pin"},
    {"restart", "restart"},
    {"unattended-on", "unattended-on"},
    {"unattended-off", "unattended-off"},
    {"install", "install"},
    {"install-openh264", "install-open-h264"},
    {"remove-openh264", "remove-open-h264"},
}};

}  // namespace

std::string_view command_word(AdminAction action) noexcept {
  return kWords[static_cast<std::size_t>(action)].command;
}

std::string_view json_word(AdminAction action) noexcept {
  return kWords[static_cast<std::size_t>(action)].json;
}

std::optional<AdminAction> parse_admin_action(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i].command == word) return static_cast<AdminAction>(i);
  }
  return std::nullopt;
}

}  // namespace corvane::host_admin

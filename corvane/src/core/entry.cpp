#include "corvane/core/entry.hpp"

#include <algorithm>

#include "zv/text/ascii.hpp"
#include "zv/text/utf8.hpp"

namespace corvane {

namespace {
constexpr std::string_view kHostAdmin = "--host-admin";
constexpr std::string_view kLang = "--lang";
constexpr std::string_view kAutomation = "--automation";
}  // namespace

bool shows_admin_intent(std::string_view arg) noexcept {
  while (!arg.empty() && (arg.front() == '-' || arg.front() == '/')) arg.remove_prefix(1);
  constexpr std::string_view kWord = "host-admin";
  return zv::text::ascii_iequals(arg.substr(0, kWord.size()), kWord);
}

EntryDecision decide_entry(std::span<const std::string> args) {
  if (std::none_of(args.begin(), args.end(),
                   [](const std::string& a) { return shows_admin_intent(a); }))
    return RunApplication{};
  if (std::count(args.begin(), args.end(), kHostAdmin) > 1) return BadAdminForm{};
  for (const auto& a : args) {
    if (!zv::text::is_valid_utf8(a)) return BadAdminForm{};
  }
  if (args.size() != 2 && args.size() != 4) return BadAdminForm{};
  if (args[0] != kHostAdmin) return BadAdminForm{};
  auto action = host_admin::parse_admin_action(args[1]);
  if (!action) return BadAdminForm{};
  if (args.size() == 2) return AdminForm{*action, std::nullopt};
  if (args[2] != kLang) return BadAdminForm{};
  // An unknown language is no fault of the form: the helper then speaks the system's language.
  return AdminForm{*action, i18n::parse_lang_code(args[3])};
}

bool starts_hidden(std::span<const std::string> args) noexcept {
  return args.size() == 1 && args[0] == "--autostart";
}

std::vector<std::string> without_automation_flag(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a != kAutomation) out.push_back(a);
  }
  return out;
}

bool has_automation_flag(std::span<const std::string> args) noexcept {
  return std::find(args.begin(), args.end(), kAutomation) != args.end();
}

}  // namespace corvane

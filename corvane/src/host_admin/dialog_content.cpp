#include "corvane/host_admin/dialog_content.hpp"

#include <fmt/format.h>

#include "dialog_text.hpp"
#include "zv/text/unicode.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::host_admin {

namespace {

bool hidden_or_reordering(char32_t c) noexcept {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string escape_for_dialog(std::string_view text) {
  const std::u32string chars = zv::text::to_utf32(zv::text::to_valid_utf8(text));
  std::u32string kept;
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : chars) {
    if (!hidden_or_reordering(c)) {
      kept.push_back(c);
      continue;
    }
    out += zv::text::to_utf8(kept);
    kept.clear();
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
  out += zv::text::to_utf8(kept);
  return out;
}

std::string settings_confirmation_text(const std::vector<SettingChange>& changes,
                                       std::string_view warnings) {
  std::string text;
  if (!warnings.empty()) {
    text += warnings;
    text += "\n\n";
  }
  text += dialog_text("admin.dialog.settings.confirm");
  text += "\n\n";
  for (const auto& change : changes) {
    text += fmt::format("{}:  {}  \u2192  {}\n", escape_for_dialog(change.key),
                        escape_for_dialog(change.old_value), escape_for_dialog(change.new_value));
  }
  return text;
}

std::string_view pin_field_text(std::string_view field) noexcept {
  std::size_t i = 0;
  for (std::size_t n = 0; n < kPinFieldMaxChars && i < field.size(); ++n)
    zv::text::decode_utf8(field, i);
  return field.substr(0, i);
}

bool pin_entries_accepted(std::string_view first, std::string_view second) noexcept {
  return first == second && is_valid_pin(first);
}

}  // namespace corvane::host_admin

#pragma once
// What the helper's dialogs show and accept, apart from the toolkit that draws them: the text
// of the settings confirmation (every invisible or direction-changing character of a key or a
// value spelt out, so a value cannot hide or reorder what the user reads), and the rule of the
// PIN window's OK button.
//
//   settings_confirmation_text({{"video.fps", "60", "30"}}, "")
//   // "Apply the changes to the ZV host settings?\n\nvideo.fps:  60  →  30\n"
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host_admin/service_actions.hpp"

namespace corvane::host_admin {

// The most characters the helper reads of one PIN field.
inline constexpr std::size_t kPinFieldMaxChars = 31;

// `text` with each control, format and line-breaking character that could hide or reorder what
// is shown (U+0000–001F, 007F–009F, 061C, 200B–200F, 2028–202E, 2066–2069, FEFF) written as
// \u{hex} in lower case; ill-formed UTF-8 becomes U+FFFD.
std::string escape_for_dialog(std::string_view text);

// The warnings and an empty line (when there are any), the confirmation question in the dialog
// language and an empty line, then "key:  old  →  new" and a line feed per change, escaped.
std::string settings_confirmation_text(const std::vector<SettingChange>& changes,
                                       std::string_view warnings);

// The first kPinFieldMaxChars characters of a field's text (UTF-8), as the helper reads it.
std::string_view pin_field_text(std::string_view field) noexcept;
// Whether OK accepts the two fields: equal and exactly six ASCII digits.
bool pin_entries_accepted(std::string_view first, std::string_view second) noexcept;

}  // namespace corvane::host_admin

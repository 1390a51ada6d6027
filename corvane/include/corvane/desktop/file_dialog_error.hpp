#pragma once
// The failure text of a call of the session panel's file picker, which the picker logs as the
// reason it failed: "<call>: <description> (0xXXXXXXXX)", or "<call>: 0xXXXXXXXX" when the
// failure came without a description. The code is written as eight upper-case hex digits.
//
//   file_dialog_error_text("GetCount", 0x80004005, "Unspecified error")
//     == "GetCount: Unspecified error (0x80004005)"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string file_dialog_error_text(std::string_view call, std::uint32_t code,
                                   std::optional<std::string_view> description = std::nullopt);

}  // namespace corvane

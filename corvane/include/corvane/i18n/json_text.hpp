#pragma once
// Small JSON text helpers for answers and events.
#include <string>
#include <string_view>

namespace corvane {

// `text` as a JSON string (bytes that are not UTF-8 become U+FFFD).
std::string json_quote(std::string_view text);

}  // namespace corvane

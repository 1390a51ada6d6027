#pragma once
// The quoted form in which structured debug output and logs show a string.

#include <string>
#include <string_view>

namespace zv::text {

// The text in double quotes with "\"", "\\", "\n", "\r", "\t" and "\0" escaped, other C0
// controls, DEL and the C1 controls as "\u{hex}", and each invalid UTF-8 byte as
// "\u{fffd}". Everything else is kept as it is.
std::string debug_quote(std::string_view s);

}  // namespace zv::text

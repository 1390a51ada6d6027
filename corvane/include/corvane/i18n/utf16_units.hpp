#pragma once
// Texts measured the way the desktop's own text fields measure them: in UTF-16 units (a
// character outside the Basic Multilingual Plane takes two).
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The front of `utf8` that takes at most `max_units` UTF-16 units; a character that does not
// fit whole is left out. Bytes that are not UTF-8 become U+FFFD (one unit each).
std::string cut_to_utf16_units(std::string_view utf8, std::size_t max_units);

}  // namespace corvane

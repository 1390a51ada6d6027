#pragma once
// The log target of the session panel's lines, shared by the files of the module.

#include <string_view>

namespace corvane::panel {

inline constexpr std::string_view kTarget = "corvane_lib::panel";

}  // namespace corvane::panel

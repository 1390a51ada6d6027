#pragma once
// The log target of the updater's lines, shared by the files of the module.

#include <string_view>

namespace corvane::update {

inline constexpr std::string_view kTarget = "corvane_lib::update";

}  // namespace corvane::update

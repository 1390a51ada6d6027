#pragma once
// The revision of the configuration file: a text naming one state of its bytes, so that a
// change can be tied to the file its caller saw.
#include <optional>
#include <string>
#include <string_view>

namespace zv::control {

inline constexpr std::string_view kAbsentRevision = "absent";

// "absent" for no file; else the first 8 bytes of the SHA-256 digest of the exact bytes, as
// 16 lower-case hexadecimal digits.
std::string config_revision(std::optional<std::string_view> bytes);

}  // namespace zv::control

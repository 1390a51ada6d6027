#pragma once
// The failure-severity enumeration shared across the host. A header of its own, so that code
// that reports failures needs none of the scalar types beside it.
#include <cstdint>
#include <string_view>

#include "zv/proto/diag.hpp"

namespace zv::proto {

// How grave a failure is, for the code that has to react.
enum class Severity : std::uint8_t { Recoverable = 0, SessionFatal = 1, ProcessFatal = 2 };
std::string_view severity_name(Severity s);
inline diag::Value to_diag(Severity s) {
  return diag::unit(severity_name(s));
}

}  // namespace zv::proto

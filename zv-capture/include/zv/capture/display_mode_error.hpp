#pragma once
// Failure of a display-mode platform call, when a mode is changed or restored from the
// restore journal.
#include <cstdint>
#include <string>

#include "zv/proto/diag.hpp"

namespace zv::capture {

struct DisplayModeOsError {
  enum class Kind : std::uint8_t { NoDevice, Os };
  Kind kind = Kind::Os;
  std::string text;

  static DisplayModeOsError no_device(std::string t) { return {Kind::NoDevice, std::move(t)}; }
  static DisplayModeOsError os(std::string t) { return {Kind::Os, std::move(t)}; }

  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
};

}  // namespace zv::capture

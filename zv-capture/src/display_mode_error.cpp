/*
 * Renders a display mode failure as readable text and as a diagnostic value; kinds other than
 * NoDevice read as an OS refusal.
 */
#include "zv/capture/display_mode_error.hpp"

namespace zv::capture {

std::string DisplayModeOsError::message() const {
  return (kind == Kind::NoDevice ? "нет устройства: " : "ОС отказала: ") + text;
}

proto::diag::Value DisplayModeOsError::diag() const {
  return proto::diag::Value::tuple(kind == Kind::NoDevice ? "NoDevice" : "Os",
                                   {proto::diag::text(text)});
}

}  // namespace zv::capture

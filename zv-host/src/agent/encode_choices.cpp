/*
 * Turns a recovery choice into a diagnostic value, with its wait only for the long-term-reference
 * kind, and a clip rectangle into text.
 */
#include "agent/encode_choices.hpp"

#include <fmt/format.h>

namespace zv::host::agent {

proto::diag::Value to_diag(const RecoveryChoice& r) {
  if (r.kind == RecoveryChoice::Kind::Idr) return proto::diag::unit("Idr");
  return proto::diag::Value::record("Ltr", {{"silent_us", proto::diag::integer(r.silent_us)}});
}

std::string to_text(const ClipRect& r) {
  return fmt::format("{},{}-{},{}", r.left, r.top, r.right, r.bottom);
}

}  // namespace zv::host::agent

/*
 * Carries a walk's outcome as a small value that callers build through the factories, compare as a
 * whole and turn into a diagnostic value for output.
 */
#pragma once
// The result of walking a clipboard file list, and the limit a walk hit.
#include <array>
#include <cstdint>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::clipboard {

// Each value indexes the name table below, so the order must match; it is one less than the
// offer's `files_too_large` reason (Bytes is 1 here, 2 there).
enum class ClipWalkLimit : std::uint8_t { Entries = 0, Bytes = 1, List = 2, Time = 3 };
inline constexpr std::array<std::string_view, 4> kClipWalkLimitNames{"Entries", "Bytes", "List",
                                                                     "Time"};
constexpr std::string_view name_of(ClipWalkLimit l) noexcept {
  return proto::enum_name(l, kClipWalkLimitNames);
}
inline proto::diag::Value to_diag(ClipWalkLimit l) {
  return proto::diag::unit(name_of(l));
}

// `kind` decides which other fields mean anything.
struct ClipWalkResult {
  enum class Kind : std::uint8_t { Held = 0, TooBig = 1, Empty = 2 };
  Kind kind = Kind::Empty;
  std::uint32_t entries = 0;                     // Held
  std::uint64_t bytes = 0;                       // Held
  ClipWalkLimit limit = ClipWalkLimit::Entries;  // TooBig

  static ClipWalkResult held(std::uint32_t entries, std::uint64_t bytes) {
    // Positional, so it depends on the field order; the unused limit keeps its default, because
    // `operator==` compares every field, whatever the kind.
    return {Kind::Held, entries, bytes, ClipWalkLimit::Entries};
  }
  static ClipWalkResult too_big(ClipWalkLimit l) { return {Kind::TooBig, 0, 0, l}; }
  static ClipWalkResult empty() { return {}; }
  bool operator==(const ClipWalkResult&) const = default;
};

inline proto::diag::Value to_diag(const ClipWalkResult& r) {
  namespace d = proto::diag;
  switch (r.kind) {
    case ClipWalkResult::Kind::Held:
      return d::Value::record("Held",
                              {{"entries", d::integer(r.entries)}, {"bytes", d::integer(r.bytes)}});
    case ClipWalkResult::Kind::TooBig:
      return d::Value::tuple("TooBig", {to_diag(r.limit)});
    case ClipWalkResult::Kind::Empty:
      return d::unit("Empty");
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return d::unit("?");
}

}  // namespace zv::clipboard

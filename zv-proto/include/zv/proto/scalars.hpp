#pragma once
// Distinct scalar types for frame numbers, reference slots and monotonic clock values, and the
// failure-severity enumeration shared across the host.
#include <cstdint>
#include <optional>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/severity.hpp"

namespace zv::proto {

template <typename Tag, typename Rep>
struct Scalar {
  Rep value{};
  constexpr Scalar() = default;
  constexpr explicit Scalar(Rep v) : value(v) {}
  constexpr bool operator==(const Scalar&) const = default;
  constexpr auto operator<=>(const Scalar&) const = default;
};

struct FrameIdTag {
  static constexpr std::string_view name = "FrameId";
};
struct LtrSlotTag {
  static constexpr std::string_view name = "LtrSlot";
};
struct MonoNsTag {
  static constexpr std::string_view name = "MonoNs";
};
using FrameId = Scalar<FrameIdTag, std::uint32_t>;
using LtrSlot = Scalar<LtrSlotTag, std::uint8_t>;
using MonoNs = Scalar<MonoNsTag, std::uint64_t>;

template <typename Tag, typename Rep>
diag::Value to_diag(Scalar<Tag, Rep> s) {
  return diag::Value::tuple(std::string(Tag::name), {diag::integer(s.value)});
}
template <typename T>
diag::Value to_diag(const std::optional<T>& v) {
  return v ? diag::some(to_diag(*v)) : diag::none();
}

}  // namespace zv::proto

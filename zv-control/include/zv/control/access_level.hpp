#pragma once
// The access level of a control-pipe client, from the least to the most trusted.
#include <array>
#include <cstdint>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::control {

enum class AccessLevel : std::uint8_t { T0 = 0, T1 = 1, T2 = 2 };

inline constexpr std::array<std::string_view, 3> kAccessLevelNames{"T0", "T1", "T2"};
constexpr std::string_view name_of(AccessLevel a) noexcept {
  return proto::enum_name(a, kAccessLevelNames);
}
inline proto::diag::Value to_diag(AccessLevel a) {
  return proto::diag::unit(name_of(a));
}

}  // namespace zv::control

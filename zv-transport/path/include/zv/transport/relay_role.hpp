#pragma once
// The host's role in a relay binding.
#include <array>
#include <cstdint>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::transport {

enum class RelayRole : std::uint8_t { Initiator = 0, Host = 1 };

inline constexpr std::array<std::string_view, 2> kRelayRoleNames{"Initiator", "Host"};
constexpr std::string_view name_of(RelayRole r) noexcept {
  return proto::enum_name(r, kRelayRoleNames);
}
inline proto::diag::Value to_diag(RelayRole r) {
  return proto::diag::unit(name_of(r));
}

}  // namespace zv::transport

/*
 * Gives each credential kind a fixed text from one table, which the diagnostic value reuses.
 */
#pragma once
// The kind of key a connecting client presented.
#include <array>
#include <cstdint>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::session {

enum class CredentialKind : std::uint8_t { RawPublicKey = 0, SelfSignedX509 = 1 };

// Names stand in enumerator order, RawPublicKey = 0 first; a new kind needs its name at the
// matching position and a larger array size.
inline constexpr std::array<std::string_view, 2> kCredentialKindNames{"RawPublicKey",
                                                                      "SelfSignedX509"};
constexpr std::string_view name_of(CredentialKind k) noexcept {
  return proto::enum_name(k, kCredentialKindNames);
}
inline proto::diag::Value to_diag(CredentialKind k) {
  return proto::diag::unit(name_of(k));
}

}  // namespace zv::session

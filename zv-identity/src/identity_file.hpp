#pragma once
// Reading the four keys of a device key file out of its TOML text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zv/identity/secret.hpp"

namespace zv::identity::detail {

struct IdentityFileKeys {
  std::uint32_t version = 0;
  std::string algorithm;
  std::string fingerprint;
  SecretText secret_key;
};

// Parses `text` as a TOML document and takes `version` (integer within the unsigned
// 32-bit range), `algorithm`, `fingerprint` and `secret_key` (strings). The error is the
// TOML reader's text (a syntax error, a missing key or a value of the wrong type).
std::expected<IdentityFileKeys, std::string> read_identity_keys(std::string_view text);

}  // namespace zv::identity::detail

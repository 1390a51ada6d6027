/*
 * Gives config bytes a short revision tag: the first 8 bytes of their SHA-256 as 16 lowercase hex
 * digits, or a fixed value when there are no bytes.
 */
#include "zv/control/config_revision.hpp"

#include <sodium.h>

namespace zv::control {

std::string config_revision(std::optional<std::string_view> bytes) {
  if (!bytes) return std::string(kAbsentRevision);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace zv::control

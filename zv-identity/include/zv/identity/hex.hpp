#pragma once
// Hexadecimal texts of PIN records and device key files.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zv/identity/secret.hpp"

namespace zv::identity {

enum class HexError {
  BadChar,    // "символ вне hex-алфавита"
  OddDigits,  // "нечётное число hex-символов"
};

std::string_view hex_error_text(HexError e) noexcept;

// Two lower-case digits per byte, high nibble first.
std::string hex_encode_lower(std::span<const std::uint8_t> bytes);

// The same into secret text (for keys).
SecretText hex_encode_lower_secret(std::span<const std::uint8_t> bytes);

// Decodes digits in either case; space, tab, "-" and "_" are skipped wherever they stand.
// The result may be secret, so it comes in a wiping buffer; on failure nothing decoded
// is left in memory.
std::expected<SecretBytes, HexError> hex_decode(std::string_view text);

}  // namespace zv::identity

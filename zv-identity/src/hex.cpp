#include "zv/identity/hex.hpp"

namespace zv::identity {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Out>
void encode_into(Out& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    const char pair[2] = {kDigits[b >> 4], kDigits[b & 0x0F]};
    out += std::string_view(pair, 2);
  }
}

}  // namespace

std::string_view hex_error_text(HexError e) noexcept {
  switch (e) {
    case HexError::BadChar:
      return "символ вне hex-алфавита";
    case HexError::OddDigits:
      return "нечётное число hex-символов";
  }
  return {};
}

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  encode_into(out, bytes);
  return out;
}

SecretText hex_encode_lower_secret(std::span<const std::uint8_t> bytes) {
  SecretText out(bytes.size() * 2);
  encode_into(out, bytes);
  return out;
}

std::expected<SecretBytes, HexError> hex_decode(std::string_view text) {
  SecretBytes out(text.size() / 2);
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '-' || c == '_') continue;
    const int v = nibble(c);
    if (v < 0) return std::unexpected(HexError::BadChar);  // `out` wipes itself
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) return std::unexpected(HexError::OddDigits);
  return out;
}

}  // namespace zv::identity

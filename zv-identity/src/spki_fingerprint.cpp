/*
 * Turns a DER public key into a 20-byte fingerprint, the start of its BLAKE3 hash, and converts
 * that to and from text for people to read and type. Formatting and parsing both pass bits through
 * a small accumulator, regrouping 8-bit bytes as 5-bit symbols and back, most significant bits
 * first. Parsing is more lenient than formatting: it takes lower case, separators and look-alike
 * letters.
 */
#include "zv/identity/spki_fingerprint.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "zv/blake3/blake3.hpp"

namespace zv::identity {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

SpkiFingerprint spki_fingerprint(std::span<const std::uint8_t> spki_der) {
  const auto digest = blake3::hash(spki_der);
  SpkiFingerprint fp;
  std::copy_n(digest.begin(), fp.bytes.size(), fp.bytes.begin());
  return fp;
}

std::string format_spki_fingerprint(const SpkiFingerprint& fp) {
  std::string out = "ZV1";
  // 3 prefix characters, 32 symbols and 8 dashes, one before each group of four.
  out.reserve(43);
  std::uint32_t acc = 0;
  int bits = 0;
  int produced = 0;
  for (std::uint8_t b : fp.bytes) {
    // Old bits shift out at the top harmlessly, since fewer than 5 are still pending here. A first
    // byte of 0xFF emits 31 ('Z') and leaves 3 bits.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      if (produced % 4 == 0) out += '-';
      out += kAlphabet[(acc >> bits) & 0x1F];
      ++produced;
    }
  }
  return out;
}

std::string debug_spki_fingerprint(const SpkiFingerprint& fp) {
  return fmt::format("SpkiFingerprint([{}])", fmt::join(fp.bytes, ", "));
}

std::expected<SpkiFingerprint, std::string_view> parse_spki_fingerprint(std::string_view text) {
  if (text.starts_with("ZV1") || text.starts_with("zv1")) text.remove_prefix(3);
  SpkiFingerprint fp;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0, bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch >= 0x80) return std::unexpected(std::string_view("не-ASCII символ в отпечатке"));
    if (ch == ' ' || ch == '-' || ch == '_') continue;
    char c = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    const auto pos = c == 'U' ? std::string_view::npos : kAlphabet.find(c);
    if (pos == std::string_view::npos)
      return std::unexpected(std::string_view("символ вне алфавита Crockford base32"));
    acc = (acc << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      if (bytes == fp.bytes.size())
        return std::unexpected(std::string_view("отпечаток длиннее 20 байт"));
      fp.bytes[bytes++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  // 32 symbols of 5 bits are exactly 20 bytes with nothing left over. A 33rd symbol adds only 5
  // bits, so it gets past the length check in the loop and is caught here.
  if (symbols != 32 || bytes != 20 || bits != 0)
    return std::unexpected(std::string_view("ожидалось ровно 32 символа base32 (160 бит)"));
  return fp;
}

}  // namespace zv::identity

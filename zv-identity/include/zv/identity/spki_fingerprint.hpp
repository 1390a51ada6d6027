#pragma once
// The 20-byte SPKI fingerprint of a device key and its text form "ZV1-XXXX-...-XXXX". The
// identity files store it; the TLS layer records and compares it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zv::identity {

// First 20 bytes of the BLAKE3 hash of a DER SubjectPublicKeyInfo.
struct SpkiFingerprint {
  std::array<std::uint8_t, 20> bytes{};
  friend bool operator==(const SpkiFingerprint&, const SpkiFingerprint&) = default;
};

SpkiFingerprint spki_fingerprint(std::span<const std::uint8_t> spki_der);
// "ZV1-XXXX-...-XXXX": 43 characters, Crockford base32 of the 160 bits.
std::string format_spki_fingerprint(const SpkiFingerprint& fp);
// Debug form: "SpkiFingerprint([1, 2, ...])".
std::string debug_spki_fingerprint(const SpkiFingerprint& fp);
// Reads the text form (prefix "ZV1" optional, either case, separators ' ', '-' and '_'
// ignored, I/L read as 1 and O as 0). The refusal is a constant reason text.
std::expected<SpkiFingerprint, std::string_view> parse_spki_fingerprint(std::string_view text);

}  // namespace zv::identity

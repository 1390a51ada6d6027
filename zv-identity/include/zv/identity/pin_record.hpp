#pragma once
// The stored PIN verifier: the Argon2id output of the PIN under a random salt, with the
// salt and the cost parameters, as the one-line text
// "zv-pin-v1:m=<m>,t=<t>,p=<p>:<hex salt>:<hex key>".

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zv/identity/error.hpp"
#include "zv/identity/secret.hpp"

namespace zv::identity {

// Argon2id cost parameters.
struct PinParams {
  std::uint32_t m = 65536;  // memory cost in KiB
  std::uint32_t t = 3;      // passes
  std::uint32_t p = 1;      // lanes

  friend bool operator==(const PinParams&, const PinParams&) = default;
};

inline constexpr std::size_t kPinSaltLength = 16;
inline constexpr std::size_t kPinMinSaltLength = 8;

// A record's derived key answers the PIN proof as well as the PIN itself, so it is kept
// in a wiping holder and the record text is secret.
struct PinRecord {
  std::vector<std::uint8_t> salt;
  SecretArray<32> derived_key;
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;

  PinParams params() const { return {m, t, p}; }
};

// The canonical text (lower-case hexadecimal). Secret: it holds the derived key.
SecretText format_pin_record(const PinRecord& record);

// Parses a record text; failures are `BadPinHash` with the first failing check's detail.
std::expected<PinRecord, AuthError> parse_pin_record(std::string_view text);

// Argon2id (version 0x13) of the PIN under `salt` with the given costs, 32 bytes, no
// secret value and no associated data. Failures are `Argon2`. This is also what the
// viewer computes from a challenge's salt and parameters.
std::expected<SecretArray<32>, AuthError> derive_pin_key(std::span<const std::uint8_t> pin,
                                                         std::span<const std::uint8_t> salt,
                                                         const PinParams& params);

// The one rule for a new PIN, whichever way it is entered (command line, standard input
// or the prompt): exactly six ASCII digits, nothing else. A refusal always carries
// `kNewPinRuleMessage`, so every way of entering it reports the same text.
inline constexpr std::size_t kNewPinLength = 6;
inline constexpr std::string_view kNewPinRuleMessage = "PIN должен состоять ровно из 6 цифр";
std::expected<void, std::string_view> check_new_pin(std::string_view pin) noexcept;

// PIN text as typed: Unicode white space removed at both ends.
std::string_view trim_pin_text(std::string_view text) noexcept;

// A new record for `pin`: 16 random salt bytes, then `derive_pin_key`. Failures are
// `Random` or `Argon2`.
std::expected<PinRecord, AuthError> hash_pin_record(std::span<const std::uint8_t> pin,
                                                    const PinParams& params);

inline std::expected<PinRecord, AuthError> hash_pin_record(std::string_view pin,
                                                           const PinParams& params) {
  return hash_pin_record({reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()}, params);
}

}  // namespace zv::identity

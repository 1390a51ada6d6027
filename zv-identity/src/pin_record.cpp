#include "zv/identity/pin_record.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "sodium_init.hpp"
#include "text.hpp"
#include "zv/identity/hex.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/random.hpp"

namespace zv::identity {
namespace {

constexpr std::string_view kPrefix = "zv-pin-v1";

std::unexpected<AuthError> bad(std::string detail) {
  return std::unexpected(AuthError{AuthErrorKind::BadPinHash, std::move(detail)});
}

// An unsigned 32-bit decimal: an optional "+", at least one digit, nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

}  // namespace

SecretText format_pin_record(const PinRecord& record) {
  const std::string params = ":m=" + std::to_string(record.m) + ",t=" + std::to_string(record.t) +
                             ",p=" + std::to_string(record.p) + ":";
  SecretText out(kPrefix.size() + params.size() + record.salt.size() * 2 + 1 + 64);
  out += kPrefix;
  out += params;
  out += hex_encode_lower(record.salt);
  out += ":";
  out += hex_encode_lower_secret(record.derived_key.span()).view();
  return out;
}

std::expected<PinRecord, AuthError> parse_pin_record(std::string_view text) {
  text = detail::trim_unicode_space(text);
  const auto fields = split(text, ':');
  if (fields[0] != kPrefix) {
    return bad("ожидался префикс " + std::string(kPrefix) + ", получено " +
               detail::quoted(fields[0]));
  }
  if (fields.size() < 2) return bad("нет поля параметров");
  if (fields.size() < 3) return bad("нет поля соли");
  if (fields.size() < 4) return bad("нет поля ключа");
  if (fields.size() > 4) return bad("лишние поля");

  std::optional<std::uint32_t> m, t, p;
  for (std::string_view item : split(fields[1], ',')) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return bad("параметр " + detail::quoted(item) + " без знака =");
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    const auto number = parse_u32(value);
    if (!number)
      return bad("параметр " + std::string(name) + " = " + detail::quoted(value) + " не число");
    if (name == "m") {
      m = number;
    } else if (name == "t") {
      t = number;
    } else if (name == "p") {
      p = number;
    } else {
      return bad("неизвестный параметр " + detail::quoted(name));
    }
  }
  if (!m) return bad("нет параметра m");
  if (!t) return bad("нет параметра t");
  if (!p) return bad("нет параметра p");

  auto salt = hex_decode(fields[2]);
  if (!salt) return bad("соль: " + std::string(hex_error_text(salt.error())));
  if (salt->size() < kPinMinSaltLength) return bad("соль короче 8 байт (минимум Argon2)");

  auto key = hex_decode(fields[3]);
  if (!key) return bad("ключ: " + std::string(hex_error_text(key.error())));
  if (key->size() != 32) return bad("ключ длиной " + std::to_string(key->size()) + " вместо 32");

  PinRecord record;
  record.salt.assign(salt->data(), salt->data() + salt->size());
  std::copy_n(key->data(), 32, record.derived_key.data());
  record.m = *m;
  record.t = *t;
  record.p = *p;
  return record;  // `key` wipes itself here
}

std::expected<SecretArray<32>, AuthError> derive_pin_key(std::span<const std::uint8_t> pin,
                                                         std::span<const std::uint8_t> salt,
                                                         const PinParams& params) {
  if (pin.size() > UINT32_MAX) {
    return std::unexpected(
        AuthError{AuthErrorKind::Argon2, argon2_error_message(ARGON2_PWD_TOO_LONG)});
  }
  if (salt.size() > UINT32_MAX) {
    return std::unexpected(
        AuthError{AuthErrorKind::Argon2, argon2_error_message(ARGON2_SALT_TOO_LONG)});
  }
  SecretArray<32> out;
  // libsodium's Argon2id is the same function (version 0x13, no secret, no associated data)
  // with vectorised block mixing: the key a viewer derives while the person waits for the
  // picture comes in about half of libargon2's time. It takes one lane and a 16-byte salt
  // only, which are our records' own; any other case, and any failure, is libargon2's, so
  // the errors stay libargon2's words.
  if (params.p == 1 && salt.size() == crypto_pwhash_argon2id_SALTBYTES &&
      params.t >= crypto_pwhash_argon2id_OPSLIMIT_MIN && params.m >= ARGON2_MIN_MEMORY &&
      params.m <= crypto_pwhash_argon2id_MEMLIMIT_MAX / 1024) {
    detail::ensure_sodium();
    if (crypto_pwhash_argon2id(out.data(), out.size(), reinterpret_cast<const char*>(pin.data()),
                               pin.size(), salt.data(), params.t,
                               static_cast<std::size_t>(params.m) * 1024,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0)
      return out;
  }
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 only reads the password; it wipes it only when asked to, which we do not.
  ctx.pwd = const_cast<std::uint8_t*>(pin.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pin.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.t;
  ctx.m_cost = params.m;
  ctx.lanes = params.p;
  ctx.threads = params.p;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2id_ctx(&ctx);
  if (rc != ARGON2_OK)
    return std::unexpected(AuthError{AuthErrorKind::Argon2, argon2_error_message(rc)});
  return out;
}

std::expected<void, std::string_view> check_new_pin(std::string_view pin) noexcept {
  const bool digits =
      std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (pin.size() != kNewPinLength || !digits) return std::unexpected(kNewPinRuleMessage);
  return {};
}

std::string_view trim_pin_text(std::string_view text) noexcept {
  return detail::trim_unicode_space(text);
}

std::expected<PinRecord, AuthError> hash_pin_record(std::span<const std::uint8_t> pin,
                                                    const PinParams& params) {
  std::vector<std::uint8_t> salt(kPinSaltLength);
  if (auto r = platform::system_random(salt); !r) {
    return std::unexpected(AuthError{AuthErrorKind::Random, platform::os_error_text(r.error())});
  }
  auto key = derive_pin_key(pin, salt, params);
  if (!key) return std::unexpected(key.error());
  PinRecord record;
  record.salt = std::move(salt);
  record.derived_key = *key;
  record.m = params.m;
  record.t = params.t;
  record.p = params.p;
  return record;
}

}  // namespace zv::identity

#include <algorithm>
#include <vector>

#include "corvane/settings/favorites.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/user_secret.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

namespace {

// The same in every installation: a text protected under another phrase does not open.
constexpr std::string_view kPinPhrase = "Corvane saved PIN key 1";
static_assert(kPinPhrase.size() == 23);
constexpr std::string_view kPinPrefix = "dpapi:";
constexpr std::size_t kPinDigits = 6;

bool six_digits(std::string_view pin) {
  return pin.size() == kPinDigits &&
         std::ranges::all_of(pin, [](char c) { return c >= '0' && c <= '9'; });
}

bool protectable_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
  });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string pin_entropy(std::string_view host_key) {
  std::string out(kPinPhrase);
  out += '\0';
  out.append(host_key);
  return out;
}

std::expected<std::string, i18n::UiMessage> protect_pin(const std::filesystem::path& key_file,
                                                        std::string_view host_key,
                                                        std::string_view pin) {
  if (!six_digits(pin)) return std::unexpected(i18n::UiMessage::key("fav.err.pin_digits"));
  if (!protectable_key(host_key)) return std::unexpected(i18n::UiMessage::key("fav.err.pin_save"));
  const std::string entropy = pin_entropy(host_key);
  auto blob = zv::platform::protect_user_secret(key_file, as_bytes(pin), as_bytes(entropy));
  if (!blob) {
    ZV_WARN("corvane_lib::favorites", "DPAPI: PIN not saved",
            zv::app::log::text("error", zv::platform::os_error_text(blob.error())));
    return std::unexpected(i18n::UiMessage::key("fav.err.pin_save"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kPinPrefix);
  for (std::uint8_t b : *blob) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::expected<std::string, i18n::UiMessage> protect_pin(std::string_view host_key,
                                                        std::string_view pin) {
  const auto key_file = zv::platform::user_secret_key_file();
  if (!key_file) {
    if (!six_digits(pin)) return std::unexpected(i18n::UiMessage::key("fav.err.pin_digits"));
    ZV_WARN("corvane_lib::favorites", "DPAPI: PIN not saved",
            zv::app::log::text("error", zv::platform::os_error_text(make_error_code(
                                            zv::platform::UserSecretErrc::no_key_folder))));
    return std::unexpected(i18n::UiMessage::key("fav.err.pin_save"));
  }
  return protect_pin(*key_file, host_key, pin);
}

std::optional<zv::control::WipedString> unprotect_pin(const std::filesystem::path& key_file,
                                                      std::string_view host_key,
                                                      std::string_view text) {
  if (text.size() < kPinPrefix.size() || !text.starts_with(kPinPrefix) || text.size() % 2 != 0)
    return std::nullopt;
  std::vector<std::uint8_t> blob;
  blob.reserve((text.size() - kPinPrefix.size()) / 2);
  for (std::size_t i = kPinPrefix.size(); i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    blob.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  const std::string entropy = pin_entropy(host_key);
  auto opened = zv::platform::unprotect_user_secret(key_file, blob, as_bytes(entropy));
  if (!opened) return std::nullopt;
  const std::string_view plain(reinterpret_cast<const char*>(opened->bytes().data()),
                               opened->size());
  if (!zv::text::is_valid_utf8(plain)) return std::nullopt;  // `opened` zeroes itself
  zv::control::WipedString pin(plain);
  opened->wipe();
  if (!six_digits(zv::control::view_of(pin))) {
    zv::control::wipe_string(pin);
    return std::nullopt;
  }
  return pin;
}

std::optional<zv::control::WipedString> unprotect_pin(std::string_view host_key,
                                                      std::string_view protected_text) {
  const auto key_file = zv::platform::user_secret_key_file();
  if (!key_file) return std::nullopt;
  return unprotect_pin(*key_file, host_key, protected_text);
}

}  // namespace corvane::settings

#include <algorithm>
#include <vector>

#include "corvane/settings/favorites.hpp"
#include "favorites/pin_text.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/user_secret.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

namespace {

using detail::kPinPrefix;
using detail::pin_bytes;
using detail::six_digits;

bool protectable_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
  });
}

}  // namespace

std::expected<std::string, i18n::UiMessage> protect_pin(const std::filesystem::path& key_file,
                                                        std::string_view host_key,
                                                        std::string_view pin) {
  if (!six_digits(pin)) return std::unexpected(i18n::UiMessage::key("fav.err.pin_digits"));
  if (!protectable_key(host_key)) return std::unexpected(i18n::UiMessage::key("fav.err.pin_save"));
  const std::string entropy = pin_entropy(host_key);
  auto blob = zv::platform::protect_user_secret(key_file, pin_bytes(pin), pin_bytes(entropy));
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

}  // namespace corvane::settings

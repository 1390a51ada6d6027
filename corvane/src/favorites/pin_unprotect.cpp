#include <vector>

#include "corvane/settings/favorites.hpp"
#include "favorites/pin_text.hpp"
#include "zv/platform/user_secret.hpp"
#include "zv/text/utf8.hpp"

// Reading a saved PIN back, and the context both directions bind it to.
namespace corvane::settings {

namespace {

using detail::kPinPrefix;
using detail::pin_bytes;
using detail::six_digits;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string pin_entropy(std::string_view host_key) {
  std::string out(detail::kPinPhrase);
  out += '\0';
  out.append(host_key);
  return out;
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
  auto opened = zv::platform::unprotect_user_secret(key_file, blob, pin_bytes(entropy));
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

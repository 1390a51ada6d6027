#include "corvane/settings/favorites.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

namespace {

constexpr std::size_t kNameCharacters = 40;

bool is_control(long cp) {
  return (cp >= 0x00 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::string sanitize_favorite_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const long cp = zv::text::decode_utf8(name, i);
    if (cp >= 0 && is_control(cp)) continue;
    kept.append(name.substr(start, i - start));
  }
  const std::string_view trimmed = zv::text::trim_unicode_space(kept);
  std::size_t end = 0;
  for (std::size_t count = 0; end < trimmed.size() && count < kNameCharacters; ++count)
    zv::text::decode_utf8(trimmed, end);
  return std::string(zv::text::trim_unicode_space(trimmed.substr(0, end)));
}

}  // namespace corvane::settings

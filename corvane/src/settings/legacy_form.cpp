/*
 * Turns the TOML text of a connect form into one RecentHost. It gives nothing when the text does
 * not parse, a known key has the wrong type, or both address and id are empty once trimmed.
 */
#include "corvane/settings/legacy_form.hpp"

#include <string>

#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace corvane::settings {

std::optional<RecentHost> read_legacy_connect_form(std::string_view text) {
  auto doc = zv::toml::parse(text);
  if (!doc) return std::nullopt;
  const auto& root = doc->root;
  RecentHost r;
  // An absent key counts as success and leaves `out` as it was; a value that is not a string
  // rejects the whole form.
  const auto take = [&](std::string_view key, std::string& out) {
    const auto* v = root.find(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = std::string(zv::text::trim_unicode_space(v->as_string()));
    return true;
  };
  std::string mode;
  if (!take("mode", mode) || !take("address", r.address) || !take("server", r.server) ||
      !take("id", r.id) || !take("fingerprint", r.fingerprint))
    return std::nullopt;
  r.mode = parse_connect_mode_word(mode);
  if (const auto* v = root.find("local_cursor")) {
    if (!v->is_boolean()) return std::nullopt;
    r.local_cursor = v->as_boolean();
  }
  if (r.address.empty() && r.id.empty()) return std::nullopt;
  return r;
}

}  // namespace corvane::settings

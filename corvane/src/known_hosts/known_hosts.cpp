#include "corvane/settings/known_hosts.hpp"

#include <algorithm>

#include "corvane/settings/host_key.hpp"
#include "settings/temp_write.hpp"
#include "zv/identity/spki_fingerprint.hpp"
#include "zv/platform/file_lock.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace corvane::settings {

namespace fs = std::filesystem;

namespace {

// A forget that keeps finding the journal replaced under it gives up after this many restarts.
constexpr int kForgetRestarts = 3;

using zv::text::trimmed;

std::optional<zv::identity::SpkiFingerprint> fingerprint_of(std::string_view text) {
  auto fp = zv::identity::parse_spki_fingerprint(zv::text::trim_unicode_space(text));
  if (!fp) return std::nullopt;
  return *fp;
}

zv::toml::Value sorted_value(const zv::toml::Value& v);

// A copy whose every table lists its keys in byte order (the writer keeps the order it is given).
zv::toml::Table sorted_table(const zv::toml::Table& t) {
  std::vector<const zv::toml::Entry*> entries;
  for (const auto& e : t.entries()) entries.push_back(&e);
  std::ranges::sort(entries, [](const auto* a, const auto* b) { return a->key < b->key; });
  zv::toml::Table out(t.origin());
  for (const auto* e : entries) out.insert(e->key, e->key_span, sorted_value(e->value));
  return out;
}

zv::toml::Value sorted_value(const zv::toml::Value& v) {
  if (v.is_table()) return zv::toml::Value(sorted_table(v.as_table()), v.span());
  if (v.is_array()) {
    zv::toml::Array a;
    a.of_tables = v.as_array().of_tables;
    for (const auto& item : v.as_array().items) a.items.push_back(sorted_value(item));
    return zv::toml::Value(std::move(a), v.span());
  }
  return v;
}

// The leading comment lines, each ending with a single line feed.
std::string leading_comments(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view body = zv::text::trim_unicode_space(line);
    if (!body.starts_with('#')) break;
    out.append(line);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

enum class ForgetStep : std::uint8_t { removed, nothing, retry };

std::expected<ForgetStep, std::string> forget_once(const fs::path& path, std::string_view key,
                                                   const ForgetHooks& hooks) {
  auto stamp = zv::platform::file_stamp(path);
  if (!stamp) return std::unexpected(zv::platform::os_error_text(stamp.error()));
  auto text = zv::platform::read_whole_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return ForgetStep::nothing;
    return std::unexpected(zv::platform::os_error_text(text.error()));
  }
  auto doc = zv::toml::parse(*text);
  if (!doc) return std::unexpected(doc.error().message);
  zv::toml::Table root = doc->root;
  auto* hosts = root.find("hosts");
  if (!hosts || !hosts->is_table()) return ForgetStep::nothing;
  std::vector<std::string> gone;
  for (const auto& e : hosts->as_table().entries()) {
    if (same_host_key(e.key, key)) gone.push_back(e.key);
  }
  if (gone.empty()) return ForgetStep::nothing;
  for (const auto& k : gone) hosts->as_table().erase(k);
  const std::string content = leading_comments(*text) + zv::toml::to_toml(sorted_table(root));

  fs::path temp = path;
  temp += ".corvane-tmp";
  bool overtaken = false;
  auto written = detail::write_via_temp(temp, path, content, detail::TempOpen::truncate,
                                        /*remove_on_failure=*/true, [&] {
                                          if (hooks.before_rename) hooks.before_rename();
                                          // The viewer records keys without asking anyone: a
                                          // journal replaced since it was read is read again.
                                          overtaken = zv::platform::file_stamp(path) != stamp;
                                          return !overtaken;
                                        });
  if (!written) {
    if (overtaken) return ForgetStep::retry;
    return std::unexpected(zv::platform::os_error_text(written.error().error));
  }
  return ForgetStep::removed;
}

}  // namespace

KnownHosts parse_known_hosts_text(std::string_view text) {
  KnownHosts out;
  auto doc = zv::toml::parse(text);
  if (!doc) return out;
  const auto* hosts = doc->root.find("hosts");
  if (!hosts || !hosts->is_table()) return out;
  for (const auto& e : hosts->as_table().entries()) {
    if (e.value.is_string()) out.emplace(e.key, e.value.as_string());
  }
  return out;
}

KnownHosts parse_known_hosts(const fs::path& path) {
  auto text = zv::platform::read_whole_file(path);
  if (!text) return {};
  return parse_known_hosts_text(*text);
}

std::expected<bool, std::string> forget_known_host(const fs::path& path, std::string_view key,
                                                   const ForgetHooks& hooks) {
  for (int attempt = 0; attempt <= kForgetRestarts; ++attempt) {
    auto step = forget_once(path, key, hooks);
    if (!step) return std::unexpected(step.error());
    if (*step == ForgetStep::removed) return true;
    if (*step == ForgetStep::nothing) return false;
  }
  return std::unexpected(std::string("changed while it was rewritten"));
}

bool same_fingerprint(std::string_view a, std::string_view b) {
  const auto fa = fingerprint_of(a);
  const auto fb = fingerprint_of(b);
  return fa && fb && *fa == *fb;
}

std::optional<std::pair<std::string, std::string>> changed_fingerprint(
    const KnownHosts& journal, std::string_view key, std::string_view fingerprint) {
  const std::string given = trimmed(fingerprint);
  const auto want = fingerprint_of(given);
  if (given.empty() || !want) return std::nullopt;
  for (const auto& [k, stored] : journal) {
    if (!same_host_key(k, key)) continue;
    const auto have = fingerprint_of(stored);
    if (!have) return std::nullopt;
    if (*have != *want) return std::pair{trimmed(stored), given};
  }
  return std::nullopt;
}

bool is_new_host(const KnownHosts& journal, std::string_view key, std::string_view fingerprint) {
  const auto want = fingerprint_of(fingerprint);
  if (!want || journal.empty()) return false;
  for (const auto& [k, stored] : journal) {
    if (same_host_key(k, key)) return false;
    if (const auto have = fingerprint_of(stored); have && *have == *want) return false;
  }
  return true;
}

std::optional<std::string> known_fingerprint(const KnownHosts& journal, std::string_view key) {
  std::optional<zv::identity::SpkiFingerprint> first;
  std::optional<std::string> first_text;
  for (const auto& [k, stored] : journal) {
    if (!same_host_key(k, key)) continue;
    const auto have = fingerprint_of(stored);
    if (!have) return std::nullopt;
    if (!first) {
      first = have;
      first_text = trimmed(stored);
    } else if (*first != *have) {
      return std::nullopt;
    }
  }
  return first_text;
}

}  // namespace corvane::settings

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "corvane/i18n/json_writer.hpp"
#include "corvane/settings/host_key.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "corvane/settings/store.hpp"
#include "zv/text/utf8.hpp"

// The hosts list of the main window: favourites, recent hosts and the journal's other hosts.
namespace corvane::settings {

namespace fs = std::filesystem;

namespace {

std::string trimmed_text(std::string_view s) {
  return std::string(zv::text::trim_unicode_space(s));
}

// Fills an entry of the list from the journal: the first entry of the same host gives the
// fingerprint and trust.
void look_up(HostListEntry& e, const KnownHosts& journal, std::string_view own_fingerprint) {
  e.fingerprint = std::string(own_fingerprint);
  for (const auto& [k, fp] : journal) {
    if (!same_host_key(k, e.key)) continue;
    e.fingerprint = fp;
    e.trusted = true;
    break;
  }
}

template <typename Entry>
HostListEntry entry_of(const Entry& t, std::string key, const KnownHosts& journal) {
  HostListEntry e;
  e.key = std::move(key);
  e.mode = t.mode;
  e.address = trimmed_text(t.address);
  e.server = trimmed_text(t.server);
  e.id = trimmed_text(t.id);
  look_up(e, journal, t.fingerprint);
  return e;
}

}  // namespace

std::optional<fs::path> known_hosts_path(const AppState& state) {
  if (!state.path()) return std::nullopt;
  return state.path()->parent_path() / "known_hosts.toml";
}

RecentHost favorite_target(const Favorite& f) {
  return RecentHost{f.mode, f.address, f.server, f.id, f.fingerprint, false};
}

std::vector<HostListEntry> merge_host_list(
    const KnownHosts& journal, const std::vector<Favorite>& favorites,
    const std::vector<RecentHost>& recent,
    const std::map<std::string, std::string>& fingerprint_changed) {
  std::vector<HostListEntry> out;
  const auto listed = [&](std::string_view key) {
    return std::ranges::any_of(out, [&](const HostListEntry& e) { return e.key == key; });
  };
  const auto is_recent = [&](std::string_view key) {
    return std::ranges::any_of(recent,
                               [&](const RecentHost& r) { return known_host_key(r) == key; });
  };
  const auto mark = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = fingerprint_changed.find(std::string(key));
    if (it == fingerprint_changed.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& f : favorites) {
    std::string key = known_host_key(f);
    if (key.empty() || listed(key)) continue;
    HostListEntry e = entry_of(f, key, journal);
    e.recent = is_recent(e.key);
    e.favorite = true;
    e.name = f.name;
    e.pin_saved = !f.pin_store.empty();
    if (e.pin_saved) e.pin_fingerprint = trimmed_text(f.fingerprint);
    e.fingerprint_changed = mark(e.key);
    out.push_back(std::move(e));
  }
  for (const auto& r : recent) {
    std::string key = known_host_key(r);
    if (key.empty() || listed(key)) continue;
    HostListEntry e = entry_of(r, key, journal);
    e.recent = true;
    e.fingerprint_changed = mark(e.key);
    out.push_back(std::move(e));
  }
  for (const auto& [k, fp] : journal) {
    if (std::ranges::any_of(out, [&](const HostListEntry& e) { return same_host_key(e.key, k); }))
      continue;
    HostListEntry e;
    e.key = k;
    if (k.starts_with("id:")) {
      e.mode = ConnectMode::id;
      e.id = k.substr(3);
    } else {
      e.address = k;
    }
    e.fingerprint = fp;
    e.trusted = true;
    e.fingerprint_changed = mark(k);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<HostListEntry> host_list(const AppState& state) {
  KnownHosts journal;
  if (auto path = known_hosts_path(state)) journal = parse_known_hosts(*path);
  const auto [favorites, recent, marks] = state.read([](const Settings& s) {
    return std::tuple{s.favorites, s.recent, s.fingerprint_changed};
  });
  return merge_host_list(journal, favorites, recent, marks);
}

std::string serialize_host_list(const std::vector<HostListEntry>& list) {
  auto w = JsonWriter::lenient();
  w.begin_array();
  for (const auto& e : list) {
    w.begin_object();
    w.key("key").string(e.key);
    w.key("mode").string(connect_mode_text(e.mode));
    w.key("address").string(e.address);
    w.key("server").string(e.server);
    w.key("id").string(e.id);
    w.key("fingerprint").string(e.fingerprint);
    w.key("trusted").boolean(e.trusted);
    w.key("recent").boolean(e.recent);
    w.key("favorite").boolean(e.favorite);
    w.key("name").string(e.name);
    w.key("pin_saved").boolean(e.pin_saved);
    w.key("pin_fingerprint").string(e.pin_fingerprint);
    w.key("fingerprint_changed").string(e.fingerprint_changed);
    w.end_object();
  }
  w.end_array();
  return std::move(w).finish().value_or(std::string());
}

}  // namespace corvane::settings

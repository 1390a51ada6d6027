#pragma once
// The journal of known host keys `known_hosts.toml`, which the viewer keeps (the table "hosts":
// host key → fingerprint text), as the application uses it: read for the connect decision and
// the hosts list, and pruned when the user forgets a host (the only write the application makes).
//
//   KnownHosts j = parse_known_hosts(known_hosts_path(state).value());   // never fails
//   forget_known_host(path, "id:42");          // every key of that host, in one rename
//   std::vector<HostListEntry> list = host_list(state);
//
// Journal keys are compared with same_host_key (the viewer may spell one host differently),
// fingerprints by their parsed values.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/settings/app_settings.hpp"

namespace corvane::settings {

class AppState;

// Host key → fingerprint, both as they stand in the file, in byte order of the key.
using KnownHosts = std::map<std::string, std::string>;

// "known_hosts.toml" beside app.toml; none when the folder is unknown.
std::optional<std::filesystem::path> known_hosts_path(const AppState& state);

// The string entries of "hosts"; empty for a missing, unreadable or unparsable file, or one whose
// "hosts" is not a table.
KnownHosts parse_known_hosts(const std::filesystem::path& path);
KnownHosts parse_known_hosts_text(std::string_view text);

// What a forget may be told between its read and its rename (the viewer's place, in tests).
struct ForgetHooks {
  std::function<void()> before_rename;
};
// Removes every key of the host `key` and rewrites the file through
// "known_hosts.toml.corvane-tmp": its leading comment lines kept, the rest in the TOML writer's
// layout with the keys of every table in byte order. True when it was rewritten; false when there
// was nothing to remove (no file is made). The failure's text otherwise (the read or write error,
// the parser's message), the journal unchanged. A journal that the viewer replaced while it was
// rewritten is read again, a few times at most.
std::expected<bool, std::string> forget_known_host(const std::filesystem::path& path,
                                                   std::string_view key,
                                                   const ForgetHooks& hooks = {});

// Both texts, trimmed, are fingerprints of the same key.
bool same_fingerprint(std::string_view a, std::string_view b);
// The stored and the given fingerprint (both trimmed) when the journal holds another fingerprint
// for the host; none when the given one is empty or not a fingerprint, when a stored one is not,
// or when every stored one is the same.
std::optional<std::pair<std::string, std::string>> changed_fingerprint(
    const KnownHosts& journal, std::string_view key, std::string_view fingerprint);
// A host the journal does not know, whose fingerprint is known for no host either; false for an
// empty journal.
bool is_new_host(const KnownHosts& journal, std::string_view key, std::string_view fingerprint);
// The host's one fingerprint (trimmed); none without an entry, or when its entries disagree or
// one is not a fingerprint.
std::optional<std::string> known_fingerprint(const KnownHosts& journal, std::string_view key);

// A favourite as a connect target (the form of a recent host), without the local cursor.
RecentHost favorite_target(const Favorite& favorite);

// One host of the main window's list.
struct HostListEntry {
  std::string key;  // the favourite's or recent host's key, or the journal's
  ConnectMode mode = ConnectMode::address;
  std::string address;
  std::string server;
  std::string id;
  std::string fingerprint;  // the journal's when it has one, else the entry's own
  bool trusted = false;     // the journal knows the host
  bool recent = false;
  bool favorite = false;
  std::string name;
  bool pin_saved = false;
  std::string pin_fingerprint;  // the favourite's fingerprint, trimmed, when a PIN is saved
  std::optional<std::string> fingerprint_changed;
  friend bool operator==(const HostListEntry&, const HostListEntry&) = default;
};

// Favourites, then recent hosts, then the journal's other hosts.
std::vector<HostListEntry> merge_host_list(
    const KnownHosts& journal, const std::vector<Favorite>& favorites,
    const std::vector<RecentHost>& recent,
    const std::map<std::string, std::string>& fingerprint_changed);
// The list from the journal at its place and a snapshot of the settings.
std::vector<HostListEntry> host_list(const AppState& state);

// The list as the pages receive it: an array of objects with the members key, mode, address,
// server, id, fingerprint, trusted, recent, favorite, name, pin_saved, pin_fingerprint,
// fingerprint_changed (a string or null), in this order.
std::string serialize_host_list(const std::vector<HostListEntry>& list);

}  // namespace corvane::settings

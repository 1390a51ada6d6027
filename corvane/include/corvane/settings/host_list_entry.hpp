#pragma once
// One host of the known-hosts list as the pages draw it: the hosts of known_hosts.toml, the
// recent connections and the favourites, merged by host key. The settings code fills it; the
// list's JSON form is written by serialize_host_list (corvane/core/views.hpp), members in the
// order below.
#include <optional>
#include <string>
#include <vector>

namespace corvane::settings {

struct HostListEntry {
  std::string key;   // the host key the other commands name the host by
  std::string mode;  // "id" or "address"
  std::string address;
  std::string server;
  std::string id;
  std::string fingerprint;  // recorded fingerprint of the host's key ("" when none)
  bool trusted = false;     // the key is recorded in known_hosts.toml
  bool recent = false;
  bool favorite = false;
  std::string name;  // the favourite's name
  bool pin_saved = false;
  std::string pin_fingerprint;  // the fingerprint the saved PIN is bound to
  // The fingerprint the host presented when it no longer matched the recorded one.
  std::optional<std::string> fingerprint_changed;

  bool operator==(const HostListEntry&) const = default;
};

using HostList = std::vector<HostListEntry>;

}  // namespace corvane::settings

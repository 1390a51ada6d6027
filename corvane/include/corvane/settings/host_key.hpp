#pragma once
// The text that names a host wherever something is remembered about it: "id:" and the ID for a
// host found through the rendezvous service, else the address (as a rule with ":" and the port).
//
//   id_host_key(" 4 2 ")                                → "id:42"
//   known_host_key(favourite)                           → its ID's key, or its trimmed address
//   same_host_key("Example.COM.:0080", "example.com:80") → true
//
// The settings compare keys exactly (byte for byte); the known-hosts journal, whose keys the
// viewer writes, is looked up with `same_host_key`, which compares canonical forms.
#include <string>
#include <string_view>

#include "corvane/settings/app_settings.hpp"

namespace corvane::settings {

// "id:" and the ID without any white space; a decimal number (an optional "+" and digits that
// fit 64 bits) is written in its plain decimal form.
std::string id_host_key(std::string_view id);
// The key of a target: id_host_key of the ID in ID mode, the trimmed address otherwise.
std::string target_host_key(ConnectMode mode, std::string_view address, std::string_view id);
std::string known_host_key(const Favorite& favorite);
std::string known_host_key(const RecentHost& recent);

// The canonical text of a key, for comparison only: "id:" keys by their number; an address with
// a port (after its last ":") by its host part (IPv6 in brackets in its standard form, an
// IPv4-mapped one as dotted IPv4, names lower-cased without one trailing dot) and the port's
// value; anything else trimmed.
std::string canonical_host_key(std::string_view key);
bool same_host_key(std::string_view a, std::string_view b);

}  // namespace corvane::settings

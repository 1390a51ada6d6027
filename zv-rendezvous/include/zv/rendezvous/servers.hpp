#pragma once
// The configured rendezvous servers (`rendezvous.server`, a comma-separated list), the doors
// of each server, and the process-wide record of names answered from the address cache.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/rendezvous/defaults.hpp"
#include "zv/rendezvous/error.hpp"
#include "zv/transport/path/addr.hpp"

namespace zv::rendezvous {

inline constexpr std::size_t kMaxServers = 4;

// One entry text, parsed: a socket address literal, or a name to resolve held as
// "host:port" (the default port added when the text had none).
struct ServerEntry {
  std::variant<sockaddr_storage, std::string> target;
  bool is_literal() const { return target.index() == 0; }
  const sockaddr_storage& literal() const { return std::get<0>(target); }
  const std::string& name() const { return std::get<1>(target); }
};

// A dotted IPv4 or bracketed IPv6 address followed by ":" and a port, and nothing else.
std::optional<sockaddr_storage> parse_socket_address(std::string_view text);
ServerEntry parse_server_entry(std::string_view text, std::uint16_t default_port);
// ASCII letters A to Z in lower case; nothing else changes.
std::string ascii_lower(std::string_view s);
// The comparison key: a name in lower case, a literal in its usual text form.
std::string server_entry_key(std::string_view text);
// The cache name of a target: trimmed, in ASCII lower case.
std::string cache_name(std::string_view target);

// Appends `text` unless an entry has the same key (silently) or the list is full (with a
// warning naming it).
void push_server(std::vector<std::string>& list, std::string_view text);
// The servers to register with; the secondary built-in server joins ahead of the primary
// while the list holds at most 2 entries.
std::vector<std::string> default_rendezvous_servers(
    std::string_view configured, const BuiltinServers& builtin = kBuiltinServers);

// One way into a server: the entry text to resolve, and an optional built-in address.
struct ServerDoor {
  std::string text;
  std::optional<sockaddr_storage> fixed_address;
};
std::vector<ServerDoor> server_doors(std::string_view entry,
                                     const BuiltinServers& builtin = kBuiltinServers);

// The names whose fallback to the last working address has been reported at warning level.
// True when `name` was not in the set yet.
bool note_fallback_name(std::string_view name);
void clear_fallback_name(std::string_view name);

// Family, address and port (and for IPv6 flow information and scope id) are equal.
using transport::path::same_address;
// Unspecified or loopback: 0.0.0.0, 127.0.0.0/8, ::, ::1.
bool is_local_or_unspecified(const sockaddr_storage& a);

}  // namespace zv::rendezvous

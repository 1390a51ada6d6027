#pragma once
// The rendezvous servers built into the program (build settings of zv-rendezvous): the
// primary server, whose name with ":7301" is the default of `rendezvous.server`, its spare
// door on port 443, and the secondary server. The spare door and the secondary server carry
// built-in IPv4 addresses, used when their names do not resolve. A build that names no server
// has every one of them empty: the default of `rendezvous.server` is then empty too.

#include <cstdint>
#include <string_view>

// The build settings of zv-rendezvous define these; a program compiled without them (a fuzz
// program) names no server.
#ifndef ZV_RDV_PRIMARY_HOST
#define ZV_RDV_PRIMARY_HOST ""
#endif
#ifndef ZV_RDV_SECONDARY_HOST
#define ZV_RDV_SECONDARY_HOST ""
#endif
#ifndef ZV_RDV_SECONDARY_ADDRESS
#define ZV_RDV_SECONDARY_ADDRESS ""
#endif
#ifndef ZV_RDV_SPARE_HOST
#define ZV_RDV_SPARE_HOST ""
#endif
#ifndef ZV_RDV_SPARE_ADDRESS
#define ZV_RDV_SPARE_ADDRESS ""
#endif

namespace zv::rendezvous {

inline constexpr std::uint16_t kDefaultServerPort = 7301;
inline constexpr std::uint16_t kSpareDoorPort = 443;

struct BuiltinServers {
  std::string_view primary_host;
  std::string_view secondary_host;
  std::string_view secondary_address;  // IPv4, port 7301
  std::string_view spare_host;
  std::string_view spare_address;  // IPv4, port 443
};

inline constexpr BuiltinServers kBuiltinServers{
    .primary_host = ZV_RDV_PRIMARY_HOST,
    .secondary_host = ZV_RDV_SECONDARY_HOST,
    .secondary_address = ZV_RDV_SECONDARY_ADDRESS,
    .spare_host = ZV_RDV_SPARE_HOST,
    .spare_address = ZV_RDV_SPARE_ADDRESS,
};

// Whether the build names a rendezvous server of its own.
inline constexpr bool kHasBuiltinServer = !kBuiltinServers.primary_host.empty();

}  // namespace zv::rendezvous

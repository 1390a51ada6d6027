#pragma once
// The rendezvous servers built into the program (build settings of zv-rendezvous): the
// primary server, whose name with ":7301" is the default of `rendezvous.server`, its spare
// door on port 443, and the secondary server. The spare door and the secondary server carry
// built-in IPv4 addresses, used when their names do not resolve.

#include <cstdint>
#include <string_view>

// The build settings of zv-rendezvous define these; a program compiled without them (a fuzz
// program) gets the same values.
#ifndef ZV_RDV_PRIMARY_HOST
#define ZV_RDV_PRIMARY_HOST "rendezvous.zv.example"
#endif
#ifndef ZV_RDV_SECONDARY_HOST
#define ZV_RDV_SECONDARY_HOST "rendezvous-2.zv.example"
#endif
#ifndef ZV_RDV_SECONDARY_ADDRESS
#define ZV_RDV_SECONDARY_ADDRESS "192.0.2.20"
#endif
#ifndef ZV_RDV_SPARE_HOST
#define ZV_RDV_SPARE_HOST "door.rendezvous.zv.example"
#endif
#ifndef ZV_RDV_SPARE_ADDRESS
#define ZV_RDV_SPARE_ADDRESS "192.0.2.10"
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

}  // namespace zv::rendezvous

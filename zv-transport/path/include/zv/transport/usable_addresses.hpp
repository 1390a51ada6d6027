#pragma once
// The IPv4 addresses the host may offer as its own to a router or a peer, walked lazily
// from the adapter table: adapters that are up and not virtual; no loopback, link-local,
// multicast, 0.0.0.0 or 255.255.255.255. Private and shared ranges are kept.

#include <cstddef>
#include <optional>
#include <span>

#include "zv/platform/network_adapters.hpp"

namespace zv::transport {

struct UsableAddressCursor {
  std::span<const platform::NetworkAdapter> adapters;
  std::size_t adapter = 0;
  std::size_t address = 0;
};

// The next usable address, or nullopt at the end (and at every call after it).
std::optional<platform::IpAddress> pick_usable_ipv4_address(UsableAddressCursor& cursor);

}  // namespace zv::transport

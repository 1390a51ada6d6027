#include "zv/transport/usable_addresses.hpp"

namespace zv::transport {
namespace {

bool usable(const platform::IpAddress& ip) {
  if (ip.v6) return false;
  const auto& o = ip.octets;
  if (o[0] == 127) return false;                 // loopback
  if (o[0] == 169 && o[1] == 254) return false;  // link-local
  if (o[0] >= 224 && o[0] <= 239) return false;  // multicast
  const bool zero = o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0;
  const bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
  return !zero && !broadcast;
}

}  // namespace

std::optional<platform::IpAddress> pick_usable_ipv4_address(UsableAddressCursor& c) {
  while (c.adapter < c.adapters.size()) {
    const auto& a = c.adapters[c.adapter];
    if (a.up && a.kind != platform::AdapterKind::Virtual) {
      while (c.address < a.addresses.size()) {
        const auto& ip = a.addresses[c.address++];
        if (usable(ip)) return ip;
      }
    }
    ++c.adapter;
    c.address = 0;
  }
  return std::nullopt;
}

}  // namespace zv::transport

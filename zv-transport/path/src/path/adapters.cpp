#include "zv/transport/path/adapters.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "zv/app/log.hpp"
#include "zv/transport/path/address_class.hpp"
#include "zv/transport/relay_errors.hpp"
#include "zv/transport/usable_addresses.hpp"

namespace zv::transport::path {
namespace {

constexpr const char* kAdaptersTarget = "zv_transport::path::candidates::windows_adapters";
constexpr const char* kCandidatesTarget = "zv_transport::path::candidates";
constexpr std::size_t kMaxHostCandidates = 8;

sockaddr_storage socket_address(const platform::IpAddress& ip, std::uint16_t port) {
  sockaddr_storage s{};
  auto& x = reinterpret_cast<sockaddr_in&>(s);
  x.sin_family = AF_INET;
  x.sin_port = htons(port);
  std::memcpy(&x.sin_addr, ip.octets.data(), 4);
  return s;
}

std::string ip_text(const platform::IpAddress& ip) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, ip.octets.data(), buf, sizeof buf);
  return buf;
}

bool usable(const platform::IpAddress& ip) {
  return !ip.v6 && is_usable_ipv4(ip.v4_number());
}

}  // namespace

std::uint32_t host_priority(AdapterKind kind) {
  return 0x5A0003FFu ^ (static_cast<std::uint32_t>(kind) * 256u);
}

std::optional<platform::IpAddress> primary_address(const AdapterEntry& a) {
  for (const auto& ip : a.addresses) {
    if (ip.v6) continue;
    const auto n = ip.v4_number();
    if (n == 0 || (n >> 24) == 127 || (n >> 16) == 0xA9FE) continue;
    return ip;
  }
  return std::nullopt;
}

std::expected<std::vector<AdapterEntry>, std::error_code> list_adapters() {
  return platform::list_network_adapters();
}

std::vector<LocalCandidate> host_candidates(std::span<const AdapterEntry> adapters,
                                            std::uint16_t port) {
  std::vector<LocalCandidate> out;
  if (port == 0) return out;
  for (const auto& a : adapters) {
    if (a.kind == AdapterKind::Virtual) continue;
    for (const auto& ip : a.addresses)
      if (usable(ip))
        out.push_back(
            LocalCandidate{socket_address(ip, port), host_priority(a.kind), CandidateKind::Host});
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalCandidate& x, const LocalCandidate& y) {
    return x.prio > y.prio;
  });
  std::vector<LocalCandidate> unique;
  for (const auto& c : out) {
    const auto same = [&](const LocalCandidate& u) {
      return std::memcmp(&reinterpret_cast<const sockaddr_in&>(u.addr).sin_addr,
                         &reinterpret_cast<const sockaddr_in&>(c.addr).sin_addr, 4) == 0;
    };
    if (std::none_of(unique.begin(), unique.end(), same)) unique.push_back(c);
  }
  if (unique.size() > kMaxHostCandidates) unique.resize(kMaxHostCandidates);
  return unique;
}

std::expected<std::vector<LocalCandidate>, std::error_code> gather_host_candidates(
    std::uint16_t port) {
  if (port == 0) return std::vector<LocalCandidate>{};
  auto adapters = list_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  return host_candidates(*adapters, port);
}

std::vector<platform::IpAddress> usable_local_addresses(std::span<const AdapterEntry> adapters) {
  std::vector<platform::IpAddress> out;
  UsableAddressCursor cur{adapters};
  while (auto ip = pick_usable_ipv4_address(cur)) out.push_back(*ip);
  std::sort(out.begin(), out.end(),
            [](const auto& x, const auto& y) { return x.v4_number() < y.v4_number(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::vector<platform::IpAddress>, std::error_code> local_ipv4_addresses() {
  auto adapters = list_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  return usable_local_addresses(*adapters);
}

std::optional<PortMappingGateway> choose_port_mapping_gateway(
    std::span<const AdapterEntry> adapters, std::span<const platform::DefaultRoute> routes) {
  std::optional<PortMappingGateway> best;
  for (const auto& r : routes) {
    if (r.gateway.v6) continue;
    const auto hop = r.gateway.v4_number();
    if (hop == 0 || (hop >> 24) == 127 || !is_private_ipv4(hop)) continue;
    const auto a = std::find_if(adapters.begin(), adapters.end(), [&](const AdapterEntry& e) {
      return e.if_index == r.if_index &&
             (e.kind == AdapterKind::Ethernet || e.kind == AdapterKind::Wifi);
    });
    if (a == adapters.end()) continue;
    const auto local = primary_address(*a);
    if (!local) continue;
    const std::uint64_t sum = std::uint64_t{r.metric} + a->if_metric;
    const auto metric = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    if (best &&
        (metric > best->metric || (metric == best->metric && hop >= best->gateway.v4_number())))
      continue;
    best = PortMappingGateway{r.gateway, *local, a->name, metric};
  }
  return best;
}

std::expected<std::optional<PortMappingGateway>, std::error_code> find_port_mapping_gateway() {
  auto adapters = list_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  auto routes = platform::list_ipv4_default_routes();
  if (!routes) return std::unexpected(routes.error());
  auto result = choose_port_mapping_gateway(*adapters, *routes);
  // One value for the whole process, so that each change is logged once.
  static std::mutex mu;
  static std::optional<std::optional<PortMappingGateway>> last;
  std::lock_guard lk(mu);
  if (!last || *last != result) {
    last = result;
    if (result)
      ZV_INFO(kAdaptersTarget, "portmap: шлюз для назначения порта — маршрут по умолчанию",
              app::log::text("adapter", result->adapter),
              app::log::text("gateway", ip_text(result->gateway)),
              app::log::text("local", ip_text(result->local)),
              app::log::field("metric", result->metric));
    else
      ZV_INFO(kAdaptersTarget,
              "portmap: нет маршрута по умолчанию через Ethernet/Wi-Fi к частному шлюзу — порт не "
              "назначается");
  }
  return result;
}

std::optional<std::string> tun_route_to(const sockaddr_storage& peer) {
  const auto ip = ipv4_of(peer);
  if (!ip) return std::nullopt;
  const auto v4 = platform::IpAddress::v4(
      static_cast<std::uint8_t>(*ip >> 24), static_cast<std::uint8_t>(*ip >> 16),
      static_cast<std::uint8_t>(*ip >> 8), static_cast<std::uint8_t>(*ip));
  auto out = platform::route_output_to(v4);
  if (!out) {
    ZV_DEBUG(kCandidatesTarget, "path: маршрут к пиру не определён",
             app::log::text("peer", socket_address_text(peer)),
             app::log::text("error", out.error().message()));
    return std::nullopt;
  }
  if (!platform::tunnel_link_type(out->link_type)) return std::nullopt;
  return out->name;
}

}  // namespace zv::transport::path

#pragma once
// The three ways of asking the gateway for a UDP port forwarding: NAT-PMP and PCP on UDP
// port 5351, and UPnP IGD (an SSDP search by unicast, the device description and SOAP over
// HTTP/1.1). Each call is one exchange; the port-mapping task puts its own time limit around
// it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "portmap/gateway_reply.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::portmap {

inline constexpr std::uint16_t kNatPmpPort = 5351;
inline constexpr std::uint16_t kSsdpPort = 1900;

// Where one exchange goes: the gateway with its NAT-PMP/PCP port, the host's own IPv4
// address towards it, and the local UDP port to forward.
struct MappingTarget {
  SocketAddress gateway;
  IpAddress local;
  std::uint16_t internal_port = 0;
  bool operator==(const MappingTarget&) const = default;
};

struct UpnpService {
  std::string service_type;
  GatewayTarget control;
  bool operator==(const UpnpService&) const = default;
};

struct NatPmpMethod {
  bool operator==(const NatPmpMethod&) const = default;
};
struct PcpMethod {
  PcpNonce nonce{};
  bool operator==(const PcpMethod&) const = default;
};
struct UpnpIgdMethod {
  UpnpService service;
  bool operator==(const UpnpIgdMethod&) const = default;
};
using MapMethod = std::variant<NatPmpMethod, PcpMethod, UpnpIgdMethod>;
// "NAT-PMP", "PCP" or "UPnP-IGD".
std::string_view method_label(const MapMethod& m);

struct ActiveMapping {
  MapMethod method;
  SocketAddress external;
  std::uint32_t lifetime_s = 0;
  std::uint16_t internal_port = 0;
  bool operator==(const ActiveMapping&) const = default;
};

// NAT-PMP: the external-address request, then the map request; each waits 250, 500 and
// 1000 ms with a resend before the second and the third wait.
runtime::Task<Result<ActiveMapping>> nat_pmp_exchange(MappingTarget target,
                                                      std::uint32_t lifetime_s,
                                                      std::uint16_t suggested_port);
// PCP MAP: one request, answers read for 2 s.
runtime::Task<Result<ActiveMapping>> pcp_map_exchange(MappingTarget target,
                                                      std::uint32_t lifetime_s, PcpNonce nonce,
                                                      std::uint16_t suggested_port,
                                                      std::optional<IpAddress> suggested_ip);

// One HTTP/1.1 exchange over a new TCP connection; the body of a 200 answer.
runtime::Task<Result<std::string>> http_request(std::string_view method, GatewayTarget url,
                                                std::string extra_headers, std::string body);
// One SOAP action; the answer body when it is no fault.
runtime::Task<Result<std::string>> soap_call(UpnpService service, std::string action,
                                             std::string arguments);
// A UPnP create attempt: searches the gateway (unicast to its `ssdp_port`), reads its
// description and maps the port with the first WAN service that takes it. It ends only by
// success, an error of the search socket, or the caller's time limit.
runtime::Task<Result<ActiveMapping>> upnp_create(MappingTarget target, std::uint32_t lifetime_s,
                                                 std::uint16_t ssdp_port = kSsdpPort);

// One request by the mapping's own method: a lifetime above 0 renews, 0 deletes. The
// previously granted external port is suggested (PCP also the address, with its nonce).
runtime::Task<Result<ActiveMapping>> apply_mapping(MappingTarget target, ActiveMapping mapping,
                                                   std::uint32_t lifetime_s);

}  // namespace zv::host::portmap

#include "portmap/path_view.hpp"

#include <netinet/in.h>

#include <cstring>

namespace zv::host::portmap {

std::optional<transport::path::PortMappingView> port_mapping_view(const PortMapStatus& status) {
  if (!status) return std::nullopt;
  transport::path::PortMappingView v;
  v.internal_port = status->internal_port;
  const SocketAddress& ext = status->external;
  if (ext.ip.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(ext.port);
    std::memcpy(&a.sin6_addr, ext.ip.octets.data(), 16);
    std::memcpy(&v.external, &a, sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ext.port);
    std::memcpy(&a.sin_addr, ext.ip.octets.data(), 4);
    std::memcpy(&v.external, &a, sizeof a);
  }
  return v;
}

std::function<std::optional<transport::path::PortMappingView>()> port_mapping_source(
    std::shared_ptr<StatusValue> status) {
  return [status = std::move(status)] { return port_mapping_view(status->read()); };
}

}  // namespace zv::host::portmap

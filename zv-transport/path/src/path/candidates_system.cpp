#include <algorithm>
#include <chrono>

#include "zv/transport/path/candidates.hpp"
#include "zv/transport/quic.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::transport::path {

ExchangeSources system_exchange_sources(quic::Connection conn, ExporterContext context) {
  ExchangeSources src;
  src.export_key = [conn, context]() -> std::optional<PathKey> {
    const auto r = conn.export_keying_material(kPathExporterLabel, context, 32);
    if (!r || r->size() != 32) return std::nullopt;
    PathKey k{};
    std::copy(r->begin(), r->end(), k.begin());
    return k;
  };
  src.connection_rtt = [conn] {
    return std::chrono::duration_cast<Duration>(conn.path_stats().smoothed_rtt);
  };
  src.gather = gather_host_candidates;
  src.tun_route = tun_route_to;
  return src;
}

}  // namespace zv::transport::path

// The address cache's file form, apart from the file: what the reader takes from a text and
// the text the writer makes.

#include "zv/rendezvous/addr_cache.hpp"
#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace zv::rendezvous {

AddrCache parse_addr_cache(std::string_view text) {
  AddrCache cache;
  if (!zv::text::is_valid_utf8(text)) return cache;
  auto doc = toml::parse(text);
  if (!doc) return cache;
  if (const auto* addrs = doc->root.find("addrs"); addrs && addrs->is_table()) {
    for (const auto& e : addrs->as_table().entries())
      if (e.value.is_string()) cache.addrs[e.key] = e.value.as_string();
  }
  if (const auto* legs = doc->root.find("legs"); legs && legs->is_table()) {
    for (const auto& e : legs->as_table().entries()) {
      if (!e.value.is_table()) continue;
      const auto& t = e.value.as_table();
      const auto* host = t.find("host");
      const auto* port = t.find("quic_port");
      const auto* name = t.find("server_name");
      if (!host || !host->is_string() || !port || !port->is_integer() || !name ||
          !name->is_string())
        continue;
      const auto& p = port->as_integer();
      if (!p.fits_i64() || p.as_i64() < 0 || p.as_i64() > 65535) continue;
      cache.legs[e.key] =
          LegEndpoint{host->as_string(), static_cast<std::uint16_t>(p.as_i64()), name->as_string()};
    }
  }
  return cache;
}

std::string render_addr_cache(const AddrCache& cache) {
  std::string out = "[addrs]\n";
  for (const auto& [k, v] : cache.addrs)
    out += toml::key_literal(k) + " = " + toml::basic_string_literal(v) + "\n";
  for (const auto& [k, leg] : cache.legs) {
    out += "\n[legs." + toml::key_literal(k) + "]\n";
    out += "host = " + toml::basic_string_literal(leg.host) + "\n";
    out += "quic_port = " + std::to_string(leg.quic_port) + "\n";
    out += "server_name = " + toml::basic_string_literal(leg.server_name) + "\n";
  }
  return out;
}

}  // namespace zv::rendezvous

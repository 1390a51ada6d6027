// libFuzzer target: the address-cache reader on arbitrary files (first byte even), and the
// connection offer made from an arbitrary decoded push (first byte odd).
//
// What the reader keeps must come back unchanged through the writer.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zv/proto/rendezvous.hpp"
#include "zv/rendezvous/addr_cache.hpp"
#include "zv/rendezvous/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const auto cache = zv::rendezvous::parse_addr_cache(text);
    if (zv::rendezvous::parse_addr_cache(zv::rendezvous::render_addr_cache(cache)) != cache)
      std::abort();
    return 0;
  }
  auto push = zv::proto::rdv::decode_push(rest);
  if (!push) return 0;
  if (const auto* punch = std::get_if<zv::proto::rdv::Punch>(&push->k)) {
    // An offer names the relay as the push does; without a server name of its own the relay's
    // certificate is checked against its host.
    auto offer = zv::rendezvous::connection_offer_from_punch(*punch);
    if (offer) {
      const auto& relay = *punch->relay;
      const auto& name = relay.server_name.empty() ? relay.host : relay.server_name;
      if (offer->relay_host != relay.host || offer->relay_server_name != name) std::abort();
    }
  }
  return 0;
}

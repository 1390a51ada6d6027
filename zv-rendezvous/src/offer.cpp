// A server's Punch push checked and turned into a connection offer.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "zv/rendezvous/envelope.hpp"

namespace zv::rendezvous {
namespace {

std::expected<ConnectionOffer, RendezvousError> offer_error(std::string_view word) {
  return std::unexpected(RendezvousError::protocol("предложение relay: " + std::string(word)));
}

}  // namespace

std::expected<ConnectionOffer, RendezvousError> connection_offer_from_punch(
    std::span<const std::uint8_t> session_id, std::span<const std::uint8_t> peer_pk,
    std::span<const std::uint8_t> relay_ticket,
    const std::optional<proto::rdv::RelayEndpoint>& relay, std::span<const std::uint8_t> peer_ip) {
  if (!relay) return offer_error("нет адреса relay");
  ConnectionOffer o;
  if (session_id.size() != o.session_id.size()) return offer_error("session_id");
  if (peer_pk.size() != o.client_key.size()) return offer_error("peer_pk");
  if (relay_ticket.size() != o.relay_ticket.size()) return offer_error("тикет");
  if (relay->port >= 65536) return offer_error("порт");
  if (relay->quic_port >= 65536) return offer_error("порт QUIC");
  o.relay_host = relay->host;
  o.relay_server_name = relay->server_name.empty() ? relay->host : relay->server_name;
  std::ranges::copy(session_id, o.session_id.begin());
  std::ranges::copy(peer_pk, o.client_key.begin());
  std::ranges::copy(relay_ticket, o.relay_ticket.begin());
  o.relay_port = static_cast<std::uint16_t>(relay->port);
  o.relay_quic_port = static_cast<std::uint16_t>(relay->quic_port);
  if (peer_ip.size() == 4) {
    sockaddr_storage ss{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, peer_ip.data(), 4);
    o.client_address = ss;
  } else if (peer_ip.size() == 16) {
    sockaddr_storage ss{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, peer_ip.data(), 16);
    o.client_address = ss;
  }
  return o;
}

std::expected<ConnectionOffer, RendezvousError> connection_offer_from_punch(
    const proto::rdv::Punch& p) {
  return connection_offer_from_punch(p.session_id, p.peer_pk, p.relay_ticket, p.relay, p.peer_ip);
}

}  // namespace zv::rendezvous

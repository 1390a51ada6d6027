#include "zv/rendezvous/envelope.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "wire.hpp"
#include "zv/proto/probe/probe.hpp"

namespace zv::rendezvous {
namespace {

std::atomic<std::uint64_t> g_last_request_nonce{0};

std::expected<ConnectionOffer, RendezvousError> offer_error(std::string_view word) {
  return std::unexpected(RendezvousError::protocol("предложение relay: " + std::string(word)));
}

}  // namespace

Bytes encode_request(const RendezvousRequest& request) {
  Bytes out;
  if (const auto* r = std::get_if<Register>(&request.kind)) {
    Bytes m;
    wire::number(m, 1, r->device_id);
    wire::bytes(m, 2, r->token);
    wire::number(m, 3, r->protocol);
    wire::number(m, 4, r->flags);
    wire::bytes(out, 1, m, true);
  } else if (const auto* h = std::get_if<Heartbeat>(&request.kind)) {
    Bytes m;
    wire::number(m, 1, h->device_id);
    wire::number(m, 2, h->load);
    wire::number(m, 3, h->busy ? 1 : 0);
    wire::bytes(out, 2, m, true);
  }
  return out;
}

Bytes encode_envelope(const SignedEnvelope& e) {
  Bytes out;
  out.reserve(e.body.size() + e.signature.size() + 64);
  wire::number(out, 1, e.version);
  wire::bytes(out, 2, e.public_key);
  wire::number(out, 3, e.nonce);
  wire::number(out, 4, e.unix_ms);
  wire::bytes(out, 5, e.body);
  wire::bytes(out, 6, e.signature);
  return out;
}

std::uint64_t advance_nonce(std::atomic<std::uint64_t>& last, std::uint64_t now_us) {
  std::uint64_t seen = last.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = std::max(seen + 1, now_us);
    if (last.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                   std::memory_order_relaxed))
      return next;
  }
}

std::uint64_t next_request_nonce(std::uint64_t now_us) {
  return advance_nonce(g_last_request_nonce, now_us);
}

std::uint64_t wall_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SignedEnvelope sign_envelope(const identity::DeviceIdentity& identity,
                             std::span<const std::uint8_t> binding, std::uint64_t nonce,
                             std::uint64_t unix_ms, Bytes body) {
  SignedEnvelope e;
  e.public_key = identity.public_key();
  e.nonce = nonce;
  e.unix_ms = unix_ms;
  e.body = std::move(body);
  auto input =
      proto::build_envelope_signing_input(binding, e.version, e.public_key, nonce, unix_ms, e.body);
  if (input) {
    const auto* ctx = reinterpret_cast<const std::uint8_t*>(kSigningContext.data());
    const auto sig =
        identity::sign_with_device_key(identity, {ctx, kSigningContext.size()}, *input);
    e.signature.assign(sig.begin(), sig.end());
  }
  return e;
}

SignedEnvelope build_signed_request(const identity::DeviceIdentity& identity,
                                    const identity::SpkiFingerprint& server,
                                    const RendezvousRequest& request) {
  const std::uint64_t nonce = next_request_nonce(wall_unix_ms() * 1000);
  const std::uint64_t unix_ms = wall_unix_ms();
  return sign_envelope(identity, server.bytes, nonce, unix_ms, encode_request(request));
}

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

identity::SpkiFingerprint fingerprint_of_peer_key(std::span<const std::uint8_t, 32> key) {
  return identity::spki_fingerprint(identity::ed25519_spki_der(key));
}

}  // namespace zv::rendezvous

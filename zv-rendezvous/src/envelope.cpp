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

identity::SpkiFingerprint fingerprint_of_peer_key(std::span<const std::uint8_t, 32> key) {
  return identity::spki_fingerprint(identity::ed25519_spki_der(key));
}

}  // namespace zv::rendezvous

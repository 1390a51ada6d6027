#include "endpoint/cid_dispatcher.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "endpoint/engine.hpp"

namespace zv::transport::quic {

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) {
  return cid_key(cid.data, cid.datalen);
}

void CidDispatcher::add(ConnState& c, std::string key) {
  cids_[key] = c.weak_from_this();
  c.cids.push_back(std::move(key));
}

void CidDispatcher::remove(ConnState& c, const std::string& key) {
  auto it = cids_.find(key);
  if (it != cids_.end() && it->second.lock().get() == &c) cids_.erase(it);
  std::erase(c.cids, key);
}

void CidDispatcher::remove_all(ConnState& c) {
  for (auto& k : c.cids) {
    auto it = cids_.find(k);
    if (it != cids_.end() && it->second.lock().get() == &c) cids_.erase(it);
  }
  c.cids.clear();
}

void CidDispatcher::fresh(ngtcp2_cid& cid, std::size_t len) const {
  do {
    cid.datalen = len;
    random_bytes(cid.data, len);
  } while (cids_.contains(cid_key(cid)));
}

int CidDispatcher::issue(ConnState& c, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  fresh(*cid, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_.secret_.data(), ep_.secret_.size(),
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  add(c, cid_key(*cid));
  return 0;
}

void CidDispatcher::dispatch(const std::uint8_t* data, std::size_t len,
                             const sockaddr_storage& from, std::uint64_t ts) {
  auto& counters = *ep_.counters_;
  counters.packets_received.fetch_add(1, std::memory_order_relaxed);
  counters.bytes_received.fetch_add(len, std::memory_order_relaxed);
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (ep_.opts_.tls_server && len >= 1200) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) {
    counters.packets_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != cids_.end()) {
    if (auto c = it->second.lock()) {
      ep_.conn_read(*c, data, len, from, ts);
      return;
    }
  }
  if (data[0] & 0x80) {
    if (ep_.opts_.tls_server) ep_.accept_new(data, len, from, ts);
    return;
  }
  // A stateless reset carries no connection ID of ours: offer the packet to the
  // connections with that peer, which check its token.
  bool known_peer = false;
  for (auto& c : ep_.all_conns()) {
    if (c->phase != Phase::Open || std::memcmp(&c->remote, &from, sizeof(from)) != 0) continue;
    known_peer = true;
    ep_.conn_read(*c, data, len, from, ts);
  }
  if (!known_peer) send_stateless_reset(vc, len, from);
}

void CidDispatcher::send_version_negotiation(const ngtcp2_version_cid& vc,
                                             const sockaddr_storage& to) {
  std::uint8_t buf[256];
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  const std::uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
  const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                      vc.dcid, vc.dcidlen, sv, 1);
  if (n <= 0) return;
  ep_.counters_->version_negotiations_sent.fetch_add(1, std::memory_order_relaxed);
  ep_.batcher_.send_single(to, std::span(buf, static_cast<std::size_t>(n)));
}

void CidDispatcher::send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t received,
                                         const sockaddr_storage& to) {
  // Only smaller than what arrived (no loops between two endpoints), and rate-limited.
  constexpr std::size_t kMin =
      NGTCP2_STATELESS_RESET_TOKENLEN + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1;
  if (received <= kMin + 1 || vc.dcidlen == 0) return;
  const auto now = Clock::now();
  if (last_reset_ && now - *last_reset_ < ep_.opts_.stateless_reset_interval) return;
  last_reset_ = now;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_.secret_.data(), ep_.secret_.size(),
                                                   &cid) != 0)
    return;
  const std::size_t total = std::min<std::size_t>(received - 1, 43);
  std::uint8_t rnd[64];
  random_bytes(rnd, sizeof(rnd));
  std::uint8_t buf[64];
  const auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof(buf), token, rnd,
                                                  total - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  if (n <= 0) return;
  ep_.counters_->stateless_resets_sent.fetch_add(1, std::memory_order_relaxed);
  ep_.batcher_.send_single(to, std::span(buf, static_cast<std::size_t>(n)));
}

}  // namespace zv::transport::quic

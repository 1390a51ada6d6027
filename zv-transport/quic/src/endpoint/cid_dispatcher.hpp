#pragma once
// The endpoint's connection IDs and what becomes of each received datagram: a packet for a
// connection of ours goes to it, a client's first packet makes a new connection, an unknown
// version gets a version negotiation, a short packet of nobody's a (rate-limited)
// stateless reset, unless one of the peer's connections recognises it as a reset of its
// own.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <ngtcp2/ngtcp2.h>

namespace zv::transport::quic {

class EndpointImpl;
struct ConnState;

std::string cid_key(const std::uint8_t* data, std::size_t len);
std::string cid_key(const ngtcp2_cid& cid);

class CidDispatcher {
 public:
  explicit CidDispatcher(EndpointImpl& ep) : ep_(ep) {}

  void add(ConnState& c, std::string key);
  void remove(ConnState& c, const std::string& key);
  // Every ID of the connection (it has ended).
  void remove_all(ConnState& c);
  bool contains(const std::string& key) const { return cids_.contains(key); }
  void clear() { cids_.clear(); }
  // A fresh random ID of `len` bytes that no connection uses.
  void fresh(ngtcp2_cid& cid, std::size_t len) const;
  // The library asks for a new ID of the connection with its stateless-reset token.
  int issue(ConnState& c, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);

  // One received datagram at `ts`.
  void dispatch(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                std::uint64_t ts);

 private:
  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to);
  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t received,
                            const sockaddr_storage& to);

  EndpointImpl& ep_;
  std::unordered_map<std::string, std::weak_ptr<ConnState>> cids_;
  std::optional<std::chrono::steady_clock::time_point> last_reset_;
};

}  // namespace zv::transport::quic

#pragma once
// Failures of a relay leg (the QUIC client connection from the host to a relay server) and
// of the relay path built on it, each with its fixed text.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace zv::transport {

// Why a relay refused a BIND or closed a slot; one signed byte, Other = -1 for any reason
// code without a name.
enum class RelayCloseReason : std::int8_t {
  Other = -1,
  Normal = 0,
  BadTicket = 1,
  Expired = 2,
  BadIdentity = 3,
  SlotTaken = 4,
  IpLimit = 5,
  Quota = 6,
  Ttl = 7,
  PeerClosed = 8,
};
RelayCloseReason relay_close_reason_from_code(std::uint8_t code);
std::string_view relay_close_reason_name(RelayCloseReason reason);

// The largest datagram a leg must carry: a relayed session packet and its DATA header.
inline constexpr std::size_t kLegMinDatagram = 1208;
// Every leg packet fits this UDP payload; the leg never probes for more.
inline constexpr std::uint16_t kLegMtu = 1252;
inline constexpr std::string_view kRelayAlpn = "zv-relay/1";

// The one error of relay legs and of binding at a relay; `message()` is its line of text.
// Unanswered .. LegFailed come from opening a leg, Rejected .. Socket from binding.
struct RelayError {
  enum class Kind : std::uint8_t {
    Unanswered = 0,         // relay: no handshake in time
    LinkLost = 1,           // relay: answered before, silent on a reopen
    AlpnRefused = 2,        //
    DatagramsTooSmall = 3,  // max_datagram: the size offered (the size needed is 1208)
    LegFailed = 4,          // text
    Rejected = 5,           // reason: a CLOSE refused the BIND
    NoBindAck = 6,          // attempts
    Socket = 7,             // socket: the session socket or its send/receive failed
  };
  Kind kind = Kind::LegFailed;
  sockaddr_storage relay{};
  std::size_t max_datagram = 0;
  std::string text;
  RelayCloseReason reason = RelayCloseReason::Other;
  std::uint32_t attempts = 0;
  std::error_code socket;

  static RelayError unanswered(const sockaddr_storage& relay);
  static RelayError link_lost(const sockaddr_storage& relay);
  static RelayError alpn_refused();
  static RelayError datagrams_too_small(std::size_t max_datagram);
  static RelayError leg_failed(std::string text);
  static RelayError rejected(RelayCloseReason reason);
  static RelayError no_bind_ack(std::uint32_t attempts);
  static RelayError socket_error(std::error_code e);
  std::string message() const;
};

// How a finished leg handshake maps onto the leg's errors: a largest datagram below
// kLegMinDatagram is DatagramTooSmall; exactly kLegMinDatagram is enough.
bool leg_datagram_large_enough(std::size_t max_datagram);
// The handshake ended with TLS alert no_application_protocol (QUIC error 0x178).
inline constexpr std::uint64_t kNoApplicationProtocolError = 0x178;

// "a.b.c.d:port", "[v6]:port".
std::string socket_address_text(const sockaddr_storage& a);

}  // namespace zv::transport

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

struct RelayLegError {
  enum class Kind : std::uint8_t { NotResponding, NoAnswer, AlpnRefused, DatagramTooSmall, Quic };
  Kind kind = Kind::Quic;
  sockaddr_storage relay{};      // NotResponding, NoAnswer
  std::size_t max_datagram = 0;  // DatagramTooSmall (0: the relay offers no datagrams)
  std::string text;              // Quic

  static RelayLegError not_responding(const sockaddr_storage& relay);
  static RelayLegError no_answer(const sockaddr_storage& relay);
  static RelayLegError alpn_refused();
  static RelayLegError datagram_too_small(std::size_t max_datagram);
  static RelayLegError quic(std::string text);
  std::string message() const;
};

struct RelayError {
  enum class Kind : std::uint8_t { Leg, BindRejected, BindUnanswered, Socket };
  Kind kind = Kind::Leg;
  RelayLegError leg;                                  // Leg
  RelayCloseReason reason = RelayCloseReason::Other;  // BindRejected
  std::uint32_t attempts = 0;                         // BindUnanswered
  std::error_code socket;                             // Socket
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

#include "zv/transport/relay_errors.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "zv/platform/os_error.hpp"

namespace zv::transport {

RelayCloseReason relay_close_reason_from_code(std::uint8_t code) {
  return code <= 8 ? static_cast<RelayCloseReason>(code) : RelayCloseReason::Other;
}

std::string_view relay_close_reason_name(RelayCloseReason r) {
  switch (r) {
    case RelayCloseReason::Normal:
      return "Normal";
    case RelayCloseReason::BadTicket:
      return "BadTicket";
    case RelayCloseReason::Expired:
      return "Expired";
    case RelayCloseReason::BadIdentity:
      return "BadIdentity";
    case RelayCloseReason::SlotTaken:
      return "SlotTaken";
    case RelayCloseReason::IpLimit:
      return "IpLimit";
    case RelayCloseReason::Quota:
      return "Quota";
    case RelayCloseReason::Ttl:
      return "Ttl";
    case RelayCloseReason::PeerClosed:
      return "PeerClosed";
    case RelayCloseReason::Other:
      break;
  }
  return "Other";
}

std::string socket_address_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(v4->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(v6->sin6_port));
  }
  return "?";
}

RelayError RelayError::unanswered(const sockaddr_storage& relay) {
  return RelayError{.kind = Kind::Unanswered, .relay = relay};
}
RelayError RelayError::link_lost(const sockaddr_storage& relay) {
  return RelayError{.kind = Kind::LinkLost, .relay = relay};
}
RelayError RelayError::alpn_refused() {
  return RelayError{.kind = Kind::AlpnRefused};
}
RelayError RelayError::datagrams_too_small(std::size_t max_datagram) {
  return RelayError{.kind = Kind::DatagramsTooSmall, .max_datagram = max_datagram};
}
RelayError RelayError::leg_failed(std::string text) {
  return RelayError{.kind = Kind::LegFailed, .text = std::move(text)};
}
RelayError RelayError::rejected(RelayCloseReason reason) {
  return RelayError{.kind = Kind::Rejected, .reason = reason};
}
RelayError RelayError::no_bind_ack(std::uint32_t attempts) {
  return RelayError{.kind = Kind::NoBindAck, .attempts = attempts};
}
RelayError RelayError::socket_error(std::error_code e) {
  return RelayError{.kind = Kind::Socket, .socket = e};
}

std::string RelayError::message() const {
  switch (kind) {
    case Kind::Unanswered:
      return fmt::format("relay не отвечает по QUIC ({}) — порт закрыт или relay устарел",
                         socket_address_text(relay));
    case Kind::LinkLost:
      return fmt::format("нет ответа relay {} (связь пропала?)", socket_address_text(relay));
    case Kind::AlpnRefused:
      return "relay не поддерживает zv-relay/1 — обновите relay";
    case Kind::DatagramsTooSmall:
      return fmt::format("relay ограничил датаграммы QUIC до {} байт — нужно не меньше {}",
                         max_datagram, kLegMinDatagram);
    case Kind::LegFailed:
      return fmt::format("плечо QUIC до relay: {}", text);
    case Kind::Rejected:
      return fmt::format("relay отверг BIND: {}", relay_close_reason_name(reason));
    case Kind::NoBindAck:
      return fmt::format("relay не ответил на BIND за {} попыток", attempts);
    case Kind::Socket:
      break;
  }
  return fmt::format("ошибка сокета relay: {}", platform::os_error_text(socket));
}

bool leg_datagram_large_enough(std::size_t max_datagram) {
  return max_datagram >= kLegMinDatagram;
}

}  // namespace zv::transport

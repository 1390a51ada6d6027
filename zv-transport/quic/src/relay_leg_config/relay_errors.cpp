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

RelayLegError RelayLegError::not_responding(const sockaddr_storage& relay) {
  RelayLegError e;
  e.kind = Kind::NotResponding;
  e.relay = relay;
  return e;
}
RelayLegError RelayLegError::no_answer(const sockaddr_storage& relay) {
  RelayLegError e;
  e.kind = Kind::NoAnswer;
  e.relay = relay;
  return e;
}
RelayLegError RelayLegError::alpn_refused() {
  RelayLegError e;
  e.kind = Kind::AlpnRefused;
  return e;
}
RelayLegError RelayLegError::datagram_too_small(std::size_t max_datagram) {
  RelayLegError e;
  e.kind = Kind::DatagramTooSmall;
  e.max_datagram = max_datagram;
  return e;
}
RelayLegError RelayLegError::quic(std::string text) {
  RelayLegError e;
  e.kind = Kind::Quic;
  e.text = std::move(text);
  return e;
}

std::string RelayLegError::message() const {
  switch (kind) {
    case Kind::NotResponding:
      return fmt::format("relay не отвечает по QUIC ({}) — порт закрыт или relay устарел",
                         socket_address_text(relay));
    case Kind::NoAnswer:
      return fmt::format("нет ответа relay {} (связь пропала?)", socket_address_text(relay));
    case Kind::AlpnRefused:
      return "relay не поддерживает zv-relay/1 — обновите relay";
    case Kind::DatagramTooSmall:
      return fmt::format("relay ограничил датаграммы QUIC до {} байт — нужно не меньше {}",
                         max_datagram, kLegMinDatagram);
    case Kind::Quic:
      break;
  }
  return fmt::format("плечо QUIC до relay: {}", text);
}

std::string RelayError::message() const {
  switch (kind) {
    case Kind::Leg:
      return leg.message();
    case Kind::BindRejected:
      return fmt::format("relay отверг BIND: {}", relay_close_reason_name(reason));
    case Kind::BindUnanswered:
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

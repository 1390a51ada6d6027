/*
 * Checks the exact user-facing texts that RelayError builds and the smallest datagram size a relay
 * leg accepts. The table pairs a ready-made error with its whole message, so a change of wording
 * shows up here. The socket error is checked only by its prefix and its error number, because the
 * text between them comes from the operating system.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "zv/transport/relay_errors.hpp"

namespace zv::transport {
namespace {

sockaddr_storage addr(const char* ip, std::uint16_t port) {
  sockaddr_storage ss{};
  // inet_pton returns 1 only when the text is valid IPv4, so an address such as "2001:db8::1"
  // falls through to the IPv6 branch.
  if (inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  } else {
    inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
    ss.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  }
  return ss;
}

TEST(RelayErrors, Texts) {
  struct Row {
    RelayError error;
    std::string text;
  } rows[] = {
      {{RelayError::unanswered(addr("198.51.100.7", 4433))},
       "relay не отвечает по QUIC (198.51.100.7:4433) — порт закрыт или relay устарел"},
      {{RelayError::link_lost(addr("2001:db8::1", 443))},
       "нет ответа relay [2001:db8::1]:443 (связь пропала?)"},
      {RelayError::alpn_refused(), "relay не поддерживает zv-relay/1 — обновите relay"},
      {RelayError::datagrams_too_small(1207),
       "relay ограничил датаграммы QUIC до 1207 байт — нужно не меньше 1208"},
      {RelayError::datagrams_too_small(0),
       "relay ограничил датаграммы QUIC до 0 байт — нужно не меньше 1208"},
      {RelayError::leg_failed("handshake failed"), "плечо QUIC до relay: handshake failed"},
      {RelayError::rejected(relay_close_reason_from_code(200)), "relay отверг BIND: Other"},
      {RelayError::rejected(relay_close_reason_from_code(4)), "relay отверг BIND: SlotTaken"},
      {RelayError::no_bind_ack(3), "relay не ответил на BIND за 3 попыток"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.text);
  const auto sock = RelayError::socket_error(std::error_code(ECONNREFUSED, std::system_category()));
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(sock.message().rfind("ошибка сокета relay: ", 0), 0u);
  // 111 is the value of ECONNREFUSED on Linux.
  EXPECT_NE(sock.message().find("(os error 111)"), std::string::npos) << sock.message();
}

TEST(RelayErrors, LegDatagramLimit) {
  EXPECT_FALSE(leg_datagram_large_enough(0));
  // 1207 and 1208 sit on either side of the limit, the same limit the message table quotes.
  EXPECT_FALSE(leg_datagram_large_enough(1207));
  EXPECT_TRUE(leg_datagram_large_enough(1208));
}

}  // namespace
}  // namespace zv::transport

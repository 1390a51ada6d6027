#pragma once
// zv-relay-test (zv/testing/relay_child.hpp) as the transport's tests use it: its addresses
// as socket addresses, a control line that must be answered "ok", and tickets for a slot.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zv/testing/relay_child.hpp"
#include "zv/transport/path/relay_bind.hpp"

#ifndef ZV_RELAY_TEST_BIN
#define ZV_RELAY_TEST_BIN ""
#endif

namespace zv::transport::path::relaytest {

using namespace std::chrono_literals;

inline sockaddr_storage parse_addr(const std::string& s) {
  return zv::testing::parse_socket_address(s).value_or(sockaddr_storage{});
}

inline bool relay_built() {
  return !std::string(ZV_RELAY_TEST_BIN).empty() && std::filesystem::exists(ZV_RELAY_TEST_BIN);
}

class Relay : public zv::testing::RelayChild {
 public:
  // `prefix` runs the relay inside something (a network namespace).
  explicit Relay(std::vector<std::string> args = {}, std::vector<std::string> prefix = {})
      : RelayChild(ZV_RELAY_TEST_BIN, std::move(args), std::move(prefix)) {
    if (!ok) return;
    udp = udp_address();
    quic_port = quic_address();
  }

  void control(const std::string& line) { ASSERT_EQ(RelayChild::control(line), "ok") << line; }

  std::array<std::uint8_t, kTicketSize> ticket(const std::array<std::uint8_t, 16>& id,
                                               RelaySlot slot,
                                               const std::array<std::uint8_t, 32>& holder,
                                               std::int64_t expires_in = 3600) const {
    return RelayChild::ticket(id, static_cast<std::uint8_t>(slot), holder, expires_in);
  }

  sockaddr_storage udp{};
  std::optional<sockaddr_storage> quic_port;
};

#define NEED_RELAY(r) ZV_NEED_RELAY(ZV_RELAY_TEST_BIN, r)

}  // namespace zv::transport::path::relaytest

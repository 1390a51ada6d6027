// The namespace star the path tests run their peers in: public leaves on one segment, a leaf
// behind the masquerading router, the outer address that moves (and with it the mapping), a
// dropped source port that a new socket escapes, and the delay of what arrives at a leaf.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "zv/testing/netns_star.hpp"

namespace zv::testing {
namespace {

using namespace std::chrono_literals;

// The sender's address is kept as text and its port in host byte order, so both compare directly
// with what the star and local_port return.
struct Datagram {
  std::string text;
  std::string from_ip;
  std::uint16_t from_port = 0;
};

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket bound to any address of the leaf.
int udp_in(NetnsStar& star, std::size_t leaf, std::uint16_t port = 0) {
  // On Linux a socket belongs to the network namespace it was created in. Creating it inside the
  // callback ties it to the leaf, and the descriptor can then be used from the test's own code
  // without entering the leaf again.
  return star.in(leaf, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto a = v4("0.0.0.0", port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// Needed for sockets bound with port 0, where the kernel picks the port and getsockname is the way
// to learn it.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// True means the kernel took the whole datagram, not that it arrived: the send from a dropped port
// below is expected to return true as well.
bool send_text(int fd, const std::string& ip, std::uint16_t port, const std::string& text) {
  const auto to = v4(ip, port);
  return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(text.size());
}

// Silence until the limit, a failed poll and a failed read all give nullopt. A test that expects
// nothing to arrive therefore waits out the full limit.
std::optional<Datagram> receive(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  // A datagram longer than this would be cut to 512 bytes by recvfrom; the texts sent here are far
  // shorter.
  char buf[512];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return Datagram{std::string(buf, static_cast<std::size_t>(n)), ip, ntohs(from.sin_port)};
}

// Closes the descriptors of a test on every way out.
struct Fds {
  // Takes ownership of what add receives. A -1 from a failed bind may be added too, since the
  // destructor skips negative values.
  std::vector<int> v;
  int add(int fd) {
    v.push_back(fd);
    return fd;
  }
  ~Fds() {
    for (int fd : v)
      if (fd >= 0) ::close(fd);
  }
};

class NetnsStarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies may dereference star_
    // unchecked. The same holds when the assertion on create fails.
    if (const auto why = netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    star_ = NetnsStar::create({{"host"}, {"viewer", true}, {"relay"}}, &error);
    ASSERT_TRUE(star_) << error;
  }
  // As a fixture member it outlives the locals of a test body, so the sockets held by Fds are
  // closed before the star goes away.
  std::optional<NetnsStar> star_;
};

TEST_F(NetnsStarTest, PublicLeavesMeetDirectlyAndTheNatLeafAppearsWithTheOuterAddress) {
  auto& s = *star_;
  Fds fds;
  const auto host = s.leaf("host"), viewer = s.leaf("viewer"), relay = s.leaf("relay");
  // An unknown name gives size(), one past the last leaf index, instead of an error.
  ASSERT_EQ(s.leaf("nobody"), s.size());
  EXPECT_TRUE(s.behind_nat(viewer));
  EXPECT_EQ(s.address(host), "198.18.0.10");
  EXPECT_EQ(s.address(viewer), "10.77.1.2");
  const int r = fds.add(udp_in(s, relay, 3478));
  const int h = fds.add(udp_in(s, host));
  const int v = fds.add(udp_in(s, viewer));
  ASSERT_GE(r, 0);
  ASSERT_GE(h, 0);
  ASSERT_GE(v, 0);

  ASSERT_TRUE(send_text(h, s.address(relay), 3478, "from host"));
  auto got = receive(r, 5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from_ip, s.address(host));
  // No translation takes place between public leaves, so the relay sees the very port the host
  // socket is bound to.
  EXPECT_EQ(got->from_port, local_port(h));

  ASSERT_TRUE(send_text(v, s.address(relay), 3478, "from viewer"));
  got = receive(r, 5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "from viewer");
  EXPECT_EQ(got->from_ip, s.outer_address());
  // The router may choose a port other than the viewer's local one, so the answer has to go to the
  // port the relay saw.
  const auto mapped_port = got->from_port;
  // The answer to the mapping reaches the viewer; the viewer's own address is not reachable.
  ASSERT_TRUE(send_text(r, got->from_ip, mapped_port, "back"));
  got = receive(v, 5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "back");
  EXPECT_EQ(got->from_ip, s.address(relay));
  // The result of this send is left unchecked, because the private address may already be refused
  // on the sending side. What counts is that nothing reaches the viewer.
  send_text(h, s.address(viewer), local_port(v), "unasked");
  EXPECT_FALSE(receive(v, 300ms));

  // The outer address moves: the same socket appears from the new address.
  std::string error;
  const auto moved = s.move_outer_address(&error);
  ASSERT_FALSE(moved.empty()) << error;
  EXPECT_EQ(moved, s.outer_address());
  EXPECT_NE(moved, "198.18.0.1");
  ASSERT_TRUE(send_text(v, s.address(relay), 3478, "after the move"));
  got = receive(r, 5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from_ip, moved);
  // The answer uses the port from the latest datagram, not mapped_port, because the mapping may
  // have changed along with the address.
  ASSERT_TRUE(send_text(r, got->from_ip, got->from_port, "back again"));
  got = receive(v, 5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "back again");
}

TEST_F(NetnsStarTest, ADroppedSourcePortIsEscapedByANewSocketAndComesBack) {
  auto& s = *star_;
  Fds fds;
  const auto relay = s.leaf("relay");
  const int r = fds.add(udp_in(s, relay, 3478));
  // The same steps run behind the router and on a public leaf, so the drop has to match the port
  // the leaf itself uses, whatever the router does later.
  for (const auto leaf : {s.leaf("viewer"), s.leaf("host")}) {
    const int old_sock = fds.add(udp_in(s, leaf));
    const int new_sock = fds.add(udp_in(s, leaf));
    ASSERT_EQ(s.drop_udp_source_port(leaf, local_port(old_sock)), "");
    ASSERT_TRUE(send_text(old_sock, s.address(relay), 3478, "dead"));
    // The dead datagram goes out first. If it got through it would show up either in place of
    // "alive" or within the 300 ms of silence checked after it.
    ASSERT_TRUE(send_text(new_sock, s.address(relay), 3478, "alive"));
    auto got = receive(r, 5000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "alive");
    EXPECT_FALSE(receive(r, 300ms));
    // Passing false lifts the drop. The old socket is used again without being reopened, which
    // shows that the loss came from the rule and not from the socket.
    ASSERT_EQ(s.drop_udp_source_port(leaf, local_port(old_sock), false), "");
    ASSERT_TRUE(send_text(old_sock, s.address(relay), 3478, "again"));
    got = receive(r, 5000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "again");
  }
}

TEST_F(NetnsStarTest, WhatArrivesAtALeafIsHeldForItsDelay) {
  auto& s = *star_;
  Fds fds;
  const auto host = s.leaf("host"), relay = s.leaf("relay");
  const int r = fds.add(udp_in(s, relay, 3478));
  const int h = fds.add(udp_in(s, host));
  ASSERT_EQ(s.set_delay(relay, 150), "");
  // The clock is read before the send so that the whole hold falls inside the measured time. The
  // limit of 140 ms leaves 10 ms of tolerance under the 150 ms delay.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_text(h, s.address(relay), 3478, "slow"));
  const auto got = receive(r, 5000ms);
  ASSERT_TRUE(got);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 140ms);
  // The other way is not held.
  ASSERT_TRUE(send_text(r, s.address(host), local_port(h), "quick"));
  EXPECT_TRUE(receive(h, 5000ms));
}

}  // namespace
}  // namespace zv::testing

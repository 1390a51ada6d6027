// The namespace pair against the real kernel: packets cross it both ways, the delay and loss
// given to one side's traffic are what arrives, its rate limit holds and changes during a run,
// and the namespaces are gone when the pair goes and when the test process is killed.
#include "zv/testing/netns.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zv::testing::NetSide;

// A UDP socket opened and bound inside one side; -1 when that failed.
int udp_socket(zv::testing::NetnsPair& net, NetSide side, const std::string& addr, int port) {
  // A socket belongs to the network namespace it was made in, so the descriptor keeps using that
  // side after the call, whichever thread sends on it.
  return net.in(side, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port 0 lets the kernel choose; the sending side does this, since its peer answers to the
    // source address.
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    // 4 MiB. The FORCE option may exceed the system's receive buffer limit, which takes
    // CAP_NET_ADMIN.
    const int big = 4 << 20;  // holds a whole burst of the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    // The timeout also ends the receive loops below: without it a recv() with no more packets
    // would never return.
    const timeval tv{2, 0};  // generous: a loaded machine may hold the packets' thread back
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  });
}

sockaddr_in address(const std::string& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

// Named namespaces show up as entries in this directory, as the ip tool makes them.
bool netns_exists(const std::string& name) {
  return std::filesystem::exists(std::filesystem::path("/run/netns") / name);
}

TEST(NetnsPair, PacketsCrossBothWaysWithTheDelayOfTheirDirection) {
  ZV_REQUIRE_NETNS(net);
  // shape() returns an error text, empty on success. The delay is put on what leaves side a only,
  // so a round trip carries it once.
  ASSERT_EQ(net.shape(NetSide::a, {.delay_ms = 40}), "");
  const int a = udp_socket(net, NetSide::a, net.address(NetSide::a), 0);
  const int b = udp_socket(net, NetSide::b, net.address(NetSide::b), 5000);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const auto to_b = address(net.address(NetSide::b), 5000);
  std::vector<double> rtt_ms;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::sendto(a, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b), 4);
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The sender's address is filled in here, and the answer goes back to it.
    ASSERT_EQ(::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4)
        << "side b got nothing from side a";
    ASSERT_EQ(::sendto(b, "pong", 4, 0, reinterpret_cast<const sockaddr*>(&from), len), 4);
    ASSERT_EQ(::recv(a, buf, sizeof buf, 0), 4) << "side a got no answer";
    rtt_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // Sorted, the front is the fastest round trip and the middle one stands for the usual case.
  std::sort(rtt_ms.begin(), rtt_ms.end());
  // a to b is delayed by 40 ms, b to a not at all
  EXPECT_GE(rtt_ms.front(), 39.0);
  // The fastest had to show the delay, with 1 ms of slack; the upper limit looks at the middle
  // value, so a few slow trips on a busy machine do no harm.
  EXPECT_LT(rtt_ms[rtt_ms.size() / 2], 200.0);
  EXPECT_GE(net.stats(NetSide::a).delayed, 10u);
  ::close(a);
  ::close(b);
}

// Sends 1200-byte datagrams from side a at about `offered_mbit` for `seconds` and returns the
// rate side b received in the last second.
double received_mbit(zv::testing::NetnsPair& net, int a, int b, double offered_mbit,
                     double seconds) {
  const auto to_b = address(net.address(NetSide::b), 5001);
  // The receiving thread alone touches arrivals until join(); after that only this thread does, so
  // no lock is needed.
  std::atomic<bool> done{false};
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::thread rx([&] {
    char buf[2048];
    // The receive timeout brings the loop back to this test when traffic has stopped, so join()
    // may take up to about 2 s.
    while (!done.load())
      if (::recv(b, buf, sizeof buf, 0) > 0) arrivals.push_back(std::chrono::steady_clock::now());
  });
  const char payload[1200] = {};
  const auto start = std::chrono::steady_clock::now();
  // 12 Mbit/s gives 12e6 / 8 / 1200 / 100 = 12.5 datagrams a tick.
  const double per_tick = offered_mbit * 1e6 / 8 / 1200 / 100;  // datagrams per 10 ms
  double owed = 0;
  // t follows the schedule, not the clock, so a late wake-up is made good by the next ticks
  // running without a wait.
  for (auto t = start; t < start + std::chrono::duration<double>(seconds); t += 10ms) {
    std::this_thread::sleep_until(t);
    // The fraction is carried over: at 12.5 a tick, 12 and 13 datagrams go out in turn.
    for (owed += per_tick; owed >= 1; owed -= 1)
      ::sendto(a, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to_b),
               sizeof to_b);
  }
  std::this_thread::sleep_for(300ms);  // the queue drains
  done = true;
  rx.join();
  // Only the last second counts. In a 2 s run the first second is left for the queue to fill and
  // for packets queued under an earlier rate to pass.
  const auto from = start + std::chrono::duration<double>(seconds - 1);
  const auto to = start + std::chrono::duration<double>(seconds);
  const auto n =
      std::count_if(arrivals.begin(), arrivals.end(), [&](auto t) { return t >= from && t < to; });
  // Payload bits only: 500 datagrams are 4.8 Mbit. Headers are left out, so the result reads a
  // little under what the link carried.
  return static_cast<double>(n) * 1200 * 8 / 1e6;
}

TEST(NetnsPair, RateLimitHoldsAndChangesDuringTheRun) {
  ZV_REQUIRE_NETNS(net);
  ASSERT_EQ(net.shape(NetSide::a, {.rate_mbit = 4, .queue_ms = 100}), "");
  const int a = udp_socket(net, NetSide::a, net.address(NetSide::a), 0);
  const int b = udp_socket(net, NetSide::b, net.address(NetSide::b), 5001);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const double at_4 = received_mbit(net, a, b, 12, 2.0);
  EXPECT_GT(at_4, 3.0);
  EXPECT_LT(at_4, 4.6);
  // Changes the rate of the shaping already in place, while both sockets stay open.
  ASSERT_EQ(net.set_rate(NetSide::a, 1.5), "");
  const double at_1_5 = received_mbit(net, a, b, 12, 2.0);
  EXPECT_GT(at_1_5, 1.0);
  // This range lies wholly below the first one, so a change that had no effect would fail here.
  EXPECT_LT(at_1_5, 1.8);
  // three times what the link carries was offered: the queue overflowed
  EXPECT_GT(net.stats(NetSide::a).queue_dropped, 100u);
  ::close(a);
  ::close(b);
}

TEST(NetnsPair, LossDropsAboutTheShareAsked) {
  ZV_REQUIRE_NETNS(net);
  ASSERT_EQ(net.shape(NetSide::a, {.loss_percent = 10}), "");
  const int a = udp_socket(net, NetSide::a, net.address(NetSide::a), 0);
  const int b = udp_socket(net, NetSide::b, net.address(NetSide::b), 5002);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const auto to_b = address(net.address(NetSide::b), 5002);
  int got = 0;
  for (int i = 0; i < 2000; ++i) {
    ::sendto(a, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b);
    // A short pause after each 50 packets spreads the load, so that losses come from the shaping
    // and not from a full buffer.
    if (i % 50 == 49) std::this_thread::sleep_for(1ms);
  }
  char buf[16];
  while (::recv(b, buf, sizeof buf, 0) > 0) ++got;
  // Read once the receive loop has timed out, when no packet is still on its way.
  const auto st = net.stats(NetSide::a);
  // Each packet is counted either as lost or as delayed, even though this shape asks for no delay.
  EXPECT_EQ(st.lost + st.delayed, 2000u);
  // 10 % of 2000 is 200, so about 1800 should arrive. Chance moves that by some 13 packets, far
  // less than the 150 allowed either way.
  EXPECT_GT(got, 1650);
  EXPECT_LT(got, 1950);
  // What passed the shaping must all have reached the socket; a difference would mean a loss
  // somewhere else.
  EXPECT_EQ(static_cast<std::uint64_t>(got), st.delayed);
  ::close(a);
  ::close(b);
}

TEST(NetnsPair, ChildProcessRunsInsideItsSide) {
  ZV_REQUIRE_NETNS(net);
  // Lists the IPv4 addresses the child sees: side b's must be there and side a's must not, which
  // shows which namespace it ran in.
  const auto r = net.run(NetSide::b, {zv::testing::system_tool("ip"), "-4", "-o", "addr", "show"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(net.address(NetSide::b)), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(net.address(NetSide::a)), std::string::npos) << r.output;
}

TEST(NetnsPair, NamespacesGoWithThePairAndWithAKilledProcess) {
  if (const auto why = zv::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Declared outside the block, as the name is needed after the pair is gone.
  std::string name;
  {
    auto net = zv::testing::NetnsPair::create();
    ASSERT_TRUE(net.has_value());
    name = net->name(NetSide::a);
    ASSERT_EQ(net->shape(NetSide::a, {.rate_mbit = 2, .delay_ms = 10}), "");
    EXPECT_TRUE(netns_exists(name));
  }
  EXPECT_FALSE(netns_exists(name));

  // a process that makes a pair and is killed before it can remove it
  int fds[2];
  // The child makes its own pair, and its memory is not shared, so the names come back through
  // this pipe.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not leave this block, or it would run the rest of the test as a second process.
  // It waits to be killed, still holding its pair.
  if (child == 0) {
    ::close(fds[0]);
    auto net = zv::testing::NetnsPair::create();
    // One name a line, side a first; the parent relies on this order and on both newlines.
    const std::string n = net ? net->name(NetSide::a) + "\n" + net->name(NetSide::b) + "\n" : "\n";
    [[maybe_unused]] auto w = ::write(fds[1], n.data(), n.size());
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string names;
  char buf[256];
  // A read may bring only part of the text, so this goes on until the second newline. While there
  // is none, find() gives npos, npos + 1 wraps to 0, and the outer search finds nothing either.
  for (ssize_t n; names.find('\n', names.find('\n') + 1) == std::string::npos &&
                  (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    names.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const std::string a = names.substr(0, names.find('\n'));
  // For "x\ny\n" the first name has size 1, so the second starts at 2, and its length is 3 - 1 - 1
  // = 1.
  const std::string b = names.substr(a.size() + 1, names.find('\n', a.size() + 1) - a.size() - 1);
  ASSERT_FALSE(a.empty()) << "the child made no namespaces";
  // Seen to exist before the kill, so that its absence later means it was removed.
  EXPECT_TRUE(netns_exists(a));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL lets no destructor run in the child, so the removal happens outside it and at its own
  // pace; hence polling for up to 20 s and not one look.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((netns_exists(a) || netns_exists(b)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(netns_exists(a));
  EXPECT_FALSE(netns_exists(b));
}

}  // namespace

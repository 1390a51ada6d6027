// The trigger file cuts every UDP socket of the process and its removal restores them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quic_test_support.hpp"
#include "socket_poll.hpp"
#include "zv/testing/shared.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/outage.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport::outage {
namespace {

using namespace std::chrono_literals;
using namespace zv::transport::testing;

// Set once by main before the tests run, then created and deleted by the tests to start and end an
// outage. They share one process, so a test has to remove the file and wait for the flag to clear
// before the next one starts.
std::filesystem::path g_trigger;

// How long the flag takes to reach `want`.
std::chrono::milliseconds time_until_active(bool want) {
  // Gives up after 2 s, so a flag that does not change yields a bit over 2000 ms rather than an
  // error. Callers check outage_active() themselves afterwards; a flag already at the wanted value
  // yields about 0.
  const auto start = Clock::now();
  while (outage_active() != want && Clock::now() - start < 2s) std::this_thread::sleep_for(5ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Reads each thread's name from procfs. Linux keeps at most 15 characters of a thread name, and
// this one has 14, so a whole-string comparison works.
bool watcher_thread_runs() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zv-test-outage") return true;
  }
  return false;
}

// The test does not call the rebind itself, so the socket may be swapped on another thread while
// the test reads it; mu guards that. current() hands out a shared_ptr copy, which keeps its socket
// alive after a later swap.
struct Leg : OutageTarget {
  std::mutex mu;
  std::shared_ptr<EndpointSocket> socket;
  std::shared_ptr<EndpointSocket> current() {
    std::lock_guard lk(mu);
    return socket;
  }
  std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> rebind_after_outage(
      Clock::time_point) override {
    std::lock_guard lk(mu);
    const auto old = *socket->local_address();
    auto fresh = rebind_udp_socket(old);
    if (!fresh) return std::unexpected(fresh.error().message());
    socket = *fresh;
    return std::pair{port_of(old), port_of(*socket->local_address())};
  }
};

TEST(OutageProcess, TriggerFileStopsAndRestoresAllUdp) {
  ASSERT_TRUE(outage_enabled());
  EXPECT_TRUE(watcher_thread_runs());
  auto a_raw = udp::RawUdpSocket::bind(loopback());
  auto b_raw = udp::RawUdpSocket::bind(loopback());
  ASSERT_TRUE(a_raw && b_raw);
  // The raw sockets are kept beside the wrapped ones so that each direction of the cut can be
  // tested alone, with the layer on one side.
  auto a = wrap_outage_socket(*a_raw);
  auto b = wrap_outage_socket(*b_raw);
  ASSERT_NE(dynamic_cast<OutageSocket*>(a.get()), nullptr);
  const std::vector<std::uint8_t> payload(100, 1);
  const Transmission to_b{.destination = *b->local_address(), .contents = payload};
  ASSERT_TRUE(a->send_now(to_b));
  EXPECT_EQ(receive_for(*b, 100ms), 1u);

  std::ofstream(g_trigger) << "";
  const auto start_delay = time_until_active(true);
  EXPECT_TRUE(outage_active());
  EXPECT_LE(start_delay, 450ms);
  // A send during the outage still reports success. The read goes through b's raw socket, so a
  // datagram that got out could not be hidden by the layer on the receiving side.
  ASSERT_TRUE(a->send_now(to_b));
  EXPECT_EQ(receive_for(**b_raw, 50ms), 0u);  // nothing went out
  ASSERT_TRUE((*a_raw)->send_now(to_b));
  EXPECT_EQ(receive_for(*b, 50ms), 0u);  // what came in was consumed

  std::filesystem::remove(g_trigger);
  const auto end_delay = time_until_active(false);
  EXPECT_FALSE(outage_active());
  EXPECT_LE(end_delay, 450ms);
  ASSERT_TRUE(a->send_now(to_b));
  EXPECT_EQ(receive_for(*b, 100ms), 1u);
}

TEST(OutageProcess, ListeningSocketGetsTheOutageLayerOutermost) {
  auto s = bind_listening_socket(loopback(), std::make_shared<TransportCounters>());
  ASSERT_TRUE(s);
  auto* outer = dynamic_cast<OutageSocket*>(s->get());
  ASSERT_NE(outer, nullptr);
  EXPECT_NE(dynamic_cast<udp::TransientFilterSocket*>(outer->inner().get()), nullptr);
}

TEST(OutageProcess, RebindMovesRegisteredSocketsToNewPorts) {
  auto leg = std::make_shared<Leg>();
  auto raw = udp::RawUdpSocket::bind(loopback());
  ASSERT_TRUE(raw);
  leg->socket = wrap_outage_socket(*raw);
  const auto before = port_of(*leg->socket->local_address());
  register_outage_target(OutageTargetKind::RelayLegSocket, leg);
  // The word in the file asks for new ports when the outage ends. The leg is registered before the
  // file appears, so it is known for the whole outage.
  std::ofstream(g_trigger) << "rebind";
  time_until_active(true);
  ASSERT_TRUE(outage_active());
  std::filesystem::remove(g_trigger);
  time_until_active(false);
  ASSERT_FALSE(outage_active());
  // Read right after the flag clears, so the swap must be finished by then. The last check makes
  // sure that the new socket is wrapped again, so that a later outage would still cut it.
  const auto now_socket = leg->current();
  EXPECT_NE(port_of(*now_socket->local_address()), before);
  EXPECT_NE(dynamic_cast<OutageSocket*>(now_socket.get()), nullptr);
}

TEST(OutageProcess, ListeningAndClientEndpointsGoQuietDuringAnOutage) {
  auto settings = make_server_settings(testing::make_identity(false));
  ASSERT_TRUE(settings);
  auto host = Endpoint::server(loopback(), *settings);
  ASSERT_TRUE(host) << host.error().message();
  auto client = Endpoint::client(loopback());
  ASSERT_TRUE(client) << client.error().message();
  const auto viewer = testing::make_identity(false);
  auto connect = [&](std::chrono::milliseconds wait) {
    return (*client)->connect(host->local_address(), testing::in(wait),
                              testing::client_config(viewer));
  };
  auto first = connect(5000ms);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(accept_incoming(*host));

  std::ofstream(g_trigger) << "";
  time_until_active(true);
  ASSERT_TRUE(outage_active());
  auto during = connect(600ms);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, quic::ErrorKind::TimedOut) << during.error().message();

  std::filesystem::remove(g_trigger);
  time_until_active(false);
  ASSERT_FALSE(outage_active());
  auto after = connect(5000ms);
  ASSERT_TRUE(after) << after.error().message();
  auto accepted = accept_incoming(*host, testing::in(5000ms));
  ASSERT_TRUE(accepted && *accepted);
}

}  // namespace
}  // namespace zv::transport::outage

int main(int argc, char** argv) {
  // The switch must be in place before anything of the transport runs.
  zv::testing::TempDir dir;
  // This sets the path without creating the file, so the tests start with no outage. dir lives
  // until main returns and so outlasts them.
  zv::transport::outage::g_trigger = dir.path() / "network-outage";
  ::setenv("ZV_TEST_OUTAGE_FILE", zv::transport::outage::g_trigger.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

/*
 * Exercises the simulated network outage from the single socket up to the file that switches it
 * on. A shared flag makes wrapped sockets lose traffic. The watch sets and clears that flag as its
 * polls see the file appear and vanish, and on request has the registry move the registered
 * targets to new ports. The watch tests pass in invented times, so minutes of outage need no
 * waiting, and they read the results from captured log lines. The last tests cover how a listening
 * socket is layered and how a replacement socket is bound.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <fstream>
#include <string>
#include <vector>

#include "socket_poll.hpp"
#include "zv/app/log.hpp"
#include "zv/testing/shared.hpp"
#include "zv/transport/counters.hpp"
#include "zv/transport/outage.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport::outage {
namespace {

using namespace std::chrono_literals;
using namespace zv::transport::testing;

// Collects warnings of the outage module for as long as it lives. The sink captures this, so the
// object must stay where it was built. Member order matters: lines exists before the dispatcher
// that writes to it and is destroyed after it.
struct LogCapture {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d =
      app::log::make_dispatcher(*app::log::Filter::parse("zv_transport::outage=warn"),
                                [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};
  // Counts the lines that contain the text, not its occurrences, so a line holding it twice counts
  // once.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST(OutageSocket, LosesTrafficBothWaysWhileTheFlagHolds) {
  std::atomic<bool> flag{false};
  auto a_raw = udp::RawUdpSocket::bind(loopback());
  auto b_raw = udp::RawUdpSocket::bind(loopback());
  ASSERT_TRUE(a_raw && b_raw);
  // Both wrappers share one flag, while the raw sockets stay reachable underneath to show what
  // really crossed the network.
  OutageSocket a(*a_raw, &flag), b(*b_raw, &flag);
  const std::vector<std::uint8_t> payload(200, 9);
  const Transmission to_b{.destination = *b.local_address(), .contents = payload};

  flag = true;
  ASSERT_TRUE(a.send_now(to_b));              // reported as sent...
  EXPECT_EQ(receive_for(**b_raw, 50ms), 0u);  // ...and nothing left the socket
  // Sending from the raw socket bypasses the loss on a's side, so this datagram does reach b and
  // tests the receiving half.
  ASSERT_TRUE((*a_raw)->send_now(to_b));      // what arrives is consumed unseen
  EXPECT_EQ(receive_for(b, 50ms), 0u);
  flag = false;
  EXPECT_EQ(receive_for(**b_raw, 20ms), 0u);  // and not left waiting in the socket
  ASSERT_TRUE(a.send_now(to_b));
  EXPECT_EQ(receive_for(b, 100ms), 1u);
  EXPECT_EQ(port_of(*a.local_address()), port_of(*(*a_raw)->local_address()));
  EXPECT_NE(a.describe().find("OutageSocket { inner: RawUdpSocket"), std::string::npos);
}

// Stands in for a socket owner. A successful rebind moves the port up by one and reports old and
// new, such as 1000 and 1001. A failing one leaves the port alone but is still counted in calls.
struct FakeTarget : OutageTarget {
  std::uint16_t port = 1000;
  std::string fail;
  int calls = 0;
  std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> rebind_after_outage(
      Clock::time_point) override {
    ++calls;
    if (!fail.empty()) return std::unexpected(fail);
    const std::uint16_t old = port;
    return std::pair{old, ++port};
  }
};

struct WatchFixture : ::testing::Test {
  zv::testing::TempDir dir;
  std::filesystem::path file = dir.path() / "outage";
  std::atomic<bool> flag{false};
  OutageRegistry registry;
  // Declared after the file path, the flag and the registry because it is constructed from them.
  OutageWatch watch{file, flag, registry};
  Clock::time_point t0 = Clock::time_point{} + 1h;

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next poll. Writing an empty text still creates the file, which is enough to start an outage.
  void write(std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
};

TEST_F(WatchFixture, FileStartsAndItsRemovalEndsTheOutage) {
  LogCapture logs;
  watch.poll(t0);
  EXPECT_FALSE(flag);
  write("");
  watch.poll(t0 + 200ms);
  EXPECT_TRUE(flag);
  EXPECT_EQ(logs.count("ТЕСТ: обрыв сети Corvane начат (ZV_TEST_OUTAGE_FILE)"), 1u);
  EXPECT_NE(logs.lines.back().find("rebind=false"), std::string::npos) << logs.lines.back();
  watch.poll(t0 + 400ms);  // still there: nothing new
  EXPECT_EQ(logs.lines.size(), 1u);
  std::filesystem::remove(file);
  // The duration runs from the poll that noticed the file to the one that missed it: 1450 - 200 =
  // 1250 ms.
  watch.poll(t0 + 1450ms);
  EXPECT_FALSE(flag);
  ASSERT_EQ(logs.count("ТЕСТ: обрыв сети Corvane снят (ZV_TEST_OUTAGE_FILE)"), 1u);
  EXPECT_NE(logs.lines.back().find("ms=1250"), std::string::npos) << logs.lines.back();
}

TEST_F(WatchFixture, OutageEndsByItselfAfterFiveMinutesAndWaitsForTheFileToGo) {
  LogCapture logs;
  write("x");
  watch.poll(t0);
  watch.poll(t0 + 299s);
  EXPECT_TRUE(flag);
  // The limit is inclusive: at 299 s the outage still holds, at exactly 300 s it is lifted
  // although the file remains.
  watch.poll(t0 + 300s);
  EXPECT_FALSE(flag);
  EXPECT_EQ(logs.count("ТЕСТ: обрыв длится 300 с — снят сам; новый — после удаления файла"), 1u);
  EXPECT_NE(logs.lines.back().find("ms=300000"), std::string::npos);
  watch.poll(t0 + 301s);  // the file is still there: no new outage
  EXPECT_FALSE(flag);
  std::filesystem::remove(file);
  watch.poll(t0 + 302s);
  // The poll at 302 s has to see the file missing before a new one can count. That clears the
  // automatic lift, and the file written next starts an outage again.
  EXPECT_FALSE(watch.auto_lifted());
  write("x");
  watch.poll(t0 + 303s);
  EXPECT_TRUE(flag);
}

TEST_F(WatchFixture, RebindWordMovesEveryLiveTarget) {
  struct Row {
    std::string text;
    // The word may stand inside longer text but must be lower case. The row with the byte 0xff,
    // which cannot occur in valid UTF-8, gives no rebind even though the word follows it.
    bool rebind;
  } rows[] = {{"rebind", true},
              {"please rebind now\n", true},
              {"REBIND", false},
              {"\xff rebind", false},
              {"", false}};
  for (const auto& row : rows) {
    LogCapture logs;
    // Fresh targets are made for each row. Those of the previous row died with their last owner,
    // so a rebind reaches just the two live ones and each log line is expected once.
    auto session = std::make_shared<FakeTarget>();
    auto leg = std::make_shared<FakeTarget>();
    leg->port = 2000;
    registry.add(OutageTargetKind::SessionSocket, session);
    registry.add(OutageTargetKind::RelayLegSocket, leg);
    write(row.text);
    watch.poll(t0);
    EXPECT_EQ(watch.rebind(), row.rebind) << row.text;
    std::filesystem::remove(file);
    watch.poll(t0 + 200ms);
    EXPECT_FALSE(flag);
    EXPECT_EQ(session->calls, row.rebind ? 1 : 0) << row.text;
    EXPECT_EQ(logs.count("ТЕСТ: новое отображение после обрыва: сокет сессии 1000 → 1001"),
              row.rebind ? 1u : 0u);
    EXPECT_EQ(logs.count("ТЕСТ: новое отображение после обрыва: плечо relay 2000 → 2001"),
              row.rebind ? 1u : 0u);
  }
}

TEST(OutageRegistry, FailuresAndGoneTargetsDoNotStopTheOthers) {
  LogCapture logs;
  OutageRegistry registry;
  auto gone = std::make_shared<FakeTarget>();
  auto leg = std::make_shared<FakeTarget>();
  leg->fail = "no endpoint";
  auto session = std::make_shared<FakeTarget>();
  registry.add(OutageTargetKind::SessionSocket, gone);
  registry.add(OutageTargetKind::RelayLegSocket, leg);
  registry.add(OutageTargetKind::SessionSocket, session);
  // Drops the sole owner after registration. That the target vanishes from the results shows that
  // the registry does not keep its targets alive.
  gone.reset();
  // Results come in registration order, and a failure takes its place in the list as text instead
  // of ending the walk.
  const auto d = registry.rebind_all(Clock::now());
  EXPECT_EQ(d, (std::vector<std::string>{"ошибка: no endpoint", "сокет сессии 1000 → 1001"}));
  EXPECT_EQ(logs.count("ТЕСТ: новое отображение после обрыва: ошибка: no endpoint"), 1u);
  EXPECT_EQ(registry.size(), 2u);  // the failed one stays registered, the gone one does not
  // A dead target is also dropped at the next registration.
  auto brief = std::make_shared<FakeTarget>();
  registry.add(OutageTargetKind::SessionSocket, brief);
  brief.reset();
  // The same target is registered a second time and counted twice: leg, session and session again
  // make 3, with brief gone.
  registry.add(OutageTargetKind::SessionSocket, session);
  EXPECT_EQ(registry.size(), 3u);
}

TEST(ListeningSocket, FilterOverRawWithoutTheOutageSwitch) {
  // This test program runs without ZV_TEST_OUTAGE_FILE: no outage layer.
  auto counters = std::make_shared<TransportCounters>();
  auto s = bind_listening_socket(loopback(), counters);
  ASSERT_TRUE(s) << s.error().message();
  // The casts pin the exact layering, filter outside and raw socket directly within. One more
  // layer between them would make a cast return null.
  auto* filter = dynamic_cast<udp::TransientFilterSocket*>(s->get());
  ASSERT_NE(filter, nullptr);
  auto* raw = dynamic_cast<udp::RawUdpSocket*>(filter->inner().get());
  ASSERT_NE(raw, nullptr);
  EXPECT_NE(port_of(*(*s)->local_address()), 0);
  EXPECT_EQ(port_of(*(*s)->local_address()), port_of(*raw->local_address()));
}

TEST(RebindUdpSocket, NewSocketOnTheSameAddressAnotherPort) {
  auto old = udp::RawUdpSocket::bind(loopback());
  ASSERT_TRUE(old);
  const auto before = *(*old)->local_address();
  // The old socket is still open here, so its port is taken and the new one has to get another.
  // The address part must stay the same.
  auto fresh = rebind_udp_socket(before);
  ASSERT_TRUE(fresh) << fresh.error().message();
  const auto after = *(*fresh)->local_address();
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(after).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(port_of(after), port_of(before));
}

}  // namespace
}  // namespace zv::transport::outage

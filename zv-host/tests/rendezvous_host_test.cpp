// The interactive host registered with the test rendezvous server: registration, heartbeats,
// a rejected heartbeat, a server that goes away and comes back, the server's pushes and their
// failures, two servers, and the "bye" at Ctrl+C.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <regex>

#include "../../zv-rendezvous/tests/test_server.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::rendezvous::TestServer;

// The host's log and output read from `next` on, for the first line holding `needle`.
class HostLog {
 public:
  explicit HostLog(testing::HostChild& host) : host_(host) {}
  // Consumes the log: next_ stays just past the returned line, so a second wait for the same text
  // needs a second line. Lines skipped on the way are not looked at again by later waits, so tests
  // must wait for events in the order the host logs them.
  std::optional<std::string> wait(std::string_view needle, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto& lines = host_.lines();
      for (; next_ < lines.size(); ++next_)
        if (lines[next_].find(needle) != std::string::npos) return lines[next_++];
      // The deadline is checked only after the lines already read have been scanned, so a match
      // that is already there is found even when the limit is zero.
      if (Clock::now() >= until) return std::nullopt;
      (void)host_.read_output(50ms);
    }
  }
  // The lines from `from` up to the current end holding `needle`.
  std::size_t count(std::string_view needle, std::size_t from = 0) const {
    // Leaves the cursor alone and reads nothing new from the host: a result of 0 speaks only for
    // the lines collected so far. That is why the tests count after a wait or after the host has
    // stopped.
    std::size_t n = 0;
    for (std::size_t i = from; i < host_.lines().size(); ++i)
      if (host_.lines()[i].find(needle) != std::string::npos) ++n;
    return n;
  }
  // Index of the first line that wait has not consumed yet; passed to count as `from`, it leaves
  // out matches from earlier steps.
  std::size_t mark() const { return next_; }

 private:
  // Not owned: the host child must outlive this reader.
  testing::HostChild& host_;
  std::size_t next_ = 0;
};

// The next line of the server holding `needle`, within `limit`.
std::optional<std::string> server_line(TestServer& s, std::string_view needle,
                                       std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // Lines that do not match are dropped for good, so checks on one server have to follow the
    // order in which it prints.
    const auto l = s.next_line();
    if (l.find(needle) != std::string::npos) return l;
  }
  return std::nullopt;
}

// Takes the first "name=digits" in the line. A missing field gives -1, which falls below the lower
// bounds the tests set, so it fails there instead of throwing.
std::int64_t number_field(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(name + "=(\\d+)"))) return -1;
  return std::stoll(m[1]);
}

// The seconds of the day of a log line's time stamp ("2026-12-18T01:13:01.221686Z  INFO …").
double log_seconds(const std::string& line) {
  // For the stamp above: 1 * 3600 + 13 * 60 + 1.221686 = 4381.221686. The date is ignored, so only
  // stamps of the same day can be subtracted. A line without a stamp gives -1.
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("T(\\d\\d):(\\d\\d):(\\d\\d\\.\\d+)Z"))) return -1;
  return std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]);
}

// The member order matters: destruction runs backwards, so the log reader goes before the host it
// refers to, and the host before its temporary folder. Both pointers are null until start is
// called.
struct RendezvousHost {
  testing::TempDir dir;
  std::unique_ptr<testing::HostChild> host;
  std::unique_ptr<HostLog> log;

  // `servers` is one address or several separated by commas. Port 0 lets the system pick a free
  // port, so hosts of parallel tests do not collide.
  bool start(const std::string& display, const std::string& servers) {
    host = std::make_unique<testing::HostChild>(
        ZV_HOST_BIN, dir.path(),
        std::vector<std::string>{"DISPLAY=" + display, "ZV_AUTH_PIN=482913", "ZV_VIDEO_FPS=30",
                                 "ZV_NAT_PORT_MAPPING=false", "ZV_RENDEZVOUS_ENABLED=true",
                                 "ZV_RENDEZVOUS_SERVER=" + servers});
    host->read_logs_too();
    log = std::make_unique<HostLog>(*host);
    return host->start({"--listen", "127.0.0.1:0"});
  }
};

// Both texts are matched as substrings; fields such as server, ttl_s and retry_in_ms are then
// checked on the same line.
constexpr auto kRegistered = "rendezvous: хост зарегистрирован";
constexpr auto kLost = "rendezvous: соединение потеряно, переподключение";

TEST(RendezvousHostProgram, RegistersAtOnceHeartbeatsAndSaysByeAtCtrlC) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  TestServer server({});
  ASSERT_FALSE(server.address().empty());
  RendezvousHost h;
  ASSERT_TRUE(h.start(x.display(), server.address())) << h.host->output();
  const auto listening = h.log->wait("INFO хост слушает", 5000ms);
  ASSERT_TRUE(listening) << h.host->output();

  const auto reg = server_line(server, "request kind=register", 10000ms);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find("envelope=ok"), std::string::npos) << *reg;
  const auto registered = h.log->wait(kRegistered, 5000ms);
  ASSERT_TRUE(registered) << h.host->output();
  // Within a second of listening, by the host's own clock.
  const double took = log_seconds(*registered) - log_seconds(*listening);
  EXPECT_GE(took, 0.0);
  EXPECT_LT(took, 1.0) << *listening << "\n" << *registered;
  // The device id the server saw, in the host's grouping.
  const auto id = static_cast<std::uint64_t>(number_field(*reg, "device_id"));
  // The id is taken from the server's line and formatted here, so the check ties together what the
  // server received and what the host logged.
  EXPECT_NE(registered->find("device_id=\"" + identity::format_device_id(id) + "\""),
            std::string::npos)
      << *registered;
  EXPECT_NE(registered->find("server=\"" + server.address() + "\""), std::string::npos);
  EXPECT_NE(registered->find("ttl_s=60"), std::string::npos);

  // Time counts from when the test has read the registration line. The heartbeat has to arrive 16
  // to 24 s later; the 25 s limit below is wider, so a slightly late one fails on the bound, with
  // its line in hand.
  const auto registered_at = Clock::now();
  const auto hb = server_line(server, "request kind=heartbeat", 25000ms);
  ASSERT_TRUE(hb) << h.host->output();
  EXPECT_LE(Clock::now() - registered_at, 24s);
  EXPECT_GE(Clock::now() - registered_at, 16s);

  // The signal is sent directly, before stop is called, so that the time until the server sees the
  // close can be measured apart from the host's exit.
  const auto stop_sent = Clock::now();
  ::kill(h.host->pid(), SIGINT);
  const auto bye = server_line(server, "closed", 5000ms);
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, "closed code=0 reason=bye");
  EXPECT_LT(Clock::now() - stop_sent, 250ms);
  EXPECT_EQ(h.host->stop(SIGINT), 0) << h.host->output();
  EXPECT_EQ(h.log->count("rendezvous: задача хоста остановлена"), 1u) << h.host->output();
}

TEST(RendezvousHostProgram, ARejectedHeartbeatRegistersAgainOnTheSameConnection) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  TestServer server({"--reject-heartbeats", "1"});
  ASSERT_FALSE(server.address().empty());
  RendezvousHost h;
  ASSERT_TRUE(h.start(x.display(), server.address())) << h.host->output();
  ASSERT_TRUE(server_line(server, "request kind=register", 10000ms));
  // The needle names no kind on purpose: it catches whatever request follows the registration, so
  // a second register in place of the heartbeat fails the check below.
  const auto hb = server_line(server, "request kind=", 25000ms);
  ASSERT_TRUE(hb);
  EXPECT_NE(hb->find("kind=heartbeat"), std::string::npos) << *hb;
  // The very next thing the server sees is a Register on that same connection (no "closed").
  const auto next = server.next_line();
  EXPECT_NE(next.find("request kind=register"), std::string::npos) << next;
  const auto note = h.log->wait("rendezvous: heartbeat отвергнут, перерегистрация", 5000ms);
  ASSERT_TRUE(note) << h.host->output();
  EXPECT_NE(note->find("code=\"NotFoundOrOffline\""), std::string::npos) << *note;
  // Counted from the start of the log: the whole run must show no lost connection.
  EXPECT_EQ(h.log->count(kLost), 0u) << h.host->output();
  EXPECT_EQ(h.log->count(kRegistered), 1u) << h.host->output();  // not logged again
  EXPECT_EQ(h.host->stop(SIGINT), 0);
}

TEST(RendezvousHostProgram, AServerThatGoesAwayIsRetriedWithABackOffThatStartsAgainOnceBack) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  auto server = std::make_unique<TestServer>(std::vector<std::string>{});
  ASSERT_FALSE(server->address().empty());
  // Copied because the server object is destroyed below, while the address is still needed to
  // check the log and to start the next server.
  const std::string address = server->address();
  RendezvousHost h;
  ASSERT_TRUE(h.start(x.display(), address)) << h.host->output();
  ASSERT_TRUE(h.log->wait(kRegistered, 10000ms)) << h.host->output();

  server.reset();  // killed: the next heartbeat goes unanswered
  const auto first = h.log->wait(kLost, 35000ms);
  ASSERT_TRUE(first) << h.host->output();
  EXPECT_NE(first->find("server=\"" + address + "\""), std::string::npos);
  // The first wait is 1 s give or take a quarter, 750 to 1250 ms; the second doubles to 2 s with
  // the same spread, 1500 to 2500 ms.
  const auto ms1 = number_field(*first, "retry_in_ms");
  EXPECT_GE(ms1, 750);
  EXPECT_LE(ms1, 1250);
  const auto second = h.log->wait(kLost, 15000ms);
  ASSERT_TRUE(second) << h.host->output();
  const auto ms2 = number_field(*second, "retry_in_ms");
  EXPECT_GE(ms2, 1500);
  EXPECT_LE(ms2, 2500);

  // The new server must take the same address, the only one the host was given.
  server = std::make_unique<TestServer>(std::vector<std::string>{"--listen", address});
  ASSERT_EQ(server->address(), address);
  // Also moves the cursor past any further loss lines logged during the outage, so the next wait
  // for a loss finds one from after this registration.
  ASSERT_TRUE(h.log->wait(kRegistered, 20000ms)) << h.host->output();

  // Lost again: the wait is back at about one second.
  server.reset();
  const auto again = h.log->wait(kLost, 35000ms);
  ASSERT_TRUE(again) << h.host->output();
  // Without a reset the delay would not fall back below the second one's 1500 ms minimum.
  const auto ms3 = number_field(*again, "retry_in_ms");
  EXPECT_GE(ms3, 750);
  EXPECT_LE(ms3, 1250);
  EXPECT_EQ(h.host->stop(SIGINT), 0);
}

TEST(RendezvousHostProgram, PushesBecomeOffersAndABadPushEndsTheSessionWhichReconnects) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  TestServer server({});
  ASSERT_FALSE(server.address().empty());
  RendezvousHost h;
  ASSERT_TRUE(h.start(x.display(), server.address())) << h.host->output();
  ASSERT_TRUE(h.log->wait(kRegistered, 10000ms)) << h.host->output();

  constexpr auto kOffer = "rendezvous: предложение подключения";
  struct Case {
    std::string command;
    std::string error;  // empty: an offer, and the session lives on
  };
  // The cases share one host and run in order. 4096 and 4097 sit on either side of the size limit.
  const Case cases[] = {
      {"punch", ""},
      {"punch bytes=4096", ""},  // the padding is a field the host does not know
      {"punch bytes=4097", "stream too long"},
      {"punch garbage", "rendezvous: protobuf не разбирается"},
      {"punch empty", "пустой push"},
      {"punch ticket=87", "предложение relay: тикет"},
      {"punch slow", "push не дочитан за 5 с"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Taken before the push, so the offers of the first two cases are not counted against a later
    // bad push.
    const auto from = h.log->mark();
    ASSERT_TRUE(server.command(c.command));
    ASSERT_TRUE(server_line(server, "punch session=", 10000ms));
    if (c.error.empty()) {
      ASSERT_TRUE(h.log->wait(kOffer, 5000ms)) << h.host->output();
      continue;
    }
    // The 10 s limit has to cover the slow push, which is given up only after 5 s.
    const auto lost = h.log->wait(kLost, 10000ms);
    ASSERT_TRUE(lost) << h.host->output();
    EXPECT_NE(lost->find(c.error), std::string::npos) << *lost << "\n" << h.host->output();
    EXPECT_EQ(h.log->count(kOffer, from), 0u);
    // A bad push still ends with an orderly close. Consuming this line and the new registration
    // gives the next case a live session and keeps old lines out of its waits.
    ASSERT_TRUE(server_line(server, "closed code=0 reason=bye", 5000ms));
    ASSERT_TRUE(h.log->wait(kRegistered, 10000ms)) << h.host->output();
  }
  EXPECT_EQ(h.host->stop(SIGINT), 0);
}

TEST(RendezvousHostProgram, TwoServersBothHoldTheRegistration) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  TestServer a({}), b({});
  ASSERT_FALSE(a.address().empty() || b.address().empty());
  RendezvousHost h;
  ASSERT_TRUE(h.start(x.display(), a.address() + ", " + b.address())) << h.host->output();
  ASSERT_TRUE(server_line(a, "request kind=register", 10000ms));
  ASSERT_TRUE(server_line(b, "request kind=register", 10000ms));
  // Two waits, because each consumes one line: both registrations must be logged, in either order.
  ASSERT_TRUE(h.log->wait(kRegistered, 5000ms));
  ASSERT_TRUE(h.log->wait(kRegistered, 5000ms)) << h.host->output();
  EXPECT_EQ(h.host->stop(SIGINT), 0);
  // One stopped line for each server, counted after the host has exited.
  EXPECT_EQ(h.log->count("rendezvous: задача хоста остановлена"), 2u) << h.host->output();
}

}  // namespace
}  // namespace zv::host

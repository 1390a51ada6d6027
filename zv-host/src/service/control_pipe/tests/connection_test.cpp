// The connection lifecycle on a virtual clock: the greeting and its refusals, the request
// window, the idle limit, the writer's deadline and the reader's errors.
#include <gtest/gtest.h>

#include "connection_fixture.hpp"

namespace zv::host::service::testing {
namespace {

using Connection = ConnectionFixture;

// The limit is approached from both sides: at 4999 ms the connection is still open, and one more
// millisecond makes the full 5 s and closes it. The clock moves only after the deadline has been
// armed; moved earlier, the deadline would be counted from the later time.
TEST_F(Connection, SilentClientIsClosedAtTheHelloDeadlineWithoutAByte) {
  auto c = open();
  advance_when_waiting(5s, 4999ms);
  // This wait is in real time, while the connection's own clock stands still at 4999 ms.
  EXPECT_FALSE(c.closed(50ms));
  clock->advance(1ms);
  ASSERT_TRUE(log.wait_for("канал службы: Hello не пришёл за 5 с — закрываю"));
  EXPECT_TRUE(c.closed());
  EXPECT_FALSE(c.read(100ms));
  // The general closing line belongs to connections that got past the greeting, so a refusal
  // before it must not write one.
  EXPECT_EQ(log.count("соединение закрыто"), 0u);
}

// `line` is a fragment that picks out the log line, and `field` must stand in that same line, so a
// right message with a wrong category fails.
struct FirstFrameCase {
  const char* name;
  std::string bytes;
  bool then_close;  // the client ends its side after the bytes
  const char* line;
  const char* field;
};

// Each case opens a new connection for the same user. There are eight cases and a user may hold
// four slots, so refused connections have to give theirs back for the later cases to open at all.
TEST_F(Connection, BadFirstFramesAreRefusedEachWithItsOwnWarningAndNoReply) {
  // The length cases send only the four-byte prefix, so the host must refuse on the announced
  // number without waiting for a body. In "eof mid-frame" the prefix promises 40 bytes, 4 arrive
  // and the stream ends.
  const std::vector<FirstFrameCase> cases{
      {"length 0", RawClient::frame("", 0), false, "первый кадр отвергнут", "category=\"length\""},
      {"length 65537", RawClient::frame("", 65537), false, "первый кадр отвергнут",
       "category=\"length\""},
      {"eof mid-frame", RawClient::frame("{\"ty", 40), true, "первый кадр отвергнут",
       "category=\"eof\""},
      {"eof", "", true, "первый кадр отвергнут", "category=\"eof\""},
      {"bad json", RawClient::frame("{\"type\":"), false, "первый кадр отвергнут",
       "category=\"json\""},
      {"array", RawClient::frame("[1,2]"), false, "первый кадр отвергнут", "category=\"json\""},
      {"unknown type", RawClient::frame(R"({"type":"Nope","id":1})"), false, "первый кадр не Hello",
       "code=\"unknown_type\""},
      {"GetStatus first", RawClient::frame(R"({"type":"GetStatus","id":1})"), false,
       "запрос до Hello", "request=\"GetStatus\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log.clear();
    auto c = open();
    ASSERT_TRUE(k.bytes.empty() || c.write_bytes(k.bytes));
    // Closes only the sending half. The host sees the end of the stream, while the client can
    // still read and so check that nothing was sent back.
    if (k.then_close) ::shutdown(c.fd.get(), SHUT_WR);
    ASSERT_TRUE(log.wait_for(k.line)) << log.all();
    EXPECT_NE(log.line(k.line).find(k.field), std::string::npos) << log.line(k.line);
    // closed() succeeds only when the end of the stream is the next thing to read, so even one
    // byte of reply would fail here.
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(log.count("соединение закрыто"), 0u);
  }
}

// The client lives in the test process, so its own pid is what goes into the session table. That
// is done before open(), ahead of the connection identifying its caller.
TEST_F(Connection, HelloIsAnsweredWithTheCallersLevelAndSessions) {
  sessions->set_process_session(static_cast<std::uint32_t>(::getpid()), 2);
  auto c = open();
  ASSERT_TRUE(c.hello("corvane"));
  auto ack = c.read();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find(R"("level":"t2")"), std::string::npos) << *ack;
  EXPECT_NE(ack->find(R"("caller_session":2)"), std::string::npos) << *ack;
  EXPECT_NE(ack->find(R"("console_session":2)"), std::string::npos) << *ack;
  ASSERT_TRUE(log.wait_for("канал службы: клиент подключился"));
  EXPECT_NE(log.line("клиент подключился").find("client=\"corvane\""), std::string::npos);
  ::shutdown(c.fd.get(), SHUT_WR);
  EXPECT_TRUE(closed_logged());
  EXPECT_TRUE(log.wait_for("канал службы: клиент закрыл соединение"));
}

TEST_F(Connection, UnsupportedProtocolGetsItsErrorThenTheConnectionCloses) {
  auto c = open();
  ASSERT_TRUE(c.hello("old", 2));
  auto e = c.read();
  ASSERT_TRUE(e);
  EXPECT_NE(e->find(R"("code":"unsupported_proto")"), std::string::npos) << *e;
  EXPECT_NE(e->find(R"("supported":[1])"), std::string::npos) << *e;
  EXPECT_TRUE(c.closed());
  // The line is counted without waiting, so it has to be logged before the socket is closed: the
  // client has just seen the close.
  EXPECT_EQ(log.count("канал службы: Hello отвергнут (версия) — закрываю"), 1u);
  EXPECT_EQ(log.count("соединение закрыто"), 0u);
}

// TestDispatch marks the outcome of a second Hello as closing. Since closed() accepts no pending
// bytes, the client must get the end of the stream and no answer.
TEST_F(Connection, SecondHelloCloses) {
  auto c = greeted();
  ASSERT_TRUE(c.hello());
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(closed_logged());
}

// An unknown type is a well-formed frame, so it reaches the dispatch as an error record and comes
// back as an Error reply. The GetStatus that follows shows the connection is still in use, unlike
// before the greeting, where the same type closes it.
TEST_F(Connection, RequestsAboveTheLevelOrOfUnknownTypeAreAnsweredAndTheConnectionGoesOn) {
  auto c = greeted();
  ASSERT_TRUE(c.send(R"({"type":"Nope","id":7})"));
  auto e = c.read();
  ASSERT_TRUE(e);
  EXPECT_NE(e->find(R"("code":"unknown_type")"), std::string::npos) << *e;
  ASSERT_TRUE(c.send(R"({"type":"GetStatus","id":8})"));
  auto s = c.read();
  ASSERT_TRUE(s);
  EXPECT_NE(s->find(R"("type":"Status")"), std::string::npos) << *s;
}

TEST_F(Connection, BadFramesAfterTheGreetingEndTheReaderAndTheConnection) {
  // The last case is a complete object followed by " x" inside the frame's length: the whole frame
  // has to be one JSON value, not merely begin with one.
  const std::vector<std::pair<std::string, const char*>> cases{
      {RawClient::frame("", 0), "category=\"length\""},
      {RawClient::frame("", 65537), "category=\"length\""},
      {RawClient::frame(R"({"type":"GetStatus","id":1} x)"), "category=\"json\""},
  };
  for (const auto& [bytes, field] : cases) {
    SCOPED_TRACE(field);
    log.clear();
    auto c = greeted();
    ASSERT_TRUE(c.write_bytes(bytes));
    ASSERT_TRUE(log.wait_for("канал службы: кадр отвергнут — закрываю"));
    EXPECT_NE(log.line("кадр отвергнут").find(field), std::string::npos);
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(closed_logged());
  }
  // The largest frame is read whole.
  auto c = greeted();
  std::string big = R"({"type":"GetStatus","id":9,"pad":")";
  // Pads the request to exactly 65536 bytes: the opening text takes 34 and the closing quote and
  // brace 2, which leaves 65500 for the filler. One byte more is the length refused above.
  big += std::string(65536 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65536u);
  ASSERT_TRUE(c.send(big));
  auto reply = c.read();
  ASSERT_TRUE(reply);
}

// The virtual clock never moves here, so all 21 requests fall into one window however slowly the
// test runs. The Hello does not use up the allowance, since 20 requests after it are still
// answered.
TEST_F(Connection, TheTwentyFirstRequestOfAWindowCloses) {
  auto c = greeted();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.send(R"({"type":"GetConfig","id":1})"));
    ASSERT_TRUE(c.read()) << i;
  }
  ASSERT_TRUE(c.send(R"({"type":"GetConfig","id":21})"));
  ASSERT_TRUE(log.wait_for("канал службы: больше 20 запросов/с — закрываю"));
  EXPECT_NE(log.line("больше 20 запросов").find("limit=20"), std::string::npos);
  EXPECT_FALSE(c.read(200ms));
  EXPECT_TRUE(c.closed());
  // The count stays at 20: the request over the limit is stopped before it reaches the dispatch.
  EXPECT_EQ(dispatch->handled.load(), 20u);
}

TEST_F(Connection, TwentyRequestsAPauseOfASecondAndTwentyMoreAreAllAnswered) {
  auto c = greeted();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(c.send(R"({"type":"GetConfig","id":1})"));
      ASSERT_TRUE(c.read()) << round << " " << i;
    }
    // A reply's write deadline may still be pending after the client has read it, so the clock
    // waits for that to clear.
    settle();
    clock->advance(1s);
  }
  EXPECT_EQ(log.count("больше 20 запросов"), 0u);
  EXPECT_EQ(dispatch->handled.load(), 40u);
}

// The request is made at 30 s, so the limit falls at 90 s. At 30 + 59 = 89 s the connection must
// be open, which it would not be if the 60 s ran from the greeting, and the last second closes it.
TEST_F(Connection, WithoutSubscriptionSixtySecondsAfterTheLastRequestClose) {
  auto c = greeted();
  settle();
  clock->advance(30s);
  ASSERT_TRUE(c.send(R"({"type":"GetConfig","id":1})"));
  ASSERT_TRUE(c.read());
  settle();
  // The deadline counts from that request: 59 s later the connection is still open.
  advance_when_waiting(60s, 59s);
  EXPECT_FALSE(c.closed(100ms));
  clock->advance(1s);
  ASSERT_TRUE(log.wait_for("канал службы: 60 с без запросов и подписки — закрываю"));
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(closed_logged());
}

TEST_F(Connection, ASubscriberHasNoIdleLimitAndGetsEventsBetweenReplies) {
  auto c = greeted();
  ASSERT_TRUE(c.send(R"({"type":"Subscribe","id":2})"));
  auto sub = c.read();
  ASSERT_TRUE(sub && sub->find("Subscribed") != std::string::npos);
  // Without this wait the jump of an hour could overtake the write deadline of the Subscribed
  // reply and close the connection for the wrong reason.
  settle();
  clock->advance(3600s);
  // The number 5 only makes the event recognisable in the frame that is read back.
  hub->broadcast_event(zv::control::Lagged{5});
  auto e = c.read();
  ASSERT_TRUE(e) << log.all();
  EXPECT_NE(e->find(R"("dropped":5)"), std::string::npos) << *e;
  EXPECT_EQ(log.count("60 с без запросов"), 0u);
  // While subscribed no idle deadline is armed.
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
}

TEST_F(Connection, ASubscriberThatStopsReadingIsClosedAfterFiveSeconds) {
  auto c = greeted();
  int small = 4096;
  ::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.send(R"({"type":"Subscribe","id":2})"));
  ASSERT_TRUE(c.read());
  // More events than the socket can hold: one of the writes cannot finish. Each time a write
  // waits on its deadline the clock passes it; the one that could not finish closes. Only a
  // deadline still ahead counts: a write that finished leaves its passed deadline pending for
  // a moment, and moving the clock for it again and again would use up the rounds before the
  // write that cannot finish has begun.
  zv::control::ConfigChanged big;
  // 60 events of a little over 60000 bytes each come to more than 3.6 million bytes, which the
  // client never reads.
  big.revision = std::string(60000, 'r');
  for (int i = 0; i < 60; ++i) hub->broadcast_event(big);
  const auto closed = [&] { return log.count("клиент не читает 5 с") > 0; };
  // 70 rounds for 60 events leave room to pass a deadline for every write and still reach the
  // stuck one. A round in which nothing waits within 2 s of real time leaves the clock alone, and
  // the second check of closed() keeps it from moving after the close.
  for (int i = 0; i < 70 && !closed(); ++i) {
    if (eventually([&] { return closed() || clock->sleepers_ahead_within(5s) > 0; }, 2s) &&
        !closed())
      clock->advance(5s);
  }
  ASSERT_TRUE(log.wait_for("канал службы: клиент не читает 5 с — закрываю"));
  EXPECT_TRUE(closed_logged());
}

// Calls the filter directly, with no connection. The flag says whether a reply is withheld from T0
// altogether; for T1 and T2 every reply must come through with the same text.
TEST(ConnectionLevelFilter, TheLowestLevelSeesNoViewersAndNoPinOrFileEvents) {
  namespace ctl = zv::control;
  ctl::StatusReport report;
  // One client is put in the report so that the empty list at the end can only be the filter's
  // work.
  report.clients.push_back(ctl::Client{});
  const std::vector<std::pair<ctl::Reply, bool>> hidden_from_t0{
      {ctl::ClientConnected{}, true},   {ctl::ClientDisconnected{}, true},
      {ctl::PinAttemptsFailed{}, true}, {ctl::FilesReceived{}, true},
      {ctl::Lagged{3}, false},          {ctl::ConfigChanged{}, false},
      {ctl::Status{1, report}, false},  {ctl::AgentChanged{}, false},
  };
  for (const auto& [reply, hidden] : hidden_from_t0) {
    SCOPED_TRACE(ctl::reply_name(reply));
    EXPECT_EQ(filter_reply_for_level(reply, ctl::AccessLevel::T0).has_value(), !hidden);
    for (auto level : {ctl::AccessLevel::T1, ctl::AccessLevel::T2}) {
      auto shown = filter_reply_for_level(reply, level);
      ASSERT_TRUE(shown);
      EXPECT_EQ(ctl::reply_text(*shown), ctl::reply_text(reply));
    }
  }
  // Status is not withheld from T0 but trimmed: it arrives with its clients removed.
  auto status = filter_reply_for_level(ctl::Status{1, report}, ctl::AccessLevel::T0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::get<ctl::Status>(*status).report.clients.empty());
}

}  // namespace
}  // namespace zv::host::service::testing

#include "service/session/session_streams.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "input_bytes.hpp"
#include "loopback.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using transport::Channel;

// An agent link that keeps what it is given, or answers full or closed.
struct RecordingLink : InputLink {
  enum class Mode { Accept, Full, Closed };
  std::atomic<Mode> mode{Mode::Accept};
  runtime::Channel<InputTick> got{4096};
  OfferResult offer(InputTick& tick) override {
    switch (mode.load()) {
      case Mode::Full:
        return OfferResult::Full;
      case Mode::Closed:
        return OfferResult::Closed;
      case Mode::Accept:
        break;
    }
    (void)got.try_send(std::move(tick));
    return OfferResult::Accepted;
  }
  std::optional<InputTick> next(std::chrono::milliseconds limit = 5000ms) {
    auto r = got.recv(limit);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

// Clipboard and file streams, by channel and tag; the clipboard side claims Files streams
// with tag 7.
struct RecordingOwners : SessionStreamOwners {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint16_t>> seen;
  std::vector<SessionStreamPtr> held;
  void note(std::string who, SessionStreamPtr s) {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::move(who), s->tag().value_or(0));
    held.push_back(std::move(s));
  }
  void clipboard_stream(SessionStreamPtr s) override { note("clipboard", std::move(s)); }
  SessionStreamPtr claim_files_stream(SessionStreamPtr s) override {
    if (s->tag() != 7) return s;
    note("clipboard files", std::move(s));
    return nullptr;
  }
  void files_stream(SessionStreamPtr s) override { note("files", std::move(s)); }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

struct StreamsRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-streams-test", .workers = 2});
  zv::testing::WorkerLog log{rt, 2, "zv_host::service=trace"};
  Loopback net;
  runtime::TaskScope scope{runtime::make_strand(rt)};
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::shared_ptr<RecordingOwners> owners = std::make_shared<RecordingOwners>();
  std::shared_ptr<std::atomic<bool>> authenticated = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);

  void start() {
    SessionStreamsContext c{*net.host, link, authenticated, active, owners, nullptr, &scope};
    ASSERT_TRUE(scope.spawn(accept_session_streams(std::move(c))));
  }
  void TearDown() override { runtime::block_on(rt, scope.close()); }
};

TEST_F(StreamsRig, ABurstOfInputBecomesTicksWithThePointerMovesCollapsed) {
  start();
  auto input = net.open(Channel::Input);
  Bytes burst;
  for (int i = 0; i < 20; ++i) burst = cat({burst, tick({move_to(i, i)}, i)});
  burst = cat({burst, tick({click(), click(false)}, 100)});
  for (int i = 20; i < 30; ++i) burst = cat({burst, tick({move_to(i, i)}, i)});
  Loopback::send(input, burst);

  // The click arrives once and in its place; of the moves around it fewer ticks arrive than
  // were sent, the newest position last.
  std::vector<InputTick> got;
  while (got.empty() || got.back().t_client_us != 29) {
    auto t = link->next();
    ASSERT_TRUE(t) << log.dump();
    got.push_back(std::move(*t));
  }
  EXPECT_LT(got.size(), 31u);
  std::size_t clicks = 0;
  for (const auto& t : got) {
    if (t.t_client_us == 100) ++clicks;
    EXPECT_NE(t.arrival_ns, 0u);
  }
  EXPECT_EQ(clicks, 1u);
  EXPECT_EQ(got.back().events, std::vector<input::InjectEvent>{move_to(29, 29)});
  EXPECT_EQ(link->counters().ticks_dropped.load(), 0u);
  EXPECT_FALSE(log.wait_for("клиент открыл канал ввода").empty());
}

TEST_F(StreamsRig, BadStreamsAreDroppedWhileInputKeepsFlowing) {
  start();
  auto input = net.open(Channel::Input);
  Loopback::send(input, tick({key(0x10)}, 1));
  ASSERT_TRUE(link->next());

  // A preamble naming channel 11, one naming a datagram channel, one of version 2, a second
  // Control stream and a host-only channel: each is refused or dropped, none ends the
  // acceptor.
  net.raw_stream(quic::StreamKind::Bidi, {0x1B, 0, 0, 0});
  net.raw_stream(quic::StreamKind::Uni, {0x15, 0, 0, 0});
  net.raw_stream(quic::StreamKind::Uni, {0x22, 0, 0, 0});
  auto second_control = net.open(Channel::Control);
  net.raw_stream(quic::StreamKind::Uni, {0x16, 0, 0, 0});
  ASSERT_TRUE(eventually([&] {
    return log.count("стрим клиента отброшен, приём продолжается") == 3;
  })) << log.dump();
  ASSERT_TRUE(eventually([&] { return log.count("клиент открыл неожидаемый канал") == 2; }))
      << log.dump();
  EXPECT_NE(log.wait_for("клиент открыл неожидаемый канал").find("other=\"Control\""),
            std::string::npos);

  // The first Input stream still flows, and later streams are still accepted.
  Loopback::send(input, tick({key(0x11)}, 2));
  auto t = link->next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->t_client_us, 2u);
  auto more_input = net.open(Channel::Input);
  Loopback::send(more_input, tick({key(0x12)}, 3));
  t = link->next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->t_client_us, 3u);

  // Clipboard and file streams reach their owners; a Files stream the clipboard side claims
  // never reaches the file transfer.
  auto clip = net.open(Channel::Clipboard);
  auto claimed = net.open(Channel::Files, 7);
  auto files = net.open(Channel::Files, 8);
  Loopback::send(clip, {1});
  Loopback::send(claimed, {1});
  Loopback::send(files, {1});
  ASSERT_TRUE(eventually([&] { return owners->count() == 3; }));
  std::lock_guard lock(owners->mutex);
  std::sort(owners->seen.begin(), owners->seen.end());
  EXPECT_EQ(owners->seen, (std::vector<std::pair<std::string, std::uint16_t>>{
                              {"clipboard", 0}, {"clipboard files", 7}, {"files", 8}}));
  EXPECT_FALSE(net.viewer_quic.is_closed());
}

TEST_F(StreamsRig, InputBeforeAuthenticationClosesWith22) {
  authenticated->store(false);
  active->store(false);
  start();
  auto input = net.open(Channel::Input);
  Loopback::send(input, tick({key()}));
  auto info = net.closed_by_host();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, quic::ErrorKind::ApplicationClosed);
  EXPECT_EQ(info->code, 22u);
  EXPECT_EQ(info->reason, "input stream before AuthResult");
  EXPECT_FALSE(link->next(50ms)) << "no reader was started";
  EXPECT_NE(log.wait_for("канал ввода открыт до аутентификации").find("peer="), std::string::npos);
}

TEST_F(StreamsRig, TicksBeforeActivationAreDroppedThenDelivered) {
  active->store(false);
  start();
  auto input = net.open(Channel::Input);
  Loopback::send(input, tick({key()}, 1));
  ASSERT_FALSE(log.wait_for("тики до active отбрасываются").empty());
  ASSERT_TRUE(eventually([&] { return log.count("клиент открыл канал ввода") == 1; }));
  EXPECT_FALSE(link->next(200ms));
  active->store(true);
  Loopback::send(input, tick({key()}, 2));
  auto t = link->next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->t_client_us, 2u);
}

TEST_F(StreamsRig, ViolationsAndFramingErrorsCloseWith22) {
  // One connection per row; the rig's own is not used.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view reason;
  };
  const Case cases[] = {
      {"a tick of 129 events",
       tick(std::vector<input::InjectEvent>(kInputTickMaxEvents + 1, key())),
       "input tick has no end"},
      {"bytes that are no message", cat({tick({key()}), Bytes{0x00, 0x01}}), "input framing error"},
  };
  for (const auto& c : cases) {
    Loopback other;
    runtime::TaskScope s(runtime::make_strand(rt));
    SessionStreamsContext ctx{*other.host, link, authenticated, active, nullptr, nullptr, &s};
    ASSERT_TRUE(s.spawn(accept_session_streams(std::move(ctx))));
    auto input = other.open(Channel::Input);
    Loopback::send(input, c.bytes);
    auto info = other.closed_by_host();
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->code, 22u) << c.name;
    EXPECT_EQ(info->reason, c.reason) << c.name;
    runtime::block_on(rt, s.close());
  }
  EXPECT_EQ(log.count("фрейминг канала ввода нарушен — закрываю соединение"), 1u) << log.dump();
  // The framing case delivered the tick before the broken bytes.
  EXPECT_TRUE(link->next(1000ms));
}

TEST_F(StreamsRig, AFullLinkDropsMoveTicksSoonAndOtherTicksAfterASecond) {
  const InputTick moves{{move_to(1, 1)}, 0, 0};
  const InputTick keys{{move_to(1, 1), key()}, 0, 0};
  EXPECT_EQ(tick_room_wait(moves), 10ms);
  EXPECT_EQ(tick_room_wait(InputTick{}), 10ms);
  EXPECT_EQ(tick_room_wait(keys), 1000ms);

  link->mode = RecordingLink::Mode::Full;
  start();
  auto input = net.open(Channel::Input);
  const auto sent = Clock::now();
  Loopback::send(input, tick({move_to(5, 5)}));
  ASSERT_TRUE(eventually([&] { return link->counters().ticks_dropped.load() == 1; }));
  EXPECT_LT(Clock::now() - sent, 500ms);
  const auto second = Clock::now();
  Loopback::send(input, tick({key()}));
  ASSERT_TRUE(eventually([&] { return link->counters().ticks_dropped.load() == 2; }));
  EXPECT_GE(Clock::now() - second, 950ms);
  EXPECT_FALSE(log.wait_for("ввод: накопленный хвост после простоя стрима свёрнут").empty());
  // A closed link drops at once.
  link->mode = RecordingLink::Mode::Closed;
  Loopback::send(input, tick({key()}));
  ASSERT_TRUE(eventually([&] { return link->counters().ticks_dropped.load() == 3; }, 500ms));
}

}  // namespace
}  // namespace zv::host::service

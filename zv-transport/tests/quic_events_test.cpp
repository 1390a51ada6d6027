// The engine's per-connection events over real loopback: what each callback reports, that
// they run on the endpoint's I/O thread in the order of the events and stop with `closed`,
// that replacing them waits for a callback that is running, and that a blocking wrapper
// called inside a callback returns at once instead of stalling the endpoint.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "quic_test_support.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::transport::testing {
namespace {

using quic::Bytes;
using quic::StreamKind;

// What one connection's callbacks saw, in order ("o" opened, "r" readable, "w" writable,
// "d" datagram, "c" closed, "e" datagrams ended, "a" alarm), and on which threads.
struct Seen {
  std::mutex mu;
  std::string order;
  std::vector<Bytes> datagrams;
  std::vector<std::int64_t> readable;
  std::optional<quic::CloseInfo> closed;
  bool off_io_thread = false;
  void note(char what) {
    std::lock_guard lk(mu);
    order += what;
    if (runtime::current_thread_name() != "zv-quic-io") off_io_thread = true;
  }
  std::string log() {
    std::lock_guard lk(mu);
    return order;
  }
};

void watch(quic::Connection& conn, const std::shared_ptr<Seen>& seen) {
  conn.set_events({.readable =
                       [seen](std::int64_t id) {
                         seen->note('r');
                         std::lock_guard lk(seen->mu);
                         seen->readable.push_back(id);
                       },
                   .stream_opened = [seen] { seen->note('o'); },
                   .writable = [seen](std::int64_t) { seen->note('w'); },
                   .alarm = [seen] { seen->note('a'); },
                   .closed =
                       [seen](const quic::CloseInfo& info) {
                         seen->note('c');
                         std::lock_guard lk(seen->mu);
                         seen->closed = info;
                       }});
  conn.set_datagram_handler({.datagram =
                                 [seen](Bytes d) {
                                   seen->note('d');
                                   std::lock_guard lk(seen->mu);
                                   seen->datagrams.push_back(std::move(d));
                                 },
                             .ended = [seen](const quic::CloseInfo&) { seen->note('e'); }});
}

TEST(QuicEvents, StreamsDatagramsAlarmAndTheEndOnTheIoThread) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  auto seen = std::make_shared<Seen>();
  // A datagram that arrives before the handler waits for it.
  ASSERT_TRUE(eventually([&] { return client.max_datagram_size() > 0; }));
  ASSERT_TRUE(client.send_datagram(Bytes{1, 2, 3}));
  watch(server, seen);

  auto id = client.open_stream(StreamKind::Bidi);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.write(*id, Bytes(100, 7), true));
  ASSERT_TRUE(eventually([&] { return seen->log().find('r') != std::string::npos; }));
  EXPECT_EQ(seen->log().find('o'), seen->log().find_first_of("or")) << seen->log();
  auto taken = server.try_accept_stream();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->first, *id);
  std::size_t got = 0;
  bool fin = false;
  ASSERT_TRUE(eventually([&] {
    while (auto c = server.try_read(*id, 1 << 16)) {
      if (!*c) break;
      got += (*c)->data.size();
      if ((*c)->fin) {
        fin = true;
        break;
      }
    }
    return fin;
  }));
  EXPECT_EQ(got, 100u);
  auto nothing = server.try_accept_stream();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // Acknowledged stream data says so; a datagram arrives whole; the alarm comes.
  ASSERT_TRUE(server.write(*id, Bytes(5000, 9), true));
  ASSERT_TRUE(client.send_datagram(Bytes(700, 0x42)));
  server.wake_at(Clock::now() + 30ms);
  ASSERT_TRUE(eventually([&] {
    const auto l = seen->log();
    return l.find('w') != std::string::npos && l.find('a') != std::string::npos &&
           l.find('d') != std::string::npos;
  })) << seen->log();
  {
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->datagrams.size(), 2u);
    EXPECT_EQ(seen->datagrams.front(), (Bytes{1, 2, 3}));
    EXPECT_EQ(seen->datagrams.back(), Bytes(700, 0x42));
  }

  // The peer's close ends both sets of callbacks; nothing follows.
  client.close(42, "bye");
  ASSERT_TRUE(eventually([&] { return seen->log().find('c') != std::string::npos; }));
  ASSERT_TRUE(server.wait_closed(in(2000ms)));
  const auto at_close = seen->log();
  EXPECT_NE(at_close.find('e'), std::string::npos) << at_close;
  {
    std::lock_guard lk(seen->mu);
    ASSERT_TRUE(seen->closed);
    EXPECT_EQ(seen->closed->kind, quic::ErrorKind::ApplicationClosed);
    EXPECT_EQ(seen->closed->code, 42u);
    EXPECT_FALSE(seen->off_io_thread) << "a callback ran outside the I/O thread";
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen->log(), at_close);
  EXPECT_EQ(at_close.find_first_of("ce"), at_close.size() - 2) << at_close;
}

// Callbacks registered after the endpoint has shut down (a connection taken just before)
// still hear of the datagrams kept for them and of the end, at once on the caller's
// thread, as the I/O thread is gone; and nothing keeps the endpoint alive after that (the
// leak check of the sanitizer build sees it).
TEST(QuicEvents, CallbacksSetAfterTheShutdownGetTheEndAtOnce) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(eventually([&] { return client.max_datagram_size() > 0; }));
  // A datagram the server keeps (no handler yet), then stream data behind it: once that has
  // come, so has the datagram.
  ASSERT_TRUE(client.send_datagram(Bytes{7}));
  auto id = client.open_stream(StreamKind::Uni);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.write(*id, Bytes{1}, true));
  ASSERT_TRUE(eventually([&] {
    auto s = server.try_accept_stream();
    return s && *s;
  }));
  p.host->shutdown();
  ASSERT_TRUE(server.is_closed());
  std::string seen;
  server.set_events({.closed = [&](const quic::CloseInfo&) { seen += 'c'; }});
  server.set_datagram_handler({.datagram = [&](Bytes d) { seen += d == Bytes{7} ? 'd' : '?'; },
                               .ended = [&](const quic::CloseInfo&) { seen += 'e'; }});
  EXPECT_EQ(seen, "cde");
  server.clear_events();
  server.set_events({});  // an empty set asks for nothing
  EXPECT_EQ(seen, "cde");
}

TEST(QuicEvents, ReplacingTheCallbacksWaitsForTheOneRunning) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<int> calls{0};
  server.set_datagram_handler({.datagram = [&](Bytes) {
    ++calls;
    inside = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }});
  ASSERT_TRUE(eventually([&] { return client.max_datagram_size() > 0; }));
  ASSERT_TRUE(client.send_datagram(Bytes(10, 1)));
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  server.clear_events();
  EXPECT_TRUE(finished.load()) << "clear_events returned while the callback ran";
  const int before = calls.load();
  ASSERT_TRUE(client.send_datagram(Bytes(10, 2)));
  // Unclaimed, it waits for a receiver instead.
  auto later = server.recv_datagram(in(2000ms));
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)[0], 2);
  EXPECT_EQ(calls.load(), before);
}

TEST(QuicEvents, BlockingCallInsideACallbackDoesNotStallTheEndpoint) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  std::atomic<bool> returned{false};
  std::atomic<std::int64_t> waited_ms{-1};
  server.set_events({.readable = [&](std::int64_t) {
    if (returned) return;
    const auto t0 = Clock::now();
    (void)server.accept_stream(in(5000ms));  // nothing waits after the stream was taken
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    returned = true;
  }});
  auto id = client.open_stream(StreamKind::Uni);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.write(*id, Bytes(10, 1)));
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_LT(waited_ms.load(), 1000);
  // The endpoint still serves.
  ASSERT_TRUE(eventually([&] { return client.max_datagram_size() > 0; }));
  ASSERT_TRUE(client.send_datagram(Bytes(5, 3)));
  EXPECT_TRUE(server.recv_datagram(in(2000ms)));
}

// A callback runs between turns: what it posts (here the datagrams kept for a handler it
// registers) needs a turn of its own, not the next timer of a quiet connection (the
// keep-alive, seconds away).
TEST(QuicEvents, WhatACallbackPostsIsDeliveredWithoutWaitingForATimer) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  // Path discovery over on both sides: no probe left whose turn would hide a missing one.
  ASSERT_TRUE(eventually(
      [&] { return client.max_datagram_size() >= 1200 && server.max_datagram_size() >= 1200; }));
  auto seen = std::make_shared<Seen>();
  auto acked = std::make_shared<std::atomic<bool>>(false);
  client.set_events({.writable = [acked](std::int64_t) { *acked = true; }});
  server.set_events({.alarm = [conn = server, seen]() mutable {
    seen->note('a');
    conn.set_datagram_handler({.datagram = [seen](Bytes) { seen->note('d'); }});
  }});
  // The datagram goes out before the stream data and waits at the server for a handler;
  // once the client hears the stream data acknowledged the server has nothing to send (the
  // stream stays open: its end would give the client stream credit to acknowledge).
  ASSERT_TRUE(client.send_datagram(Bytes{4, 5, 6}));
  auto id = client.open_stream(StreamKind::Uni);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.write(*id, Bytes(10, 1)));
  ASSERT_TRUE(eventually([&] { return acked->load(); }));
  server.wake_at(Clock::now());
  EXPECT_TRUE(eventually([&] { return seen->log().find('d') != std::string::npos; }, 3000ms))
      << seen->log();
  client.clear_events();
  server.clear_events();
}

// `alarm_soon` brings one alarm in the next turn, on the I/O thread, however far the
// connection's own timers are; once the connection has ended it says no event will come.
TEST(QuicEvents, AlarmSoonComesInTheNextTurnAndNotAfterTheEnd) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  auto seen = std::make_shared<Seen>();
  watch(server, seen);
  server.wake_at(Clock::now() + 1h);  // a timer that never comes during the test
  ASSERT_TRUE(server.alarm_soon());
  ASSERT_TRUE(eventually([&] { return seen->log().find('a') != std::string::npos; }));
  {
    std::lock_guard lk(seen->mu);
    EXPECT_FALSE(seen->off_io_thread);
  }
  client.close();
  ASSERT_TRUE(eventually([&] { return seen->log().find('c') != std::string::npos; }));
  EXPECT_FALSE(server.alarm_soon());
  server.clear_events();
}

}  // namespace
}  // namespace zv::transport::testing

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quic_test_support.hpp"
#include "runtime_support.hpp"
#include "zv/transport/channel/async.hpp"
#include "zv/transport/channel/stream_channel.hpp"

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using quic::Bytes;
using quic::Clock;

using testing::eventually;

SharedChunk stream_channel_shared(Bytes b) {
  return std::make_shared<const Bytes>(std::move(b));
}

TEST(StreamPreamble, Bytes) {
  struct Case {
    Channel c;
    bool client;
    std::optional<std::uint16_t> tag;
    std::array<std::uint8_t, 4> want;
  };
  const Case cases[] = {
      {Channel::Files, false, 0xFFFF, {0x19, 0x03, 0xFF, 0xFF}},
      {Channel::Files, true, 0xFFFF, {0x19, 0x02, 0xFF, 0xFF}},
      {Channel::Clipboard, false, std::nullopt, {0x18, 0x01, 0x00, 0x00}},
      {Channel::Control, true, std::nullopt, {0x12, 0x00, 0x00, 0x00}},
      {Channel::Control, true, 0, {0x12, 0x00, 0x00, 0x00}},
      {Channel::CursorShape, false, 0x0102, {0x16, 0x03, 0x02, 0x01}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stream_preamble(c.c, c.client, c.tag), c.want) << channel_name(c.c);
}

struct StreamFixture : ::testing::Test {
  testing::LoopbackPair pair{false};
  quic::Connection viewer_q, host_q;
  std::shared_ptr<TransportCounters> host_counters = std::make_shared<TransportCounters>();
  std::shared_ptr<TransportCounters> viewer_counters = std::make_shared<TransportCounters>();
  TransportConnectionPtr host, viewer;

  void SetUp() override {
    std::tie(viewer_q, host_q) = pair.establish();
    ASSERT_TRUE(viewer_q && host_q);
    host = new_transport_connection(host_q, false, host_counters);
    viewer = new_transport_connection(viewer_q, true, viewer_counters);
  }
  void TearDown() override {
    if (viewer_q) viewer_q.close();
  }
  // Reads exactly n raw bytes of a stream.
  static Bytes read_raw(quic::Connection& c, std::int64_t id, std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      auto r = c.read(id, n - out.size(), Clock::now() + 5s);
      if (!r) break;
      out.insert(out.end(), r->data.begin(), r->data.end());
      if (r->fin) break;
    }
    return out;
  }
  // The viewer opens a raw stream carrying `bytes` (and finishes it when `fin`).
  void raw_stream(quic::StreamKind kind, Bytes bytes, bool fin) {
    auto id = viewer_q.open_stream(kind, Clock::now() + 5s);
    ASSERT_TRUE(id);
    ASSERT_TRUE(viewer_q.write(*id, bytes, fin));
  }
};

TEST_F(StreamFixture, OpenRefusals) {
  struct Case {
    bool from_host;
    Channel c;
    TransportError::Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {true, Channel::Video, TransportError::Kind::WrongMsgKind, "stream"},
      {true, Channel::Control, TransportError::Kind::StreamOpenSide, "host"},
      {true, Channel::Input, TransportError::Kind::StreamOpenSide, "host"},
      {false, Channel::CursorShape, TransportError::Kind::StreamOpenSide, "client"},
  };
  for (const auto& c : cases) {
    auto r = open_stream_channel(c.from_host ? *host : *viewer, c.c);
    ASSERT_FALSE(r) << channel_name(c.c);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text_field(), c.text);
    EXPECT_EQ(r.error().channel(), c.c);
  }
}

TEST_F(StreamFixture, PreambleOnTheWireAndAccepted) {
  auto files = open_stream_channel(*host, Channel::Files, 0xFFFF);
  ASSERT_TRUE(files);
  auto got = viewer_q.accept_stream(Clock::now() + 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, quic::StreamKind::Uni);
  EXPECT_EQ(read_raw(viewer_q, got->first, 4), (Bytes{0x19, 0x03, 0xFF, 0xFF}));

  struct Case {
    Channel c;
    std::optional<std::uint16_t> tag;
    bool bidi;
  };
  const Case cases[] = {{Channel::Control, std::nullopt, true},
                        {Channel::Input, 0, true},
                        {Channel::Clipboard, 7, false}};
  for (const auto& c : cases) {
    auto opened = open_stream_channel(*viewer, c.c, c.tag);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(
        send_on_stream_channel(*opened, {MessageKind::Stream, stream_channel_shared({1, 2, 3})}));
    auto acc = accept_stream_channel(*host, Clock::now() + 5s);
    ASSERT_TRUE(acc) << acc.error().message();
    EXPECT_EQ(acc->channel(), c.c);
    EXPECT_EQ(acc->tag(), c.tag == 0 ? std::nullopt : c.tag);
    EXPECT_EQ(acc->can_send(), c.bidi);
    auto chunk = recv_on_stream_channel(*acc, Clock::now() + 5s);
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_EQ(**chunk, (Bytes{1, 2, 3}));
  }
}

TEST_F(StreamFixture, AcceptRefusals) {
  struct Case {
    Bytes bytes;
    bool fin;
    TransportError::Kind kind;
    std::uint64_t field0;
    std::uint64_t unknown_count;
  };
  const Case cases[] = {
      {{0x23, 0, 0, 0}, false, TransportError::Kind::UnknownChannel, 3, 1},
      {{0x1A, 0, 0, 0}, false, TransportError::Kind::UnknownChannel, 10, 2},
      {{0x10, 0, 0, 0}, false, TransportError::Kind::UnknownChannel, 0, 3},
      {{0x21, 0, 0, 0}, false, TransportError::Kind::PreambleVersion, 2, 3},
      {{0x19, 0}, true, TransportError::Kind::PreambleTruncated, 2, 3},
  };
  for (const auto& c : cases) {
    raw_stream(quic::StreamKind::Uni, c.bytes, c.fin);
    auto r = accept_stream_channel(*host, Clock::now() + 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_EQ(r.error().field(0), c.field0) << r.error().debug();
    EXPECT_EQ(read(host_counters->stream_unknown_channel), c.unknown_count);
  }
}

TEST_F(StreamFixture, UnknownChannelStopsWithCode17) {
  auto id = viewer_q.open_stream(quic::StreamKind::Bidi, Clock::now() + 5s);
  ASSERT_TRUE(id);
  ASSERT_TRUE(viewer_q.write(*id, Bytes{0x1A, 0, 0, 0}));
  auto r = accept_stream_channel(*host, Clock::now() + 5s);
  ASSERT_FALSE(r);
  // The viewer learns of the stop when it writes again.
  ASSERT_TRUE(eventually([&] {
    auto w = viewer_q.write(*id, Bytes{1});
    return !w;
  }));
}

TEST_F(StreamFixture, PeerOpenedUniIsReceiveOnlyAndTagNeedsItsFlag) {
  raw_stream(quic::StreamKind::Uni, {0x19, 0x00, 0x34, 0x12, 9, 8}, true);
  auto ch = accept_stream_channel(*host, Clock::now() + 5s);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->channel(), Channel::Files);
  EXPECT_EQ(ch->tag(), std::nullopt);
  auto s = send_on_stream_channel(*ch, {MessageKind::Stream, stream_channel_shared({1})});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), TransportError::Kind::WrongMsgKind);
  EXPECT_EQ(s.error().text_field(), "stream (uni-стрим открыт пиром, писать в него нельзя)");
  auto d = send_on_stream_channel(*ch, {MessageKind::Datagram, stream_channel_shared({1})});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text_field(), "datagram");
  auto chunk = recv_on_stream_channel(*ch, Clock::now() + 5s);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(**chunk, (Bytes{9, 8}));
  auto end = recv_on_stream_channel(*ch, Clock::now() + 5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), TransportError::Kind::ChannelClosed);
}

TEST_F(StreamFixture, LargeSendArrivesInOrderInBoundedChunks) {
  auto tx = open_stream_channel(*host, Channel::Files);
  ASSERT_TRUE(tx);
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  ASSERT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared(big)}));
  ASSERT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared({})}));
  auto rx = accept_stream_channel(*viewer, Clock::now() + 5s);
  ASSERT_TRUE(rx);
  Bytes got;
  std::uint64_t chunks = 0;
  while (got.size() < big.size()) {
    auto c = recv_on_stream_channel(*rx, Clock::now() + 5s);
    ASSERT_TRUE(c && *c);
    EXPECT_LE((*c)->size(), kStreamChunkMax);
    got.insert(got.end(), (*c)->begin(), (*c)->end());
    ++chunks;
  }
  EXPECT_EQ(got, big);
  const auto& hc = host_counters->channel(Channel::Files);
  ASSERT_TRUE(eventually([&] { return read(hc.packets_sent) == 2; }));
  EXPECT_EQ(read(hc.bytes_sent), 200000u);
  EXPECT_EQ(tx->bytes_written(), 200000u);
  EXPECT_EQ(read(viewer_counters->channel(Channel::Files).packets_recv), chunks);
}

TEST_F(StreamFixture, ReaderStopsAfterSixteenUnreadChunks) {
  auto tx = open_stream_channel(*viewer, Channel::Control);
  ASSERT_TRUE(tx);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(
        send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared(Bytes(65536, 1))}));
  auto rx = accept_stream_channel(*host, Clock::now() + 5s);
  ASSERT_TRUE(rx);
  const auto& cc = host_counters->channel(Channel::Control);
  ASSERT_TRUE(eventually([&] { return read(cc.packets_recv) == 16; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(read(cc.packets_recv), 16u);
  auto c = recv_on_stream_channel(*rx, Clock::now() + 5s);
  ASSERT_TRUE(c && *c);
  ASSERT_TRUE(eventually([&] { return read(cc.packets_recv) == 17; }));
}

TEST_F(StreamFixture, ResetEndsTheWriterAndLaterSendsAreClosed) {
  auto tx = open_stream_channel(*viewer, Channel::Clipboard);
  ASSERT_TRUE(tx);
  reset_stream_channel(*tx, 5);
  ASSERT_TRUE(eventually([&] {
    return !send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared({1})});
  }));
  auto after = send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared({1})});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), TransportError::Kind::ChannelClosed);
}

TEST_F(StreamFixture, FullWriterQueueRefusesTheProducer) {
  StreamChannelOptions opts;
  opts.max_queued_bytes = 32u << 20;
  auto tx = open_stream_channel(*host, Channel::Files, std::nullopt, opts);
  ASSERT_TRUE(tx);
  // Far more than the peer's flow-control credit and the stream buffer: the writer is
  // stuck on the first buffer while the rest waits in the queue.
  std::optional<TransportError> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    auto r = send_on_stream_channel(
        *tx, {MessageKind::Stream, stream_channel_shared(Bytes(1u << 20, 2))});
    if (!r) refused = r.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), TransportError::Kind::DatagramBufferFull);
  EXPECT_EQ(refused->field(0), 1u << 20);
}

TEST_F(StreamFixture, DroppedHandleResetsWith23AfterTheStallTimeout) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  StreamChannelOptions opts;
  opts.clock = [now] { return Clock::time_point(std::chrono::nanoseconds(now->load())); };
  auto tx = open_stream_channel(*host, Channel::CursorShape, std::nullopt, opts);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(send_on_stream_channel(
      *tx, {MessageKind::Stream, stream_channel_shared(Bytes(24u << 20, 3))}));
  auto got = viewer_q.accept_stream(Clock::now() + 5s);
  ASSERT_TRUE(got);
  const auto id = got->first;
  // Let the writer fill the stream and stall, then drop the handle. Stalled means: the peer's
  // flow control is used up and everything it let through is acknowledged, so neither what
  // the writer handed over nor what waits unacknowledged moves (a busy machine can hold
  // acknowledgements back for a while, hence several looks).
  int still = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto w = tx->bytes_written();
        const auto b = host_q.stream_buffered(id);
        std::this_thread::sleep_for(60ms);
        still =
            (w > 0 && tx->bytes_written() == w && host_q.stream_buffered(id) == b) ? still + 1 : 0;
        return still >= 4;
      },
      20s));
  { auto gone = std::move(*tx); }
  std::this_thread::sleep_for(60ms);
  now->store(std::chrono::nanoseconds(9s).count());
  std::this_thread::sleep_for(60ms);
  // Not yet reset: reading still yields data.
  auto first = viewer_q.read(id, 1024, Clock::now() + 2s);
  ASSERT_TRUE(first);
  now->store(std::chrono::nanoseconds(11s).count());
  bool reset = false;
  for (int i = 0; i < 100000 && !reset; ++i) {
    auto r = viewer_q.read(id, 1 << 20, Clock::now() + 2s);
    if (!r) {
      EXPECT_EQ(r.error().kind, quic::ErrorKind::StreamReset) << r.error().message();
      EXPECT_EQ(r.error().code, kAppCodeStreamStalled);
      reset = true;
    } else if (r->fin) {
      break;
    }
  }
  EXPECT_TRUE(reset);
}

TEST_F(StreamFixture, DroppedHandleWithNothingQueuedFinishes) {
  auto tx = open_stream_channel(*host, Channel::Clipboard);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared({4, 5})}));
  { auto gone = std::move(*tx); }
  auto rx = accept_stream_channel(*viewer, Clock::now() + 5s);
  ASSERT_TRUE(rx);
  auto c = recv_on_stream_channel(*rx, Clock::now() + 5s);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, (Bytes{4, 5}));
  auto end = recv_on_stream_channel(*rx, Clock::now() + 5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), TransportError::Kind::ChannelClosed);
}

// Holds the host endpoint's I/O thread inside a callback of a second connection on it until
// released: while it is held, nothing moves a stream channel's writer on that endpoint.
struct HeldIoThread {
  quic::Connection viewer, host;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, released = false;

  // Holds the host endpoint's I/O thread, or the viewer endpoint's with `viewer_side`.
  explicit HeldIoThread(testing::LoopbackPair& pair, bool viewer_side = false) {
    std::tie(viewer, host) = pair.establish();
    if (!host || !viewer) return;
    quic::Connection& held = viewer_side ? viewer : host;
    held.set_events({.alarm = [this] {
      std::unique_lock lk(mu);
      inside = true;
      cv.notify_all();
      cv.wait_for(lk, 30s, [this] { return released; });
    }});
    held.wake_at(Clock::now());
  }
  bool entered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [this] { return inside; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  ~HeldIoThread() {
    release();
    if (host) host.clear_events();
    if (viewer) viewer.clear_events();
    if (viewer) viewer.close();
  }
};

Bytes numbered(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251 + salt);
  return b;
}

// Everything the viewer's side of the channel brings until its end.
Bytes read_to_end(StreamChannel& rx) {
  Bytes got;
  for (;;) {
    auto c = recv_on_stream_channel(rx, Clock::now() + 10s);
    if (!c) break;
    if (!*c) return got;  // nothing for 10 s: not the end
    got.insert(got.end(), (*c)->begin(), (*c)->end());
  }
  return got;
}

// The first `n` bytes the viewer's side of the channel brings (fewer when nothing comes for
// 10 s or the stream ends before).
Bytes read_bytes(StreamChannel& rx, std::size_t n) {
  Bytes got;
  while (got.size() < n) {
    auto c = recv_on_stream_channel(rx, Clock::now() + 10s);
    if (!c || !*c) break;
    got.insert(got.end(), (*c)->begin(), (*c)->end());
  }
  return got;
}

// A send only queues: the bytes are written to the stream on the endpoint's I/O thread, so
// a sender never waits for the engine. While that thread is held, sends return and the
// stream has taken nothing; once it runs again everything arrives in the order sent.
TEST_F(StreamFixture, SendsLeaveTheWritingToTheIoThread) {
  auto tx = open_stream_channel(*host, Channel::Files);
  ASSERT_TRUE(tx);
  const Bytes a = numbered(100'000, 1), b = numbered(3'000, 2), c = numbered(70'000, 3);
  {
    HeldIoThread held(pair);
    ASSERT_TRUE(held.entered());
    for (const Bytes* part : {&a, &b, &c})
      ASSERT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared(*part)}));
    EXPECT_EQ(tx->bytes_written(), 0u);
    EXPECT_EQ(read(host_counters->channel(Channel::Files).packets_sent), 0u);
    // The queue's bound counts what waits for the I/O thread.
    StreamChannelOptions small;
    small.max_queued_bytes = 10'000;
    auto bounded = open_stream_channel(*host, Channel::Clipboard, std::nullopt, small);
    ASSERT_TRUE(bounded);
    ASSERT_TRUE(send_on_stream_channel(
        *bounded, {MessageKind::Stream, stream_channel_shared(numbered(8'000, 4))}));
    auto over = send_on_stream_channel(
        *bounded, {MessageKind::Stream, stream_channel_shared(numbered(3'000, 5))});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), TransportError::Kind::DatagramBufferFull);
    EXPECT_EQ(over.error().field(0), 3'000u);
    EXPECT_EQ(over.error().field(1), 2'000u);
  }
  // Both streams reach the viewer, in either order.
  auto first = accept_stream_channel(*viewer, Clock::now() + 10s);
  ASSERT_TRUE(first) << first.error().message();
  auto second = accept_stream_channel(*viewer, Clock::now() + 10s);
  ASSERT_TRUE(second) << second.error().message();
  StreamChannel* rx = first->channel() == Channel::Files ? &*first : &*second;
  StreamChannel* clip = rx == &*first ? &*second : &*first;
  ASSERT_EQ(rx->channel(), Channel::Files);
  EXPECT_EQ(read_to_end(*clip), numbered(8'000, 4));
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(read_bytes(*rx, want.size()), want);
  EXPECT_EQ(tx->bytes_written(), want.size());
  ASSERT_TRUE(
      eventually([&] { return read(host_counters->channel(Channel::Files).packets_sent) == 3; }));
}

// The acknowledged count follows the viewer's acknowledgements, not the writes: while the
// viewer's endpoint cannot answer, what the host wrote stays unacknowledged.
TEST_F(StreamFixture, BytesCountAsAcknowledgedOnlyOnceThePeerAcknowledgedThem) {
  auto tx = open_stream_channel(*host, Channel::Files);
  ASSERT_TRUE(tx);
  const Bytes a = numbered(40'000, 7);
  {
    HeldIoThread held(pair, true);
    ASSERT_TRUE(held.entered());
    ASSERT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared(a)}));
    ASSERT_TRUE(eventually([&] { return tx->bytes_written() == a.size(); }));
    // Some round trips of loopback time for acknowledgements that cannot come.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tx->bytes_acknowledged(), 0u);
  }
  auto rx = accept_stream_channel(*viewer, Clock::now() + 10s);
  ASSERT_TRUE(rx) << rx.error().message();
  EXPECT_EQ(read_bytes(*rx, a.size()), a);
  ASSERT_TRUE(eventually([&] { return tx->bytes_acknowledged() == a.size(); }))
      << tx->bytes_acknowledged() << " of " << a.size();
  EXPECT_LE(tx->bytes_acknowledged(), tx->bytes_written());
}

// A handle dropped while its sends still wait for the I/O thread: they are written, in
// order, and the stream is finished after them.
TEST_F(StreamFixture, DroppedHandleWritesWhatWaitsForTheIoThread) {
  auto tx = open_stream_channel(*host, Channel::Clipboard);
  ASSERT_TRUE(tx);
  Bytes want;
  {
    HeldIoThread held(pair);
    ASSERT_TRUE(held.entered());
    for (std::uint8_t i = 0; i < 5; ++i) {
      const Bytes part = numbered(20'000 + i, i);
      want.insert(want.end(), part.begin(), part.end());
      ASSERT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared(part)}));
    }
    { auto gone = std::move(*tx); }
  }
  auto rx = accept_stream_channel(*viewer, Clock::now() + 10s);
  ASSERT_TRUE(rx) << rx.error().message();
  EXPECT_EQ(read_to_end(*rx), want);
  auto end = recv_on_stream_channel(*rx, Clock::now() + 5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), TransportError::Kind::ChannelClosed);
}

// Once the connection has ended, a send learns it (no I/O thread event comes for it any more):
// the channel fails and the sends after it are refused as closed.
TEST_F(StreamFixture, SendsAfterTheConnectionEndedAreRefused) {
  auto tx = open_stream_channel(*host, Channel::Files);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared({1, 2})}));
  viewer_q.close();
  ASSERT_TRUE(eventually([&] { return host_q.is_closed(); }, 10s));
  ASSERT_TRUE(eventually([&] {
    return !send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared({3})});
  }));
  auto after = send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared({4})});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), TransportError::Kind::ChannelClosed);
}

// The awaitable forms: a host task accepts the viewer's Control channel, takes its chunks
// and answers on it; a receive that waits is cut short at once by its time limit; a task
// opens a channel of its own.
TEST_F(StreamFixture, TasksAcceptReceiveAndOpen) {
  auto accepted = testing::start_task(async_accept_stream_channel(*host));
  auto tx = open_stream_channel(*viewer, Channel::Control);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, stream_channel_shared({7, 8, 9})}));
  auto rx = accepted.get();
  ASSERT_TRUE(rx) << rx.error().message();
  EXPECT_EQ(rx->channel(), Channel::Control);
  auto chunk = testing::start_task(async_recv_on_stream_channel(*rx)).get();
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, (Bytes{7, 8, 9}));
  ASSERT_TRUE(send_on_stream_channel(*rx, {MessageKind::Stream, stream_channel_shared({1})}));
  auto answer = recv_on_stream_channel(*tx, Clock::now() + 5s);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (Bytes{1}));

  const auto t0 = Clock::now();
  auto idle = testing::start_task(runtime::wait_at_most(20ms, async_recv_on_stream_channel(*rx)));
  EXPECT_FALSE(idle.get());
  EXPECT_LT(Clock::now() - t0, 5s);  // a bound that holds on a busy machine too

  auto files = testing::start_task(async_open_stream_channel(*host, Channel::Files, 3));
  auto opened = files.get();
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(send_on_stream_channel(*opened, {MessageKind::Stream, stream_channel_shared({5})}));
  auto at_viewer = accept_stream_channel(*viewer, Clock::now() + 5s);
  ASSERT_TRUE(at_viewer) << at_viewer.error().message();
  EXPECT_EQ(at_viewer->tag(), 3);
  auto five = recv_on_stream_channel(*at_viewer, Clock::now() + 5s);
  ASSERT_TRUE(five && *five);
  EXPECT_EQ(**five, (Bytes{5}));
}

}  // namespace
}  // namespace zv::transport

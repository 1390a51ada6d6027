/*
 * Tests UDP sockets at two levels. RawUdpSocket is run with real datagrams over loopback, while
 * TransientFilterSocket mostly sits on a ScriptedSocket that returns queued results in place of
 * kernel errors. The filter's effect is read from its return values, the shared SocketCounters and
 * captured log lines. Polls get a RecordingContext, which notes what the socket wanted to wait for
 * and does not wait itself; receive_batch turns that note into a real poll. The fixture's clock is
 * a plain variable, so the timing test needs no sleep.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport::udp {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose a free port, which the tests then read back with local_address().
sockaddr_storage loopback(std::uint16_t port = 0) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

// Reads the storage as IPv4, so it must only be given addresses of that family.
std::uint16_t port_of(const sockaddr_storage& a) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

struct CountingWaker : Waker {
  int wakes = 0;
  void wake() override { ++wakes; }
};

// A descriptor of -1 means that no wait was registered, which some tests check for. Timer requests
// are ignored.
struct RecordingContext : PollContext {
  // Shared ownership lets a socket keep the waker beyond the life of this context.
  std::shared_ptr<CountingWaker> counter = std::make_shared<CountingWaker>();
  int readable_fd = -1;
  int writable_fd = -1;
  std::shared_ptr<Waker> waker() const override { return counter; }
  void wait_readable(int fd) override { readable_fd = fd; }
  void wait_writable(int fd) override { writable_fd = fd; }
  void wake_at(Clock::time_point) override {}
  int wakes() const { return counter->wakes; }
};

// Receives one batch, waiting on the socket's readiness the way the endpoint's driver does.
std::size_t receive_batch(EndpointSocket& s, std::vector<std::vector<std::uint8_t>>& storage,
                          std::vector<RecvMeta>& meta) {
  // The spans point into storage, so its vectors must not be resized while a receive is under way.
  std::vector<std::span<std::uint8_t>> bufs;
  for (auto& b : storage) bufs.emplace_back(b);
  // At most 200 tries of 10 ms each, about two seconds; after that the result is 0, so a lost
  // datagram fails the caller's check and does not hang the test.
  for (int i = 0; i < 200; ++i) {
    // A new context for each try keeps a descriptor noted by an earlier poll from being mistaken
    // for a current request.
    RecordingContext cx;
    auto r = s.poll_receive(cx, bufs, meta);
    if (r.ready) {
      EXPECT_FALSE(r.error) << r.error.message();
      return r.count;
    }
    if (cx.readable_fd >= 0) {
      pollfd p{cx.readable_fd, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> buffers(std::size_t n, std::size_t size) {
  return std::vector<std::vector<std::uint8_t>>(n, std::vector<std::uint8_t>(size));
}

TEST(RawUdpSocket, DatagramsCrossLoopbackWithSenderAndDestination) {
  auto a = RawUdpSocket::bind(loopback());
  auto b = RawUdpSocket::bind(loopback());
  ASSERT_TRUE(a && b);
  const auto to = *(*b)->local_address();
  const std::vector<std::uint8_t> payload(1200, 0x5A);
  Transmission t{.destination = to, .ecn = std::uint8_t{2}, .contents = payload};
  ASSERT_TRUE((*a)->send_now(t));
  auto store = buffers(4, 2048);
  std::vector<RecvMeta> meta(4);
  ASSERT_EQ(receive_batch(**b, store, meta), 1u);
  EXPECT_EQ(meta[0].len, 1200u);
  // For a single datagram the stride equals the length; the two differ only when several were
  // joined in one buffer.
  EXPECT_EQ(meta[0].stride, 1200u);
  EXPECT_TRUE(path::same_address(meta[0].source, *(*a)->local_address()));
  EXPECT_EQ(meta[0].ecn, std::optional<std::uint8_t>(2));
  ASSERT_TRUE(meta[0].destination);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(*meta[0].destination).sin_addr.s_addr,
            htonl(INADDR_LOOPBACK));
  EXPECT_EQ(store[0][0], 0x5A);
  EXPECT_EQ((*b)->receive_segment_limit(), 64u);
  EXPECT_FALSE((*b)->allows_fragmentation());
}

TEST(RawUdpSocket, SegmentedSendArrivesAsEqualDatagrams) {
  auto a = RawUdpSocket::bind(loopback());
  auto b = RawUdpSocket::bind(loopback());
  ASSERT_TRUE(a && b);
  // Three 1000-byte datagrams and a short 500-byte one in a single request.
  std::vector<std::uint8_t> payload(3500);
  // Each byte holds the number of its 1000-byte segment, so the first byte of a received piece
  // tells which segment it is: 0, 1, 2, and 3 for the short tail.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i / 1000);
  Transmission t{.destination = *(*b)->local_address(), .contents = payload, .segment_size = 1000};
  ASSERT_TRUE((*a)->send_now(t));
  // With receive coalescing the four may come in one buffer; either way the strides
  // cut them back into 1000, 1000, 1000 and 500 bytes.
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> firsts;
  auto store = buffers(8, 65536);
  std::vector<RecvMeta> meta(8);
  // The segments may be spread over several batches, so receiving goes on until four are counted;
  // an empty batch means a timeout and stops the test.
  while (sizes.size() < 4) {
    const std::size_t n = receive_batch(**b, store, meta);
    ASSERT_GT(n, 0u);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t off = 0; off < meta[i].len; off += meta[i].stride) {
        // The last piece can be shorter than the stride: with a length of 3500 and an offset of
        // 3000, min(1000, 500) gives 500.
        sizes.push_back(std::min(meta[i].stride, meta[i].len - off));
        firsts.push_back(store[i][off]);
      }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1000, 500}));
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 1, 2, 3}));
}

TEST(RawUdpSocket, TruncatedDatagramIsDroppedNotHandedUpCut) {
  auto a = RawUdpSocket::bind(loopback());
  auto b = RawUdpSocket::bind(loopback());
  ASSERT_TRUE(a && b);
  const auto to = *(*b)->local_address();
  const std::vector<std::uint8_t> big(900, 1), small(100, 2);
  ASSERT_TRUE((*a)->send_now(Transmission{.destination = to, .contents = big}));
  ASSERT_TRUE((*a)->send_now(Transmission{.destination = to, .contents = small}));
  // The only buffer has 512 bytes: the 900-byte datagram cannot fit, the 100-byte one can. The
  // batch must therefore report just the second one.
  auto store = buffers(1, 512);
  std::vector<RecvMeta> meta(1);
  ASSERT_EQ(receive_batch(**b, store, meta), 1u);
  EXPECT_EQ(meta[0].len, 100u);
  EXPECT_EQ(store[0][0], 2);
  EXPECT_EQ((*b)->truncated_datagrams(), 1u);
}

TEST(RawUdpSocket, EmptySocketIsPendingOnItsDescriptor) {
  auto b = RawUdpSocket::bind(loopback());
  ASSERT_TRUE(b);
  auto store = buffers(1, 2048);
  std::vector<std::span<std::uint8_t>> bufs{store[0]};
  std::vector<RecvMeta> meta(1);
  RecordingContext cx;
  // One direct poll without the retry loop, because the pending answer itself is under test.
  EXPECT_FALSE((*b)->poll_receive(cx, bufs, meta).ready);
  // Pending without a registered descriptor would leave the caller with nothing to wake it.
  EXPECT_EQ(cx.readable_fd, (*b)->fd());
}

TEST(RawUdpSocket, FreshSocketIsWritable) {
  auto a = RawUdpSocket::bind(loopback());
  ASSERT_TRUE(a);
  auto poller = (*a)->writable_poller();
  RecordingContext cx;
  const WritePoll w = poller->poll_writable(cx);
  ASSERT_TRUE(w.ready && !w.error);
  // An answer that is ready must not register a wait as well.
  EXPECT_EQ(cx.writable_fd, -1);
}

// Transient errors concern one peer or one call, such as a reset or an interrupt. Unreachable
// networks and refused sizes are not among them, and the filter counts those separately.
TEST(IoErrorKind, TransientClassesOnErrno) {
  struct Row {
    int err;
    bool transient;
  } rows[] = {{ECONNREFUSED, true}, {ECONNRESET, true}, {ECONNABORTED, true}, {EAGAIN, true},
              {ETIMEDOUT, true},    {EINTR, true},      {ENETUNREACH, false}, {EHOSTUNREACH, false},
              {ENETDOWN, false},    {EMSGSIZE, false},  {EPERM, false}};
  for (const auto& row : rows)
    EXPECT_EQ(is_transient(std::error_code(row.err, std::system_category())), row.transient)
        << row.err;
}

// ---------------------------------------------------------------------------
// The filter, over an inner socket that answers from a script.

struct ScriptedSocket : EndpointSocket {
  // Each call takes one result from the front. Once a script runs out, sends succeed and receives
  // are pending, which also ends the filter's retry loop.
  std::deque<std::error_code> send_results;  // empty error = success
  std::deque<RecvPoll> recv_results;
  int sends = 0;
  std::string describe() const override { return "Scripted"; }
  std::unique_ptr<WritablePoller> writable_poller() override { return nullptr; }
  IoResult send_now(const Transmission&) override {
    ++sends;
    if (send_results.empty()) return {};
    // Copied, not referenced, since pop_front destroys the element.
    auto ec = send_results.front();
    send_results.pop_front();
    if (ec) return std::unexpected(ec);
    return {};
  }
  RecvPoll poll_receive(PollContext&, std::span<const std::span<std::uint8_t>>,
                        std::span<RecvMeta>) override {
    if (recv_results.empty()) return RecvPoll::pending();
    auto r = recv_results.front();
    recv_results.pop_front();
    return r;
  }
  std::expected<sockaddr_storage, std::error_code> local_address() const override {
    // A fixed port that a test can recognise when the filter passes the query through.
    return loopback(4242);
  }
  std::size_t send_segment_limit() const override { return 10; }
  std::size_t receive_segment_limit() const override { return 64; }
  bool allows_fragmentation() const override { return false; }
};

std::error_code err(int e) {
  // The system category makes the values comparable with errno constants and lets is_transient
  // classify them.
  return {e, std::system_category()};
}
RecvPoll recv_error(int e) {
  return RecvPoll::failed(err(e));
}
RecvPoll recv_count(std::size_t n) {
  return RecvPoll::got(n);
}

// The callback holds this, so a LogCapture must stay where it was built. scope is declared last
// and thus destroyed first, while the lines it feeds still exist.
struct LogCapture {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d =
      app::log::make_dispatcher(*app::log::Filter::parse("zv_transport::endpoint=debug"),
                                [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    // Counts lines that contain the text, so a repeat within one line counts once.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Members are initialised in the order written: filter needs inner and counters, t refers to
// payload, and bufs to storage. Moving one above what it uses would read an object not yet built.
struct FilterFixture : ::testing::Test {
  Clock::time_point now = Clock::time_point{} + 1h;
  std::shared_ptr<ScriptedSocket> inner = std::make_shared<ScriptedSocket>();
  std::shared_ptr<SocketCounters> counters = std::make_shared<SocketCounters>();
  // The clock reads now at each call, so a test moves time forward by assigning to it.
  TransientFilterSocket filter{inner, counters, [this] { return now; }};
  const std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(100);
  Transmission t{.destination = loopback(9), .contents = payload};
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(2048);
  std::vector<std::span<std::uint8_t>> bufs{storage};
  std::vector<RecvMeta> meta = std::vector<RecvMeta>(1);
};

// The expected counts run on from row to row, as the counters are not reset. ENETUNREACH raises
// the total from 1 to 2 but leaves the transient count at 1, while EAGAIN changes neither.
TEST_F(FilterFixture, SendErrorsCountAndReportSuccessExceptWouldBlock) {
  struct Row {
    int err;
    bool ok;
    std::uint64_t transient, total;
  } rows[] = {
      {EAGAIN, false, 0, 0},  {ECONNRESET, true, 1, 1},   {ENETUNREACH, true, 1, 2},
      {EMSGSIZE, true, 1, 3}, {ECONNREFUSED, true, 2, 4},
  };
  for (const auto& row : rows) {
    inner->send_results.push_back(err(row.err));
    const auto r = filter.send_now(t);
    // A failed send is reported as success because the packet is simply treated as lost; only
    // would-block reaches the caller, who can then wait and try again.
    EXPECT_EQ(r.has_value(), row.ok) << row.err;
    EXPECT_EQ(counters->socket_transient_send_errors.load(), row.transient) << row.err;
    EXPECT_EQ(counters->udp_send_errors.load(), row.total) << row.err;
  }
  EXPECT_EQ(counters->udp_send_last_error.load(), ECONNREFUSED);
  // A would-block at the start left the last error untouched: only real failures set it.
  auto fresh = std::make_shared<SocketCounters>();
  // Separate counters are needed here, since the rows above have already stored a last error in
  // the shared ones.
  TransientFilterSocket other{inner, fresh};
  inner->send_results.push_back(err(EWOULDBLOCK));
  EXPECT_TRUE(is_would_block(other.send_now(t).error()));
  EXPECT_EQ(fresh->udp_send_last_error.load(), 0);
  EXPECT_EQ(fresh->udp_send_errors.load(), 0u);
}

TEST_F(FilterFixture, SendWarningAtMostOncePerSecond) {
  LogCapture logs;
  const std::string_view warning =
      "отказ sendmsg UDP-сокета: QUIC-пакет потерян, соединение живо (udp_send_errors)";
  auto fail_at = [&](std::chrono::milliseconds at) {
    // The clock is set before the send, so the filter sees this time when it decides whether to
    // warn.
    now = Clock::time_point{} + 1h + at;
    inner->send_results.push_back(err(ECONNRESET));
    ASSERT_TRUE(filter.send_now(t));
  };
  fail_at(5000ms);  // the first failure after construction always warns
  EXPECT_EQ(logs.count(warning), 1u);
  fail_at(5999ms);  // 999 ms later: quiet
  EXPECT_EQ(logs.count(warning), 1u);
  // This is only 1 ms after the previous failure, so a new warning shows that the interval runs
  // from the last warning, not from the last error.
  fail_at(6000ms);  // 1000 ms after the first warning
  EXPECT_EQ(logs.count(warning), 2u);
  // The total includes the failure at 5999 ms that was not logged.
  EXPECT_NE(logs.lines.back().find("total=3"), std::string::npos) << logs.lines.back();
  // 104 is the Linux number of ECONNRESET.
  EXPECT_NE(logs.lines.back().find("code=104"), std::string::npos) << logs.lines.back();
  EXPECT_NE(logs.lines.back().find("len=100"), std::string::npos) << logs.lines.back();
  EXPECT_EQ(counters->udp_send_errors.load(), 3u);
}

TEST_F(FilterFixture, SixteenTransientReceiveErrorsYieldWithWakeUp) {
  // Sixteen swallowed errors are the limit for one poll, so a flood of them cannot hold the
  // thread. The filter then answers pending, and because no descriptor wait was registered it must
  // wake the task itself, or nothing would poll again.
  for (int i = 0; i < 16; ++i) inner->recv_results.push_back(recv_error(ECONNRESET));
  RecordingContext cx;
  EXPECT_FALSE(filter.poll_receive(cx, bufs, meta).ready);
  EXPECT_EQ(cx.wakes(), 1);
  EXPECT_EQ(counters->socket_transient_errors.load(), 16u);
}

TEST_F(FilterFixture, FifteenTransientErrorsThenADatagram) {
  LogCapture logs;
  // One error below the limit: the sixteenth inner call returns the datagram within the same poll,
  // so no wake-up is needed.
  for (int i = 0; i < 15; ++i) inner->recv_results.push_back(recv_error(ECONNREFUSED));
  inner->recv_results.push_back(recv_count(1));
  RecordingContext cx;
  auto r = filter.poll_receive(cx, bufs, meta);
  ASSERT_TRUE(r.ready && !r.error);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(cx.wakes(), 0);
  EXPECT_EQ(counters->socket_transient_errors.load(), 15u);
  // Transient receive errors are logged one by one, without a limit per second.
  EXPECT_EQ(logs.count("transient-ошибка приёма UDP проглочена"), 15u);
}

TEST_F(FilterFixture, OtherReceiveErrorsAreCountedAndSurvived) {
  // One ICMP-reported failure must not end the endpoint and every session on it.
  LogCapture logs;
  inner->recv_results.push_back(recv_error(ENETDOWN));
  inner->recv_results.push_back(recv_error(EHOSTUNREACH));
  inner->recv_results.push_back(recv_count(1));
  RecordingContext cx;
  auto r = filter.poll_receive(cx, bufs, meta);
  ASSERT_TRUE(r.ready && !r.error);
  EXPECT_EQ(counters->socket_receive_errors.load(), 2u);
  EXPECT_EQ(counters->socket_transient_errors.load(), 0u);
  // Two errors give one warning, because the fixture's clock stands still and both fall within the
  // same interval.
  EXPECT_EQ(logs.count("ошибка приёма UDP: эндпоинт продолжает работу"), 1u);
  // A descriptor that is no socket at all cannot serve: that error goes up unchanged.
  inner->recv_results.push_back(recv_error(EBADF));
  // The script holds nothing but EBADF now, so a filter that swallowed it would return pending and
  // fail the next check.
  r = filter.poll_receive(cx, bufs, meta);
  ASSERT_TRUE(r.ready && r.error);
  EXPECT_EQ(r.error.value(), EBADF);
}

TEST_F(FilterFixture, PassesQueriesAndPendingThrough) {
  RecordingContext cx;
  EXPECT_FALSE(filter.poll_receive(cx, bufs, meta).ready);
  // Here pending comes from the inner socket, which is responsible for its own wake-up, so the
  // filter adds none.
  EXPECT_EQ(cx.wakes(), 0);
  EXPECT_TRUE(path::same_address(*filter.local_address(), loopback(4242)));
  EXPECT_EQ(filter.send_segment_limit(), 10u);
  EXPECT_EQ(filter.receive_segment_limit(), 64u);
  EXPECT_NE(filter.describe().find("TransientFilterSocket { inner: Scripted"), std::string::npos);
}

// Puts the filter over a real socket, to show that sends reach the network and that a peer
// receives them.
TEST(TransientFilterSocket, LocalAddressIsTheRawSocketsAndSendsGoOut) {
  auto raw = RawUdpSocket::bind(loopback());
  auto peer = RawUdpSocket::bind(loopback());
  ASSERT_TRUE(raw && peer);
  auto filter = std::make_shared<TransientFilterSocket>(*raw, std::make_shared<SocketCounters>());
  EXPECT_EQ(port_of(*filter->local_address()), port_of(*(*raw)->local_address()));
  const std::vector<std::uint8_t> payload(64, 3);
  ASSERT_TRUE(filter->send_now(
      Transmission{.destination = *(*peer)->local_address(), .contents = payload}));
  auto store = buffers(1, 2048);
  std::vector<RecvMeta> meta(1);
  EXPECT_EQ(receive_batch(**peer, store, meta), 1u);
  EXPECT_EQ(meta[0].len, 64u);
  // The scripted socket has no poller to offer, so passing one through can only be checked over a
  // raw socket.
  EXPECT_NE(filter->writable_poller(), nullptr);
}

}  // namespace
}  // namespace zv::transport::udp

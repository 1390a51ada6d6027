// The path socket over real loopback UDP sockets: a fake relay socket, a fake peer socket,
// an injected clock for the path layer's times, and a poll context that records what a
// not-ready operation waits for.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "path_core_support.hpp"
#include "zv/transport/outage_flag.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/relay_leg.hpp"
#include "zv/transport/path/session_io.hpp"
#include "zv/transport/path/socket.hpp"
#include "zv/transport/quic.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The four bytes of the tag all differ, so a byte-order mistake would show. On the wire it is
// little-endian: the hand-written frames below carry it as 0x44, 0x33, 0x22, 0x11.
constexpr std::uint32_t kPathSocketTag = 0x11223344;

// Counts wakes and resumes nothing, so a test proves a wake by comparing the count before and
// after an action. The counter is atomic so that wake() may be called from another thread.
class CountingWaker final : public Waker {
 public:
  void wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

class RecordingContext final : public PollContext {
 public:
  std::shared_ptr<Waker> waker() const override { return waker_; }
  void wait_readable(int fd) override { readable.push_back(fd); }
  void wait_writable(int fd) override { writable.push_back(fd); }
  void wake_at(Clock::time_point at) override { wake_time = at; }
  // Forgets what one poll asked for but leaves the wake count alone. Tests that look at wakes
  // therefore compare against a value read beforehand rather than against zero.
  void clear() {
    readable.clear();
    writable.clear();
    wake_time.reset();
  }
  int wakes() const { return waker_->wakes.load(); }

  std::vector<int> readable, writable;
  std::optional<Clock::time_point> wake_time;

 private:
  // The same waker is handed out on every poll, so a wake still counts after clear() or after
  // later polls with this context.
  std::shared_ptr<CountingWaker> waker_ = std::make_shared<CountingWaker>();
};

// A clock the test moves by hand.
struct ManualClock {
  // Held by shared pointer because fn() hands out copies that outlive the call. Each copy reads
  // this one offset, so advance() moves the time seen by a relay state that was created earlier.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns =
      std::make_shared<std::atomic<std::int64_t>>(0);
  Instant base = Clock::now();
  std::function<Instant()> fn() const {
    return [o = offset_ns, b = base] { return b + std::chrono::nanoseconds(o->load()); };
  }
  // Adds the raw tick count, which fn() reads back as nanoseconds, so Duration has to tick in
  // nanoseconds.
  void advance(Duration d) { offset_ns->fetch_add(d.count()); }
};

// Leaves the port at zero, so the system picks a free one and tests can bind many sockets without
// clashing; local_of() then tells which port it was. A colon in the text selects IPv6, as in
// "::1", and anything else is parsed as IPv4.
std::shared_ptr<UdpSocket> bind_udp(const char* ip = "127.0.0.1") {
  sockaddr_storage a{};
  if (std::strchr(ip, ':')) {
    auto& x = reinterpret_cast<sockaddr_in6&>(a);
    x.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, ip, &x.sin6_addr), 1);
  } else {
    auto& x = reinterpret_cast<sockaddr_in&>(a);
    x.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, ip, &x.sin_addr), 1);
  }
  auto s = UdpSocket::bind(a);
  EXPECT_TRUE(s.has_value());
  return *s;
}

sockaddr_storage local_of(const UdpSocket& s) {
  return *s.local_address();
}

// Waits up to `timeout` for one datagram on a plain socket.
std::optional<Bytes> recv_wait(const UdpSocket& s, std::chrono::milliseconds timeout = 1000ms,
                               sockaddr_storage* from = nullptr) {
  pollfd p{s.fd(), POLLIN, 0};
  // A timeout and a poll error both give nullopt. A test that expects silence therefore pays the
  // whole timeout, which is why those calls pass short values such as 50ms.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload, so a datagram is never cut short here and the size checks see its
  // true length.
  Bytes buf(65536);
  auto r = s.recv_from(buf);
  if (!r) return std::nullopt;
  if (from) *from = r->from;
  buf.resize(r->len);
  return buf;
}

// Builds what the other side would send through the relay: type 2 is DATA, and the default slot 0
// is the opposite of the slot 1 that the Host state under test puts in its own frames.
Bytes data_frame(std::span<const std::uint8_t> payload, std::uint32_t tag = kPathSocketTag,
                 std::uint8_t slot = 0) {
  return relay_frame(RelayHeader{2, slot, 0, tag}, payload);
}

Bytes filled(std::size_t n, std::uint8_t v) {
  return Bytes(n, v);
}

// Takes the place of the QUIC connection to the relay. What the socket sends or closes is recorded
// here, while tests feed the opposite direction by pushing frames into the inbox inherited from
// QuicLeg.
class TestLeg final : public QuicLeg {
 public:
  void leg_send_datagram(std::span<const std::uint8_t> f) override {
    // Copied because a span owns nothing, and the sender may reuse its buffer once the call
    // returns.
    sent.emplace_back(f.begin(), f.end());
  }
  void close_connection(std::uint64_t code, std::string_view) override { closes.push_back(code); }
  std::vector<Bytes> sent;
  std::vector<std::uint64_t> closes;
};

// Wires a PathSocket in the Host role to two loopback sockets, one playing the relay and one the
// peer. ps is declared after io and st, so it is destroyed before the fixture lets go of them.
struct Fixture : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<UdpSocket> relay_sock = bind_udp();
  std::shared_ptr<UdpSocket> peer_sock = bind_udp();
  std::shared_ptr<SessionIo> io;
  std::shared_ptr<RelayState> st;
  std::unique_ptr<PathSocket> ps;
  RecordingContext cx;

  void SetUp() override { make(bind_udp()); }

  // Builds a fresh socket and state, with all counters starting over. SetUp() calls it once, and
  // tests call it again to change the bind address or add a leg, or to start each table row from
  // zero. Settings made on the old st, such as direct_enabled, are lost and must be made again
  // after it.
  void make(std::shared_ptr<UdpSocket> session, std::shared_ptr<QuicLeg> leg = nullptr) {
    ps.reset();  // the CLOSE of a previous socket is taken off the relay socket
    while (recv_wait(*relay_sock, 5ms)) {
    }
    io = new_session_io(std::move(session));
    st = new_relay_state(local_of(*relay_sock), RelaySlot::Host, kPathSocketTag, 8000, false, io,
                         clock.fn());
    // A null leg means frames travel as raw UDP to the relay address; a set leg carries them
    // instead. Tests run both routes by changing this one argument.
    st->leg = std::move(leg);
    // A key the probes of these tests are not signed with: they reach the receiver and fail.
    st->paths.key = PathKey{};
    ps = std::make_unique<PathSocket>(io, st);
  }

  // Where the peer and the relay send to (a dual-stack socket is reached on 127.0.0.1).
  sockaddr_storage host_addr() const {
    // Read from io->current() on every call, so after a socket swap it gives the new port. A test
    // that needs the old port has to save the address before swapping.
    auto a = local_of(*io->current());
    if (a.ss_family == AF_INET6)
      return ipv4_address(127, 0, 0, 1, ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
    return a;
  }

  // Registers a direct source the receive path will accept QUIC packets from. The address is
  // stored in packed form, the same form used for send_slot and failed_open.
  void validate(const sockaddr_storage& a, std::size_t slot = 0) {
    st->validated[slot].store(*pack_address(a));
  }

  // Makes one attempt without waiting. A blocked send comes back as a would-block error for the
  // test to inspect, and a discarded one comes back as success and shows up in st->dropped.
  IoResult send(std::span<const std::uint8_t> d, std::optional<std::size_t> seg = std::nullopt,
                const sockaddr_storage& to = virtual_peer()) {
    Transmission t;
    t.destination = to;
    t.contents = d;
    t.segment_size = seg;
    return ps->send_now(t);
  }

  // Polls until a datagram is delivered or `timeout` passes without one.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = 300ms,
                               RecvMeta* meta_out = nullptr) {
    // Uses real time, not the manual clock, because the kernel delivers loopback datagrams in real
    // time. Advancing the fixture's clock neither shortens nor lengthens this wait.
    const auto deadline = Clock::now() + timeout;
    Bytes buf(2048);
    for (;;) {
      // Without this, descriptors recorded in an earlier round would be polled again, including
      // one that a socket swap has since closed.
      cx.clear();
      std::span<std::uint8_t> b(buf);
      RecvMeta meta;
      const auto r = ps->poll_receive(cx, std::span<const std::span<std::uint8_t>>(&b, 1),
                                      std::span<RecvMeta>(&meta, 1));
      if (r.ready) {
        EXPECT_FALSE(r.error) << r.error.message();
        if (r.error || r.count == 0) return std::nullopt;
        // These checks run for every delivery in every test: QUIC must see one fixed peer address
        // whichever route was used, one datagram per buffer (stride equals length), and no ECN
        // mark.
        EXPECT_TRUE(is_virtual_peer(meta.source));
        EXPECT_EQ(meta.stride, meta.len);
        EXPECT_FALSE(meta.ecn);
        if (meta_out) *meta_out = meta;
        return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(meta.len));
      }
      const auto left = deadline - Clock::now();
      if (left <= 0s) return std::nullopt;
      // Sleeps on exactly the descriptors the socket said it waits for, so a missing
      // wait_readable() shows up as a late or lost delivery. Wakes through the waker do not end
      // this sleep, so leg inbox data has to be pushed before receive() is called. The extra
      // millisecond makes up for the cast rounding down: with 0.4 ms left the timeout is 1, not 0,
      // which avoids spinning.
      std::vector<pollfd> fds;
      for (int fd : cx.readable) fds.push_back(pollfd{fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(),
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) +
                 1);
    }
  }

  // An ASSERT inside a helper leaves the helper, not the test, so a failed send here is followed
  // by a failed receive in the caller.
  void from_relay(std::span<const std::uint8_t> d) {
    auto r = relay_sock->send_to(d, host_addr());
    ASSERT_TRUE(r) << r.error().message() << " to " << quic::address_text(host_addr());
  }
  void from_peer(std::span<const std::uint8_t> d) {
    ASSERT_TRUE(peer_sock->send_to(d, host_addr()));
  }
};

using PathSocketSend = Fixture;

TEST_F(PathSocketSend, MisaddressedTransmissionsAreDiscardedAndCounted) {
  sockaddr_storage v6{};
  auto& x = reinterpret_cast<sockaddr_in6&>(v6);
  x.sin6_family = AF_INET6;
  x.sin6_port = htons(7400);
  inet_pton(AF_INET6, "::ffff:192.0.2.1", &x.sin6_addr);
  const sockaddr_storage wrong[] = {ipv4_address(192, 0, 2, 1, 7401),
                                    ipv4_address(192, 0, 2, 2, 7400), v6};
  const Bytes d = filled(100, 1);
  std::uint64_t n = 0;
  for (const auto& to : wrong) {
    EXPECT_TRUE(send(d, std::nullopt, to));
    EXPECT_EQ(st->dropped.load(), ++n);
  }
  EXPECT_EQ(st->data_sent.load(), 0u);
  EXPECT_FALSE(recv_wait(*relay_sock, 50ms));
}

TEST_F(PathSocketSend, ThroughTheRelayAsDataFramesSplitBySegment) {
  Bytes d(3000);
  // The pattern repeats every 256 bytes, and the segment size is no multiple of that. The second
  // segment starts with 1200 mod 256 = 176 and the third with 2400 mod 256 = 96, so data taken
  // from a wrong offset fails the comparison.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(send(d, 1200));
  std::size_t off = 0;
  // 3000 bytes at 1200 per segment give 1200, 1200 and a shorter last one of 600. Each gets its
  // own 8-byte header, so the frames are 1208, 1208 and 608 bytes long, and data_sent counts the
  // three frames rather than the one call.
  for (std::size_t want : {1200u, 1200u, 600u}) {
    auto f = recv_wait(*relay_sock);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 8 + want);
    const auto h = read_relay_header(*f);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, 2);
    EXPECT_EQ(h->slot, 1);
    EXPECT_EQ(h->flags, 0);
    EXPECT_EQ(h->session_tag, kPathSocketTag);
    EXPECT_TRUE(std::equal(f->begin() + 8, f->end(), d.begin() + static_cast<std::ptrdiff_t>(off)));
    off += want;
  }
  EXPECT_EQ(st->data_sent.load(), 3u);
  EXPECT_NE(st->last_data_sent_ms.load(), kUnset);
  // A segment size that covers the whole contents sends it as one datagram.
  ASSERT_TRUE(send(filled(500, 9), 500));
  auto one = recv_wait(*relay_sock);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 508u);
}

// The limit applies to the whole frame: 1464 bytes of payload plus the 8-byte header make 1472,
// which together with 28 bytes of IPv4 and UDP headers fills a 1500-byte packet. One byte more is
// dropped and counted, yet the send still reports success.
TEST_F(PathSocketSend, RelayPayloadLimit) {
  ASSERT_TRUE(send(filled(1464, 2)));
  auto f = recv_wait(*relay_sock);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 1472u);
  ASSERT_TRUE(send(filled(1465, 2)));
  EXPECT_EQ(st->dropped.load(), 1u);
  EXPECT_FALSE(recv_wait(*relay_sock, 50ms));
}

TEST_F(PathSocketSend, DirectTargetAndSendPause) {
  st->send_slot.store(*pack_address(local_of(*peer_sock)));
  // Resume times are milliseconds since clock_start, and the manual clock stands still, so this is
  // 40 ms ahead. The poller must turn it into an absolute wake time, because no descriptor becomes
  // ready when a pause ends.
  st->send_resume_ms.store(st->now_ms() + 40);
  const Bytes d = filled(200, 3);
  auto r = send(d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_would_block(r.error()));
  auto poller = ps->writable_poller();
  auto w = poller->poll_writable(cx);
  EXPECT_FALSE(w.ready);
  ASSERT_TRUE(cx.wake_time);
  EXPECT_EQ(*cx.wake_time, st->clock_start + 40ms);
  // Checks both sides of the boundary: at 39 ms the pause still holds, at exactly 40 ms it is
  // over.
  clock.advance(39ms);
  cx.clear();
  EXPECT_FALSE(poller->poll_writable(cx).ready);
  clock.advance(1ms);
  cx.clear();
  w = poller->poll_writable(cx);
  EXPECT_TRUE(w.ready);
  EXPECT_FALSE(w.error);
  ASSERT_TRUE(send(d));
  // A successful send after the pause leaves the field at 0, so later sends are not compared with
  // an old time.
  EXPECT_EQ(st->send_resume_ms.load(), 0u);
  auto got = recv_wait(*peer_sock);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d);  // raw QUIC, no relay frame
  EXPECT_EQ(st->path_counters.direct_sent.load(), 1u);
  EXPECT_EQ(st->data_sent.load(), 0u);
  // Stored as time plus one, here 41 at 40 ms, because 0 in this field means that no unanswered
  // direct send is pending.
  EXPECT_EQ(st->direct_tx_since.load(), st->now_ms() + 1);
}

TEST_F(PathSocketSend, HeldIoGateBlocksSessionSocketSends) {
  const Bytes d = filled(100, 4);
  auto poller = ps->writable_poller();
  st->io_gate.fetch_or(kGateHeld);
  // An empty send_slot means the relay route and a packed address the direct one; a held gate has
  // to stop both, since both use the session socket. The loop ends with the peer's address in the
  // slot, which is why the final send arrives at peer_sock.
  for (PackedAddr slot : {PackedAddr{0}, *pack_address(local_of(*peer_sock))}) {
    st->send_slot.store(slot);
    auto r = send(d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_would_block(r.error()));
    cx.clear();
    EXPECT_FALSE(poller->poll_writable(cx).ready);
  }
  // The gate word must be back to the bare flag. A blocked attempt that left its entry in the word
  // would keep the gate looking busy for good.
  EXPECT_EQ(st->io_gate.load(), kGateHeld);  // failed entries leave no count behind
  const int before = cx.wakes();
  // The flag is cleared before the notification. In the other order a woken task could try again,
  // find the gate still held, and have no further wake coming. Two blocked polls by this poller
  // lead to one wake, not two.
  st->io_gate.fetch_and(~kGateHeld);
  st->writable_wake->notify_waiters();
  EXPECT_EQ(cx.wakes(), before + 1);
  cx.clear();
  EXPECT_TRUE(poller->poll_writable(cx).ready);
  EXPECT_TRUE(send(d));
  EXPECT_TRUE(recv_wait(*peer_sock));
}

// The gate guards the session's UDP socket, and frames over the leg do not pass through it. They
// must keep flowing while it is held: 10 bytes of payload plus the 8-byte header arrive as 18.
TEST_F(PathSocketSend, HeldGateDoesNotStopSendsOverTheLeg) {
  auto leg = std::make_shared<TestLeg>();
  make(bind_udp(), leg);
  st->io_gate.fetch_or(kGateHeld);
  auto poller = ps->writable_poller();
  EXPECT_TRUE(poller->poll_writable(cx).ready);
  EXPECT_TRUE(send(filled(10, 5)));
  ASSERT_EQ(leg->sent.size(), 1u);
  EXPECT_EQ(leg->sent[0].size(), 18u);
}

using PathSocketRecv = Fixture;

TEST_F(PathSocketRecv, RelayDataIsDeliveredAsFromTheVirtualPeer) {
  const Bytes payload = filled(700, 6);
  from_relay(data_frame(payload));
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, payload);
  EXPECT_EQ(st->data_received.load(), 1u);
  // relay_rx_ms and peer_relay_ms hold a time plus one, while last_received_ms holds the plain
  // time. Code that compares these fields has to take the offset into account.
  EXPECT_EQ(st->relay_rx_ms.load(), st->now_ms() + 1);
  EXPECT_EQ(st->peer_relay_ms.load(), st->last_received_ms.load() + 1);
}

// Each row sends one datagram that must not reach QUIC and names the counters it moves. An
// unvalidated direct source counts in both dropped and unvalidated, a probe handed to the probe
// receiver counts as rejected but not as dropped, and an empty datagram counts nowhere.
TEST_F(PathSocketRecv, RefusalsAreCountedAndNeverDelivered) {
  struct Case {
    const char* name;
    bool direct;
    bool from_relay;
    Bytes datagram;
    std::uint64_t dropped, unvalidated, probes;
  };
  // Looks enough like a probe to be routed as one: a type byte of 8, then "zvP", at 1200 bytes.
  // The pong variant uses type 9 and 64 bytes. Neither is signed, so the probe receiver rejects
  // them.
  Bytes probe = filled(1200, 0);
  probe[0] = 8;
  probe[1] = 'z';
  probe[2] = 'v';
  probe[3] = 'P';
  Bytes pong = probe;
  pong.resize(64);
  pong[0] = 9;
  const Case cases[] = {
      {"quic from an unknown source, direct off", false, false, filled(300, 0x40), 1, 0, 0},
      {"probe, direct off", false, false, probe, 1, 0, 0},
      {"quic from an unvalidated source", true, false, filled(300, 0x40), 1, 1, 0},
      {"ping to the probe receiver", true, false, probe, 0, 0, 1},
      {"pong to the probe receiver", true, false, pong, 0, 0, 1},
      {"data of another session", false, true, data_frame(filled(50, 1), kPathSocketTag + 1), 1, 0,
       0},
      {"short relay frame", false, true, Bytes{0xA1, 2, 0}, 1, 0, 0},
      {"wrong magic", false, true, Bytes{0xA2, 2, 0, 0, 0x44, 0x33, 0x22, 0x11, 1}, 1, 0, 0},
      {"unknown type", false, true, Bytes{0xA1, 7, 0, 0, 0x44, 0x33, 0x22, 0x11}, 1, 0, 0},
      {"bind from the relay", false, true,
       relay_frame(RelayHeader{0, 0, 0, kPathSocketTag}, filled(184, 0)), 1, 0, 0},
      {"empty datagram", true, false, Bytes{}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(bind_udp());
    // Set after make(), because the flag lives in the state that make() has just replaced.
    st->direct_enabled.store(c.direct);
    if (c.from_relay)
      from_relay(c.datagram);
    else
      from_peer(c.datagram);
    // A delivered datagram behind it proves the refused one was passed over.
    const Bytes marker = filled(20, 0x41);
    from_relay(data_frame(marker));
    auto got = receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, marker);
    EXPECT_EQ(st->dropped.load(), c.dropped);
    EXPECT_EQ(st->path_counters.unvalidated_dropped.load(), c.unvalidated);
    EXPECT_EQ(st->path_counters.probes_rejected.load(), c.probes);
    EXPECT_EQ(st->data_received.load(), 1u);
  }
}

// The expected dropped count separates two kinds of refusal. Frames that are too short, of an
// unknown type, of a type the relay does not send, or for another session count as dropped.
// Messages of a known type for this session with a bad body or header field are ignored without
// counting. Both routes must agree on every row.
TEST_F(PathSocketRecv, MalformedRelayMessagesOnBothRoutesAreNeverDelivered) {
  constexpr std::uint64_t kNonce = 0x0102030405060708ull;
  auto le32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  // A proper body is 9 bytes: the tag again, a bound byte and a 32-bit rate. With the header that
  // makes 17, so the rows of 16 and 18 bytes miss the exact length by one on either side.
  auto ack_body = [&](std::uint32_t tag, std::size_t extra_len = 0) {
    Bytes b = le32(tag);
    b.push_back(1);
    const auto kbps = le32(9000);
    b.insert(b.end(), kbps.begin(), kbps.end());
    b.resize(b.size() + extra_len);
    return b;
  };
  // An ECHO_REPLY body for the outstanding nonce, reporting 198.51.100.7:12345.
  auto reply_body = [&] {
    Bytes b(56, 0);
    // The nonce is written low byte first, and so is the port that follows the family byte: 0x39,
    // 0x30 reads as 0x3039, which is 12345. The bytes after the IPv4 address must stay zero, so
    // setting byte 40 makes the reply malformed.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(kNonce >> (8 * i));
    b[8] = 4;
    b[9] = 0x39;
    b[10] = 0x30;
    b[11] = 198;
    b[12] = 51;
    b[13] = 100;
    b[14] = 7;
    return b;
  };
  Bytes tail = reply_body();
  tail[40] = 1;
  Bytes short_body = reply_body();
  short_body.pop_back();
  Bytes port0 = reply_body();
  port0[9] = port0[10] = 0;
  struct Case {
    const char* name;
    Bytes frame;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"two bytes", Bytes{0xA1, 1}, 1},
      {"type 9", relay_frame(RelayHeader{9, 1, 0, kPathSocketTag}, ack_body(kPathSocketTag)), 1},
      {"bind_ack of 16 bytes", relay_frame(RelayHeader{1, 1, 0, kPathSocketTag}, Bytes(8, 0)), 0},
      {"bind_ack of 18 bytes",
       relay_frame(RelayHeader{1, 1, 0, kPathSocketTag}, ack_body(kPathSocketTag, 1)), 0},
      {"bind_ack for the other slot",
       relay_frame(RelayHeader{1, 0, 0, kPathSocketTag}, ack_body(kPathSocketTag)), 0},
      {"bind_ack repeating another tag",
       relay_frame(RelayHeader{1, 1, 0, kPathSocketTag}, ack_body(kPathSocketTag + 1)), 0},
      {"bind_ack of another session",
       relay_frame(RelayHeader{1, 1, 0, kPathSocketTag + 1}, ack_body(kPathSocketTag + 1)), 1},
      {"close of another session", relay_frame(RelayHeader{3, 1, 0, kPathSocketTag + 1}, Bytes{4}),
       1},
      {"echo from the relay", relay_frame(RelayHeader{4, 0, 0, 0}, Bytes(56, 0)), 1},
      {"rebind from the relay", relay_frame(RelayHeader{6, 1, 0, kPathSocketTag}, Bytes(104, 0)),
       1},
      {"echo_reply one byte short", relay_frame(RelayHeader{5, 0, 0, 0}, short_body), 0},
      {"echo_reply with a tail", relay_frame(RelayHeader{5, 0, 0, 0}, tail), 0},
      {"echo_reply with a slot", relay_frame(RelayHeader{5, 1, 0, 0}, reply_body()), 0},
      {"echo_reply with a tag", relay_frame(RelayHeader{5, 0, 0, kPathSocketTag}, reply_body()), 0},
      {"echo_reply with port 0", relay_frame(RelayHeader{5, 0, 0, 0}, port0), 0},
  };
  for (const bool over_leg : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (over_leg ? " over the leg" : " over raw UDP"));
      auto leg = over_leg ? std::make_shared<TestLeg>() : nullptr;
      make(bind_udp(), leg);
      {
        // The inner scope releases the lock before receive() runs, since the echo handling that
        // compares this nonce runs on the same thread.
        std::lock_guard lk(st->echo_nonce_mu);
        st->echo_nonce = kNonce;
      }
      if (leg)
        leg->inbox.push(c.frame);
      else
        from_relay(c.frame);
      // The DATA behind it proves the malformed frame was passed over.
      const Bytes marker = filled(20, 0x42);
      if (leg)
        leg->inbox.push(data_frame(marker));
      else
        from_relay(data_frame(marker));
      auto got = receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, marker);
      EXPECT_EQ(st->data_received.load(), 1u);
      EXPECT_EQ(st->dropped.load(), c.dropped);
      EXPECT_EQ(st->rebind_ack.load(), 0u);
      EXPECT_FALSE(st->peer_bound.load());
      EXPECT_EQ(st->close_reason.load(), kRelayOpen);
      EXPECT_FALSE(st->observed.get());
      std::lock_guard lk(st->echo_nonce_mu);
      // The nonce must still be outstanding. If a malformed reply used it up, the genuine reply
      // arriving later would match nothing and be ignored.
      EXPECT_EQ(st->echo_nonce, kNonce);
    }
  }
}

// The 3008-byte frame does not fit, and its cut-off remainder must not be passed on as a shorter
// packet. The socket counts it and goes on to the next datagram without reporting an error, which
// receive() would flag.
TEST_F(PathSocketRecv, TruncatedDatagramIsCountedNotFatal) {
  from_relay(data_frame(filled(3000, 7)));  // longer than the 2048-byte receive buffer
  from_relay(data_frame(filled(10, 8)));
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, filled(10, 8));
  EXPECT_EQ(st->dropped.load(), 1u);
  EXPECT_EQ(st->data_received.load(), 1u);
}

TEST_F(PathSocketRecv, ValidatedSourcesInEitherFormAndFailedOpen) {
  // A dual-stack session socket sees IPv4 peers as IPv4-mapped IPv6 sources.
  make(bind_udp("::"));
  st->direct_enabled.store(true);
  auto v6_peer = bind_udp("::1");
  // The address is stored in plain IPv4 form, while the dual-stack socket reports the same peer as
  // IPv4-mapped IPv6. The packet is accepted because both forms compare as one address. Using slot
  // 3 shows that the search does not stop at the first slot.
  validate(local_of(*peer_sock), 3);
  const Bytes d = filled(400, 0x42);
  from_peer(d);
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d);
  // A socket bound to "::" reports the wildcard as its local address, which is no destination to
  // aim at. Keeping the port and putting in the loopback address gives one the IPv6 peer can
  // reach.
  sockaddr_storage to = local_of(*io->current());
  reinterpret_cast<sockaddr_in6&>(to).sin6_addr = in6addr_loopback;
  ASSERT_TRUE(v6_peer->send_to(d, to));
  EXPECT_FALSE(receive(100ms));
  EXPECT_EQ(st->path_counters.unvalidated_dropped.load(), 1u);
  EXPECT_EQ(st->path_counters.direct_received.load(), 1u);

  // The plain IPv4 socket: the validated slot and `failed_open` are both accepted.
  make(bind_udp());
  st->direct_enabled.store(true);
  // No slot is validated in this fresh state, so acceptance rests on failed_open alone.
  st->failed_open.store(*pack_address(local_of(*peer_sock)));
  from_peer(d);
  ASSERT_TRUE(receive());
  EXPECT_EQ(st->path_counters.direct_received.load(), 1u);
  EXPECT_EQ(st->last_received_ms.load(), st->now_ms());
}

// Incoming direct data by itself does not clear direct_tx_since; there must also be an
// authenticated answer less than 3000 ms old. With now at 10000, a stored 7002 means time 7001, an
// age of 2999, and clears it. A stored 7001 means an age of 3000 and does not, and 0 means there
// was no answer at all.
TEST_F(PathSocketRecv, AnswerFromTheDirectTargetEndsTheUnansweredSpell) {
  st->direct_enabled.store(true);
  const auto peer = *pack_address(local_of(*peer_sock));
  validate(local_of(*peer_sock));
  st->send_slot.store(peer);
  st->direct_tx_since.store(5);
  struct Case {
    std::uint64_t auth_ms;  // time + 1 of the authenticated answer, relative to now
    bool cleared;
  };
  // Moves far enough from zero that subtracting nearly three seconds from the unsigned time cannot
  // wrap around.
  clock.advance(10s);
  const std::uint64_t now = st->now_ms();
  for (const Case c :
       {Case{0, false}, Case{now + 1, true}, Case{now - 2998, true}, Case{now - 2999, false}}) {
    st->direct_tx_since.store(5);
    st->direct_auth_ms.store(c.auth_ms);
    from_peer(filled(100, 1));
    ASSERT_TRUE(receive());
    EXPECT_EQ(st->direct_tx_since.load() == 0, c.cleared) << c.auth_ms;
  }
}

TEST_F(PathSocketRecv, LegRouteTakesInboxDataAndOnlyEchoRepliesFromTheRelayAddress) {
  auto leg = std::make_shared<TestLeg>();
  make(bind_udp(), leg);
  // Inbox: an oversized datagram is dropped, DATA is delivered.
  leg->inbox.push(data_frame(filled(2100, 1)));
  leg->inbox.push(data_frame(filled(30, 2)));
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, filled(30, 2));
  EXPECT_EQ(st->dropped.load(), 1u);
  // From the relay's UDP address: DATA is not taken, an ECHO_REPLY is handled.
  from_relay(data_frame(filled(30, 3)));
  EXPECT_FALSE(receive(50ms));
  EXPECT_EQ(st->dropped.load(), 2u);
  {
    std::lock_guard lk(st->echo_nonce_mu);
    st->echo_nonce = 0x0102030405060708ull;
  }
  Bytes body(56, 0);
  // Writes 8, 7, down to 1, which is 0x0102030405060708 with the low byte first, matching the
  // nonce set above.
  for (int i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(8 - i);
  body[8] = 4;
  body[9] = 0x39;  // port 12345
  body[10] = 0x30;
  body[11] = 198;
  body[12] = 51;
  body[13] = 100;
  body[14] = 7;
  from_relay(relay_frame(RelayHeader{5, 0, 0, 0}, body));
  EXPECT_FALSE(receive(50ms));
  auto seen = st->observed.get();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(same_address(*seen, ipv4_address(198, 51, 100, 7, 12345)));
  EXPECT_EQ(st->dropped.load(), 2u);
  // The leg's inbox wakes the poller when it gets a datagram.
  cx.clear();
  Bytes buf(2048);
  std::span<std::uint8_t> b(buf);
  RecvMeta meta;
  // Polled directly instead of through receive(), since the purpose is to leave the waker
  // registered on the empty inbox. The push that follows must then wake it exactly once.
  EXPECT_FALSE(ps->poll_receive(cx, std::span<const std::span<std::uint8_t>>(&b, 1),
                                std::span<RecvMeta>(&meta, 1))
                   .ready);
  const int before = cx.wakes();
  leg->inbox.push(data_frame(filled(5, 5)));
  EXPECT_EQ(cx.wakes(), before + 1);
}

// With direct off, a DATA payload is not inspected, so even one shaped like a probe is delivered
// to QUIC. With direct on, the same bytes are diverted and rejected for their missing signature.
// On the raw UDP route a probe with direct off is dropped instead.
TEST_F(PathSocketRecv, RelayProbeThroughDataGoesToTheProbeReceiverOnlyWithDirectOn) {
  Bytes probe = filled(1200, 0);
  probe[0] = 8;
  probe[1] = 'z';
  probe[2] = 'v';
  probe[3] = 'P';
  from_relay(data_frame(probe));
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1200u);
  st->direct_enabled.store(true);
  from_relay(data_frame(probe));
  EXPECT_FALSE(receive(50ms));
  EXPECT_EQ(st->path_counters.probes_rejected.load(), 1u);
}

// A signed PING goes back as a PONG the way it came: to the peer's address with that
// address observed, or inside relay DATA without one. The PING itself never reaches QUIC.
TEST_F(PathSocketRecv, SignedPingsAreAnsweredTheWayTheyCame) {
  st->direct_enabled.store(true);
  // Replaces the empty key set by make(), so that the signed pings verify here and a PONG is
  // produced.
  st->paths.key = coretest::kTestKey;
  const auto ping = coretest::ping(RelaySlot::Initiator, coretest::txid(1));
  from_peer(ping);
  EXPECT_FALSE(receive(50ms));
  auto answer = recv_wait(*peer_sock);
  ASSERT_TRUE(answer);
  auto v = proto::verify_probe_packet(*answer, coretest::kTestKey, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, proto::probe_kind_short);
  ASSERT_TRUE(v->address);
  const auto peer = local_of(*peer_sock);
  EXPECT_EQ(v->address->port, ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port));
  EXPECT_EQ(st->paths.paths.size(), 1u);  // the peer's address became a peer-reflexive path
  EXPECT_TRUE(st->paths.paths[0].ping_seen);

  from_relay(data_frame(coretest::ping(RelaySlot::Initiator, coretest::txid(2))));
  EXPECT_FALSE(receive(50ms));
  answer = recv_wait(*relay_sock);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), kRelayHeader + proto::probe_short_size);
  // The PONG sits behind the relay header, which has to be skipped before the signature is
  // checked. It carries no address, because a ping that came through the relay shows nothing of
  // the peer's own address.
  v = proto::verify_probe_packet(std::span(*answer).subspan(kRelayHeader), coretest::kTestKey, 0);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->address);
  // pongs_sent covers both routes, so relay_pongs_sent is a part of it and not an addition to it.
  EXPECT_EQ(st->path_counters.pongs_sent.load(), 2u);
  EXPECT_EQ(st->path_counters.relay_pongs_sent.load(), 1u);
  EXPECT_EQ(st->path_counters.probes_rejected.load(), 0u);
}

TEST_F(PathSocketRecv, RefusedConnectionErrorIsSkipped) {
  // A connected socket reports the ICMP answer to a send to a closed port.
  auto closed = bind_udp();
  // The address is saved before the socket is closed; afterwards nothing listens on that port,
  // which is what provokes the ICMP refusal.
  const auto closed_addr = local_of(*closed);
  closed.reset();
  const int fd = io->current()->fd();
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&closed_addr), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  // Gives the refusal time to come back and be recorded on the socket before the next connect.
  std::this_thread::sleep_for(20ms);
  // Connected to the relay now; the error waits on the socket.
  const auto relay_addr = local_of(*relay_sock);
  // A connected UDP socket accepts datagrams from its connected address alone, so without this
  // step the relay's DATA would be filtered out. The pending error survives the change of address,
  // and the poll below confirms it without consuming it, because POLLERR is reported even when no
  // events are requested.
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&relay_addr), sizeof(sockaddr_in)), 0);
  pollfd p{fd, 0, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  ASSERT_TRUE(p.revents & POLLERR);
  from_relay(data_frame(filled(10, 9)));
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, filled(10, 9));
}

TEST_F(PathSocketRecv, SwapKeepsTheOldPortReadableForTwoSeconds) {
  st->direct_enabled.store(true);
  validate(local_of(*peer_sock));
  // Both the old address and the old socket are captured before the swap, because afterwards
  // io->current() refers to the new one.
  const auto old_addr = host_addr();
  const auto previous = io->current();
  auto ports = swap_session_socket(*io, st->now());
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->first, ntohs(reinterpret_cast<const sockaddr_in&>(old_addr).sin_port));
  EXPECT_NE(ports->first, ports->second);
  const auto new_addr = host_addr();
  EXPECT_EQ(ports->second, ntohs(reinterpret_cast<const sockaddr_in&>(new_addr).sin_port));
  EXPECT_TRUE(io->draining());
  // The previous socket is retired for sends; the new one takes them.
  EXPECT_TRUE(previous->retired());
  EXPECT_FALSE(io->current()->retired());
  ASSERT_TRUE(send_probe_direct(*io, filled(64, 5), local_of(*peer_sock)));
  ASSERT_EQ(recv_wait(*peer_sock), filled(64, 5));
  // Late datagrams to the old port still arrive; the empty one between the sockets never does.
  ASSERT_TRUE(peer_sock->send_to(filled(100, 1), old_addr));
  ASSERT_TRUE(relay_sock->send_to(data_frame(filled(40, 2)), old_addr));
  from_peer(filled(60, 3));  // the new port
  std::vector<std::size_t> sizes;
  while (auto got = receive(100ms)) sizes.push_back(got->size());
  // Sorted because the two sockets are read independently, so the order between the ports is not
  // fixed. A delivered empty datagram would appear as a leading 0 in the list.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 60, 100}));
  // Sends leave from the new port.
  st->send_slot.store(*pack_address(local_of(*peer_sock)));
  ASSERT_TRUE(send(filled(10, 4)));
  sockaddr_storage from{};
  ASSERT_TRUE(recv_wait(*peer_sock, 1000ms, &from));
  EXPECT_TRUE(same_address(from, host_addr()));
  // Two seconds later the old socket is gone.
  clock.advance(1999ms);
  EXPECT_FALSE(receive(10ms));
  EXPECT_TRUE(io->draining());
  clock.advance(1ms);
  EXPECT_FALSE(receive(10ms));
  EXPECT_FALSE(io->draining());
  ASSERT_TRUE(peer_sock->send_to(filled(100, 1), old_addr));
  EXPECT_FALSE(receive(50ms));
}

struct DropCase {
  const char* name;
  bool with_leg;
  bool relay_closed;
};

class PathSocketDrop : public Fixture, public ::testing::WithParamInterface<DropCase> {};

// Covers the destruction of the socket on both routes, with the session still open or already
// closed by the relay. An open session is ended with a single CLOSE and a single notification; a
// closed one gets neither. The background tasks are aborted in all four cases.
TEST_P(PathSocketDrop, SendsOneCloseUnlessTheRelayClosed) {
  const auto c = GetParam();
  auto leg = c.with_leg ? std::make_shared<TestLeg>() : nullptr;
  make(bind_udp(), leg);
  // The tasks have no callback to run; they exist so that their aborted flag can be read after the
  // socket is gone.
  auto echo = std::make_shared<CallbackTask>(nullptr);
  auto rebind = std::make_shared<CallbackTask>(nullptr);
  auto prober = std::make_shared<CallbackTask>(nullptr);
  st->echo_task = echo;
  EXPECT_TRUE(ps->attach_rebind_task(rebind));
  // The first task stays attached and a second is turned away, so the return value tells the
  // caller whether its task was taken over.
  EXPECT_FALSE(ps->attach_rebind_task(std::make_shared<CallbackTask>(nullptr)));
  st->paths.prober = prober;
  if (c.relay_closed) {
    // The relay closes the session (no reason byte: Normal).
    if (leg)
      leg->inbox.push(relay_frame(RelayHeader{3, 0, 0, kPathSocketTag}, {}));
    else
      from_relay(relay_frame(RelayHeader{3, 0, 0, kPathSocketTag}, Bytes{4}));
    EXPECT_FALSE(receive(50ms));
    // The leg case sends a CLOSE with an empty body, which reads as reason 0, while the UDP case
    // sends reason byte 4. Each route thus also covers one form of the message.
    EXPECT_EQ(st->close_reason.load(), leg ? 0 : 4);
  }
  // Read after the relay's CLOSE has been handled, so that what is measured is the destructor's
  // effect alone.
  const auto seen = st->notify.generation();
  ps.reset();
  EXPECT_TRUE(echo->aborted());
  EXPECT_TRUE(rebind->aborted());
  EXPECT_TRUE(prober->aborted());
  std::vector<Bytes> closes;
  if (leg) {
    closes = leg->sent;
    EXPECT_EQ(leg->closes.size(), c.relay_closed ? 0u : 1u);
  } else {
    while (auto f = recv_wait(*relay_sock, 50ms)) closes.push_back(*f);
  }
  if (c.relay_closed) {
    EXPECT_TRUE(closes.empty());
    EXPECT_EQ(st->notify.generation(), seen);
  } else {
    ASSERT_EQ(closes.size(), 1u);
    // Eight header bytes followed by a reason byte of 0. Both routes must produce the same nine
    // bytes.
    EXPECT_EQ(closes[0], (Bytes{0xA1, 3, 1, 1, 0x44, 0x33, 0x22, 0x11, 0}));
    EXPECT_EQ(st->close_reason.load(), 0);
    EXPECT_EQ(st->notify.generation(), seen + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, PathSocketDrop,
                         ::testing::Values(DropCase{"udp_open", false, false},
                                           DropCase{"udp_closed", false, true},
                                           DropCase{"leg_open", true, false},
                                           DropCase{"leg_closed", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Feeds messages straight to the handler, with an empty session and no sockets involved, so each
// change in the state comes from the message just passed in.
TEST(RelayMessages, BindAckCloseAndForeignTags) {
  auto st = new_relay_state(ipv4_address(127, 0, 0, 1, 9), RelaySlot::Host, kPathSocketTag, 1000,
                            false, {});
  const auto ack = [](std::uint8_t slot, std::uint32_t body_tag, std::uint8_t bound,
                      std::size_t extra = 0) {
    Bytes b{static_cast<std::uint8_t>(body_tag),
            static_cast<std::uint8_t>(body_tag >> 8),
            static_cast<std::uint8_t>(body_tag >> 16),
            static_cast<std::uint8_t>(body_tag >> 24),
            bound,
            0,
            0,
            0,
            0};
    b.resize(b.size() + extra);
    return std::pair(RelayHeader{1, slot, 0, kPathSocketTag}, b);
  };
  st->rebind_pending.store(true);
  // Each of the three is wrong in one respect: the tag repeated in the body, the slot in the
  // header, and one byte too many. None may end the pending rebind.
  for (auto [h, b] :
       {ack(1, kPathSocketTag + 1, 1), ack(0, kPathSocketTag, 1), ack(1, kPathSocketTag, 1, 1)})
    handle_relay_message(*st, h, b);
  EXPECT_EQ(st->rebind_ack.load(), 0u);  // ignored without counting
  EXPECT_EQ(st->dropped.load(), 0u);
  const auto gen = st->notify.generation();
  // All three acknowledgements are accepted and counted, but waiters are notified once. A repeated
  // acknowledgement that brings nothing new must not wake them again.
  for (std::uint8_t bound : {0, 1, 1}) {
    auto [h, b] = ack(1, kPathSocketTag, bound);
    handle_relay_message(*st, h, b);
  }
  EXPECT_EQ(st->rebind_ack.load(), 3u);
  EXPECT_FALSE(st->rebind_pending.load());
  EXPECT_TRUE(st->peer_bound.load());
  EXPECT_EQ(st->notify.generation(), gen + 1);  // woken once
  handle_relay_message(*st, RelayHeader{1, 1, 0, kPathSocketTag + 1},
                       ack(1, kPathSocketTag + 1, 1).second);
  handle_relay_message(*st, RelayHeader{3, 0, 0, kPathSocketTag + 1}, {});
  EXPECT_EQ(st->dropped.load(), 2u);
  EXPECT_EQ(st->close_reason.load(), kRelayOpen);
  struct Case {
    Bytes body;
    std::uint8_t reason;
  };
  // An empty body means 0, the known bytes 4 and 8 are kept, and 9 and 200 both fall together into
  // 255. The state is reused across the rows, so each later CLOSE replaces the reason before it.
  for (const auto& c :
       {Case{{}, 0}, Case{{4}, 4}, Case{{8}, 8}, Case{{9}, 255}, Case{{200}, 255}}) {
    handle_relay_message(*st, RelayHeader{3, 0, 0, kPathSocketTag}, c.body);
    EXPECT_EQ(st->close_reason.load(), c.reason);
  }
  EXPECT_STREQ(close_reason_name(close_reason_from_byte(4)), "SlotTaken");
  EXPECT_STREQ(close_reason_name(close_reason_from_byte(200)), "Other");
}

// A reply needs both the outstanding nonce and zero flags. The two refused attempts leave the
// nonce in place, so the third still matches; accepting it clears the nonce, and a repeat of that
// reply would no longer match.
TEST(RelayMessages, EchoReplyForAnotherNonceChangesNothing) {
  auto st = new_relay_state(ipv4_address(127, 0, 0, 1, 9), RelaySlot::Host, kPathSocketTag, 1000,
                            false, {});
  {
    std::lock_guard lk(st->echo_nonce_mu);
    st->echo_nonce = 7;
  }
  Bytes body(56, 0);
  body[0] = 8;  // nonce 8
  body[8] = 4;
  body[9] = 1;
  body[11] = 10;
  handle_relay_message(*st, RelayHeader{5, 0, 0, 0}, body);
  EXPECT_FALSE(st->observed.get());
  body[0] = 7;
  handle_relay_message(*st, RelayHeader{5, 0, 1, 0}, body);  // flags must be 0
  EXPECT_FALSE(st->observed.get());
  handle_relay_message(*st, RelayHeader{5, 0, 0, 0}, body);
  EXPECT_TRUE(st->observed.get());
  std::lock_guard lk(st->echo_nonce_mu);
  EXPECT_FALSE(st->echo_nonce);
}

// Relay data arriving after a fallback settles it on the Host slot: confirm_pending and
// failed_open are both cleared. On the Initiator slot the same call delivers the data but leaves
// both fields as they were.
TEST(RelayMessages, ConfirmationAfterFallbackOnlyOnTheHostSlot) {
  for (RelaySlot slot : {RelaySlot::Host, RelaySlot::Initiator}) {
    auto st = new_relay_state(ipv4_address(127, 0, 0, 1, 9), slot, kPathSocketTag, 1000, false, {});
    st->confirm_pending.store(true);
    st->failed_open.store(*pack_address(ipv4_address(10, 0, 0, 1, 5)));
    RecvMeta m;
    deliver_relay_data(*st, m, 10);
    EXPECT_EQ(m.len, 10u);
    EXPECT_TRUE(is_virtual_peer(m.source));
    const bool host = slot == RelaySlot::Host;
    EXPECT_EQ(st->confirm_pending.load(), !host);
    EXPECT_EQ(st->failed_open.load() == 0, host);
  }
}

TEST(RelayStateTimes, MillisecondsSinceStartSaturate) {
  auto st = new_relay_state(ipv4_address(127, 0, 0, 1, 9), RelaySlot::Initiator, 1, 1, false, {});
  EXPECT_EQ(st->paths.role, PathRole::Client);
  EXPECT_EQ(st->close_reason.load(), kRelayOpen);
  EXPECT_EQ(st->last_data_sent_ms.load(), kUnset);
  // A time before the start gives 0 instead of wrapping to a huge unsigned value, and 1500.999 ms
  // is cut to 1500. The upper bound is kUnset - 1, so a real time can never be mistaken for "not
  // set".
  EXPECT_EQ(st->ms_at(st->clock_start - 1s), 0u);
  EXPECT_EQ(st->ms_at(st->clock_start + 1500ms + 999us), 1500u);
  EXPECT_EQ(st->ms_at(Instant::max()),
            std::min<std::uint64_t>(
                kUnset - 1,
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Instant::max() - st->clock_start)
                                               .count())));
}

TEST(PathSocketOutage, NothingLeavesAndNothingArrives) {
  auto relay_sock = bind_udp();
  auto io = new_session_io(bind_udp());
  auto st = new_relay_state(*relay_sock->local_address(), RelaySlot::Host, kPathSocketTag, 1000,
                            false, io);
  auto ps = std::make_unique<PathSocket>(io, st);
  // The flag is shared by the whole process, so it has to be switched off again before the test
  // ends, or later tests would lose their traffic too.
  outage_flag().store(true);
  Transmission t;
  t.destination = virtual_peer();
  const Bytes d = filled(50, 1);
  t.contents = d;
  EXPECT_TRUE(ps->send_now(t));
  ASSERT_TRUE(relay_sock->send_to(data_frame(d), *io->current()->local_address()));
  // Lets the datagram reach the socket's buffer first, so that the not-ready result below shows it
  // being withheld and not merely late.
  std::this_thread::sleep_for(20ms);
  RecordingContext cx;
  Bytes buf(2048);
  std::span<std::uint8_t> b(buf);
  RecvMeta meta;
  EXPECT_FALSE(ps->poll_receive(cx, std::span<const std::span<std::uint8_t>>(&b, 1),
                                std::span<RecvMeta>(&meta, 1))
                   .ready);
  // Destroyed while the flag is still on, because the destructor sends the CLOSE. The flag goes
  // off before the relay socket is read, so that an escaped frame would be seen.
  ps.reset();  // the CLOSE is not sent either
  outage_flag().store(false);
  EXPECT_FALSE(recv_wait(*relay_sock, 50ms));
  EXPECT_EQ(st->data_received.load(), 0u);
}

// A simulated outage looks like success, with all 64 bytes reported as sent, whereas a retired
// socket answers with a would-block error. In all three cases the send gate must end as it began,
// since an entry left behind would make the socket look in use.
TEST(SocketSlot, ProbeDatagramSendCases) {
  struct Case {
    const char* name;
    bool outage;
    bool retired;
    std::optional<std::errc> error;
    bool on_wire;
  };
  const Case cases[] = {
      {"plain send", false, false, std::nullopt, true},
      {"simulated outage", true, false, std::nullopt, false},
      {"retired socket", false, true, std::errc::operation_would_block, false},
  };
  for (const auto& c : cases) {
    auto peer = bind_udp();
    auto sock = bind_udp();
    SocketSlot slot(sock);
    if (c.retired) sock->retire();
    // Read after retire(), so any mark that retiring leaves in the gate is part of the expected
    // value.
    const auto gate_before = sock->send_gate();
    outage_flag().store(c.outage);
    const Bytes pong = filled(64, 9);
    const auto r = send_probe_datagram(slot, pong, local_of(*peer));
    outage_flag().store(false);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, 64u) << c.name;
    }
    EXPECT_EQ(sock->send_gate(), gate_before) << c.name;
    // Waits long where a datagram must arrive and briefly where none may, so the silent cases do
    // not slow the test down.
    const auto got = recv_wait(*peer, c.on_wire ? 1000ms : 50ms);
    EXPECT_EQ(got.has_value(), c.on_wire) << c.name;
    if (got) {
      EXPECT_EQ(*got, pong) << c.name;
    }
  }
}

// Checks both sides of the limit: 65 bytes are refused with message_size before anything reaches
// the wire, and 64 bytes pass unchanged.
TEST(SocketSlot, ProbeDirectTakesAtMostSixtyFourBytes) {
  auto peer = bind_udp();
  auto io = new_session_io(bind_udp());
  auto too_long = send_probe_direct(*io, filled(65, 1), local_of(*peer));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), std::errc::message_size);
  EXPECT_FALSE(recv_wait(*peer, 20ms));
  ASSERT_TRUE(send_probe_direct(*io, filled(64, 2), local_of(*peer)));
  EXPECT_EQ(recv_wait(*peer), filled(64, 2));
}

TEST(ObservedAddress, ChangesWakeWaitersAndTheSameAddressDoesNot) {
  ObservedCell cell;
  auto poller = std::make_shared<CountingWaker>();
  cell.register_waker(poller);
  EXPECT_FALSE(cell.get());
  EXPECT_EQ(cell.version(), 0u);
  // A waiting task sees the first report.
  std::atomic<std::uint64_t> seen{0};
  // Passing the last known version 0 makes the outcome independent of thread timing: if the
  // address is set before the thread starts waiting, the version is already 1 and the call has a
  // change to report. The five-second deadline keeps a missed wake from hanging the join.
  std::thread waiter([&] { seen = cell.wait_changed(0, Clock::now() + 5s); });
  const auto a = ipv4_address(203, 0, 113, 5, 4000);
  auto [changed, previous] = set_observed_address(cell, a);
  waiter.join();
  EXPECT_TRUE(changed);
  EXPECT_FALSE(previous);
  EXPECT_EQ(seen.load(), 1u);
  EXPECT_EQ(poller->wakes.load(), 1);
  // The same address again: unchanged, previous value given back, nobody woken.
  cell.register_waker(poller);
  auto same = set_observed_address(cell, a);
  EXPECT_FALSE(same.first);
  ASSERT_TRUE(same.second);
  EXPECT_TRUE(same_address(*same.second, a));
  EXPECT_EQ(cell.version(), 1u);
  EXPECT_EQ(poller->wakes.load(), 1);
  // With the current version passed in and no change coming, the wait runs out and returns that
  // same version, so a caller detects a timeout by comparing the two.
  EXPECT_EQ(cell.wait_changed(1, Clock::now() + 20ms), 1u);
  // Another port of the same IP address is a change.
  const auto b = ipv4_address(203, 0, 113, 5, 4001);
  auto other = set_observed_address(cell, b);
  EXPECT_TRUE(other.first);
  ASSERT_TRUE(other.second);
  EXPECT_TRUE(same_address(*other.second, a));
  EXPECT_TRUE(same_address(*cell.get(), b));
  EXPECT_EQ(cell.version(), 2u);
  EXPECT_EQ(poller->wakes.load(), 2);
}

}  // namespace
}  // namespace zv::transport::path

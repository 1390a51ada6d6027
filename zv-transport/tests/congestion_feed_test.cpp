// The congestion controller's feed: the library's qlog records turned into the controller's
// hooks, and the connection limiter on real loopback QUIC connections, one of them through
// a relay that drops packets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "endpoint/congestion_feed.hpp"
#include "quic_test_support.hpp"
#include "trace_capture.hpp"
#include "zv/transport/scavenger/limiter.hpp"
#include "zv/transport/unlimited_controller.hpp"

namespace zv::transport::testing {
namespace {

using quic::CongestionFeed;
using quic::LibraryStats;

// Records every hook call in order.
struct Recorder final : CongestionController {
  struct Call {
    char hook;  // s sent, a acked, b batch end, c congestion, m mtu, w library window
    // What these two hold depends on the hook: bytes and packet number for 's', bytes alone for
    // 'a', bytes in flight and largest acknowledged for 'b', lost bytes for 'c', the size for 'm',
    // window and pacing rate for 'w'.
    std::uint64_t a = 0, b = 0;
    // Application-limited for 'a' and 'b', persistent for 'c', and for 'w' whether an ssthresh was
    // given.
    bool flag = false;
    CcClock::time_point at{}, sent{};
    RttEstimate rtt{};
  };
  // Shared, so that a test can go on reading the calls after the recorder has been moved into a
  // feed.
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

  void packet_sent(CcClock::time_point now, std::uint64_t bytes, std::uint64_t pn) override {
    calls->push_back({'s', bytes, pn, false, now});
  }
  void packet_acked(CcClock::time_point now, CcClock::time_point sent, std::uint64_t bytes,
                    bool app_limited, const RttEstimate& rtt) override {
    calls->push_back({'a', bytes, 0, app_limited, now, sent, rtt});
  }
  void ack_batch_end(CcClock::time_point now, std::uint64_t in_flight, bool app_limited,
                     std::uint64_t largest) override {
    calls->push_back({'b', in_flight, largest, app_limited, now});
  }
  void congestion_event(CcClock::time_point now, CcClock::time_point sent, bool persistent,
                        std::uint64_t lost) override {
    calls->push_back({'c', lost, 0, persistent, now, sent});
  }
  void mtu_changed(std::uint16_t mtu) override { calls->push_back({'m', mtu}); }
  void library_window(const WindowMetrics& m) override {
    // A missing pacing rate is recorded as 0, so the two cases look alike here.
    calls->push_back({'w', m.congestion_window, m.pacing_rate.value_or(0), m.ssthresh.has_value()});
  }
  std::uint64_t current_window() const override { return 0; }
  WindowMetrics window_metrics() const override { return {}; }
  std::unique_ptr<CongestionController> duplicate() const override { return nullptr; }
  std::uint64_t start_window() const override { return 0; }

  // One letter per call in call order, which lets a test compare a whole sequence with a string
  // such as "wsss".
  std::string hooks() const {
    std::string s;
    for (const auto& c : *calls) s += c.hook;
    return s;
  }
};

// Builds a record in the library's layout: a 0x1E separator in front, a newline at the end. The
// frames are pasted in as they are, so several must already be joined by commas.
std::string sent_record(std::string_view type, std::uint64_t pn, std::uint64_t len,
                        std::string_view frames) {
  return fmt::format(
      "\x1e{{\"time\":3,\"name\":\"transport:packet_sent\",\"data\":{{\"frames\":[{}],\"header\":{{"
      "\"packet_type\":\"{}\","
      "\"packet_number\":{}}},\"raw\":{{\"length\":{}}}}}}}\n",
      frames, type, pn, len);
}
// The length of a received packet is fixed at 60, as the tests take sizes from the sent records.
std::string received_record(std::string_view type, std::uint64_t pn, std::string_view frames) {
  return fmt::format(
      "\x1e{{\"time\":4,\"name\":\"transport:packet_received\",\"data\":{{\"frames\":[{}],"
      "\"header\":{{\"packet_type\":"
      "\"{}\",\"packet_number\":{}}},\"raw\":{{\"length\":60}}}}}}\n",
      frames, type, pn);
}
// A loss record carries no size: the feed has to know it from the earlier sent record with the
// same packet type and number.
std::string lost_record(std::string_view type, std::uint64_t pn) {
  return fmt::format(
      "\x1e{{\"time\":9,\"name\":\"recovery:packet_lost\",\"data\":{{\"header\":{{\"packet_type\":"
      "\"{}\","
      "\"packet_number\":{}}}}}}}\n",
      type, pn);
}
// The ranges are a JSON array in which [7] is a single packet and [2,5] is a run with both ends
// included.
std::string ack_frame(std::string_view ranges) {
  return fmt::format("{{\"frame_type\":\"ack\",\"ack_delay\":0,\"acked_ranges\":{}}}", ranges);
}
constexpr std::string_view kStream =
    "{\"frame_type\":\"stream\",\"stream_id\":0,\"offset\":0,\"length\":1000}";
constexpr std::string_view kDatagram = "{\"frame_type\":\"datagram\",\"length\":900}";
// The frames of an MTU probe; whether such a packet counts as one depends on its size against the
// path's.
constexpr std::string_view kPingPadding = "{\"frame_type\":\"ping\"},{\"frame_type\":\"padding\"}";

// The library's state as most drains see it. The 50 ms probe time-out sets the limit for
// persistent congestion at 150 ms, and the payload size of 1200 equals the one FeedRig starts the
// feed with, so no MTU change is reported.
LibraryStats stats() {
  LibraryStats s;
  s.has_rtt_sample = true;
  s.latest_rtt = 12ms;
  s.min_rtt = 10ms;
  s.smoothed_rtt = 11ms;
  s.initial_rtt = 100ms;
  s.pto = 50ms;
  s.cwnd = 30'000;
  s.bytes_in_flight = 2400;
  s.max_udp_payload = 1200;
  s.pacing_bytes_per_ns = 0.01;
  s.ssthresh = 20'000;
  return s;
}

// Joins a feed to a recorder it owns. Records go in through on_record and come out as hook calls
// at the next drain.
struct FeedRig {
  Recorder* rec;
  std::shared_ptr<std::vector<Recorder::Call>> calls;
  CongestionFeed feed;
  CcClock::time_point t0 = CcClock::now();
  FeedRig() : FeedRig(std::make_unique<Recorder>()) {}
  // The members are initialised in the order of their declaration, so rec and calls are taken from
  // the recorder before feed moves it away. The raw pointer stays valid as long as the feed keeps
  // the controller.
  explicit FeedRig(std::unique_ptr<Recorder> r)
      : rec(r.get()), calls(r->calls), feed(std::move(r), 1200) {}
  // Times are offsets from t0, so a test can name the exact send and acknowledgement times it
  // expects.
  void drain(std::chrono::milliseconds at, LibraryStats s = stats()) { feed.drain(t0 + at, s); }
  // The same letters as Recorder::hooks, from a given call on, so that a test can leave out what
  // its setup caused.
  std::string hooks_since(std::size_t from) const {
    std::string s;
    for (std::size_t i = from; i < calls->size(); ++i) s += (*calls)[i].hook;
    return s;
  }
};

// Five packets are sent, but only those that count as in flight may reach the controller: 1RTT 0
// and 2 and handshake 0. The ACK-only and the closing packet are left out.
TEST(CongestionFeed, SentPacketsInFlightOnly) {
  FeedRig r;
  r.feed.on_record(sent_record("1RTT", 0, 1200, kStream));
  r.feed.on_record(sent_record("1RTT", 1, 60, ack_frame("[[0]]")));  // ACK only: not in flight
  // An ACK frame next to a datagram does not take the packet out of flight: one frame that counts
  // is enough.
  r.feed.on_record(
      sent_record("1RTT", 2, 900, fmt::format("{},{}", ack_frame("[[3,5]]"), kDatagram)));
  r.feed.on_record(sent_record(
      "1RTT", 3, 50, "{\"frame_type\":\"connection_close\",\"error_space\":\"transport\"}"));
  r.feed.on_record(
      sent_record("handshake", 0, 1000, "{\"frame_type\":\"crypto\",\"offset\":0,\"length\":900}"));
  r.feed.on_record(
      "\x1e{\"time\":3,\"name\":\"recovery:metrics_updated\",\"data\":{\"smoothed_rtt\":11}}\n");
  EXPECT_EQ(r.calls->size(), 0u);  // nothing before the drain
  // All the records since the last drain are turned into calls here, with this drain's time.
  r.drain(5ms);
  EXPECT_EQ(r.rec->hooks(), "wsss");
  const auto& c = *r.calls;
  EXPECT_EQ(c[0].a, 30'000u);      // the library's window first
  // 0.01 bytes per nanosecond times 1,000,000,000 is 10,000,000 bytes per second.
  EXPECT_EQ(c[0].b, 10'000'000u);  // 0.01 bytes/ns
  EXPECT_TRUE(c[0].flag);          // with its ssthresh
  EXPECT_EQ(c[1].a, 1200u);
  EXPECT_EQ(c[1].b, 0u);
  EXPECT_EQ(c[2].a, 900u);
  EXPECT_EQ(c[2].b, 2u);
  EXPECT_EQ(c[3].a, 1000u);
  // The send time is that of the drain, not the "time" of 3 written in the record.
  EXPECT_EQ(c[1].at, r.t0 + 5ms);
  EXPECT_EQ(r.feed.tracked(), 3u);
  // Records that are not JSON the library writes are ignored.
  r.feed.on_record("garbage");
  // Neither a packet number nor a length: there is nothing to track.
  r.feed.on_record(
      "{\"name\":\"transport:packet_sent\",\"data\":{\"header\":{\"packet_type\":\"1RTT\"}}}");
  // A well-formed record, but a retry packet is not tracked.
  r.feed.on_record(
      "{\"name\":\"transport:packet_sent\",\"data\":{\"header\":{\"packet_type\":\"retry\","
      "\"packet_number\":1},\"raw\":{\"length\":9}}}");
  // Ignored records must leave the drain as quiet as no records: not even the window is reported.
  const auto before = r.calls->size();
  r.drain(6ms);
  EXPECT_EQ(r.calls->size(), before);
}

TEST(CongestionFeed, AckRangesMakeOneBatchOfNewlyAcknowledgedPackets) {
  FeedRig r;
  // Packet pn is 1000 + pn bytes long, so an acknowledged size tells which packet it was.
  for (std::uint64_t pn = 0; pn < 8; ++pn)
    r.feed.on_record(sent_record("1RTT", pn, 1000 + pn, kDatagram));
  // It shares number 3 with a 1RTT packet, so the acknowledgement of 1RTT 2 to 5 would take it too
  // if the number spaces were mixed.
  r.feed.on_record(sent_record("handshake", 3, 500, "{\"frame_type\":\"crypto\"}"));
  r.drain(1ms);
  LibraryStats st = stats();
  st.app_limited = true;
  // Largest range first, as the library writes them.
  r.feed.on_record(
      received_record("1RTT", 0, fmt::format("{},{}", ack_frame("[[7],[2,5]]"), kStream)));
  r.drain(20ms, st);
  std::size_t from = 1 + 9;  // the window and nine packets sent
  // The window, one call for each of packets 2, 3, 4, 5 and 7, then a single batch end.
  EXPECT_EQ(r.hooks_since(from), "waaaaab");
  // Steps over the window call, so that from is the first acknowledged packet.
  ++from;
  std::vector<std::uint64_t> bytes;
  for (std::size_t i = from; i < from + 5; ++i) {
    const auto& a = (*r.calls)[i];
    bytes.push_back(a.a);
    EXPECT_EQ(a.sent, r.t0 + 1ms);
    EXPECT_EQ(a.at, r.t0 + 20ms);
    EXPECT_TRUE(a.flag);
    EXPECT_EQ(a.rtt.smoothed, std::optional<CcClock::duration>(11ms));
    EXPECT_EQ(a.rtt.min, 10ms);
  }
  // Acknowledged packets are reported in ascending order, although the frame names 7 before the
  // run from 2 to 5.
  EXPECT_EQ(bytes, (std::vector<std::uint64_t>{1002, 1003, 1004, 1005, 1007}));
  const auto& end = r.calls->back();
  EXPECT_EQ(end.a, 2400u);          // bytes in flight
  EXPECT_EQ(end.b, 7u);             // largest acknowledged
  EXPECT_EQ(r.feed.tracked(), 4u);  // 0, 1, 6 and the handshake packet

  // Acknowledged again, or a packet without ACK frames: no batch. The handshake space has
  // its own numbers.
  from = r.calls->size();
  // The range covers six numbers, but 2 to 5 and 7 were taken out by the first acknowledgement.
  r.feed.on_record(received_record("1RTT", 1, ack_frame("[[2,7]]")));
  r.feed.on_record(received_record("1RTT", 2, kStream));
  r.drain(25ms);
  EXPECT_EQ(r.hooks_since(from), "wab");  // only packet 6 is new
  from = r.calls->size();
  r.feed.on_record(received_record("handshake", 0, ack_frame("[[3]]")));
  r.drain(26ms);
  EXPECT_EQ(r.hooks_since(from), "wab");
  // 500 bytes is the handshake packet 3, not the 1RTT packet 3 of 1003 bytes.
  EXPECT_EQ((*r.calls)[from + 1].a, 500u);
  // Only 1RTT packets 0 and 1 have not been acknowledged.
  EXPECT_EQ(r.feed.tracked(), 2u);
}

// Losses that follow one another are merged into one event, which an acknowledgement between them
// ends. Packets 0 to 5 are drained one by one, so packet pn has the send time t0 + pn * 10 ms.
TEST(CongestionFeed, ConsecutiveLossesMakeOneCongestionEvent) {
  FeedRig r;
  for (std::uint64_t pn = 0; pn < 6; ++pn) {
    r.feed.on_record(sent_record("1RTT", pn, 1000, kDatagram));
    r.drain(std::chrono::milliseconds(pn * 10));
  }
  // A 1400-byte PING and PADDING packet on a 1200-byte path is an MTU probe.
  r.feed.on_record(sent_record("1RTT", 6, 1400, kPingPadding));
  r.feed.on_record(sent_record("1RTT", 7, 1200, kPingPadding));  // path-sized: an ordinary packet
  r.drain(60ms);
  std::size_t from = r.calls->size();
  // The order of these records is what is tested: 1, 2 and the probe 6 form one run, the
  // acknowledgement of 3 closes it, and 4 starts a second.
  r.feed.on_record(lost_record("1RTT", 1));
  r.feed.on_record(lost_record("1RTT", 2));
  r.feed.on_record(lost_record("1RTT", 6));
  r.feed.on_record(received_record("1RTT", 5, ack_frame("[[3]]")));
  r.feed.on_record(lost_record("1RTT", 4));
  r.feed.on_record(lost_record("1RTT", 4));  // twice: counted once
  r.feed.on_record(lost_record("1RTT", 9));  // never tracked
  r.drain(100ms);
  // The window, the event for 1 and 2, packet 3 with its batch end, then the event for 4.
  EXPECT_EQ(r.hooks_since(from), "wcabc");
  const auto& first = (*r.calls)[from + 1];
  // Packets 1 and 2 at 1000 bytes each; the 1400 bytes of packet 6 are not added.
  EXPECT_EQ(first.a, 2000u);           // the probe is not congestion
  EXPECT_EQ(first.sent, r.t0 + 20ms);  // the latest send time of the run
  // Packets 1 and 2 were sent only 10 ms apart, far below three probe time-outs of 50 ms.
  EXPECT_FALSE(first.flag);
  EXPECT_EQ(r.calls->back().a, 1000u);
  // A probe lost alone makes no event; a lost ordinary PING packet does.
  from = r.calls->size();
  // It has the same frames as the probe, but at 1200 bytes it is no larger than the path, so its
  // loss is reported.
  r.feed.on_record(lost_record("1RTT", 7));
  r.drain(110ms);
  EXPECT_EQ(r.hooks_since(from), "wc");
  // Of the eight packets, 1, 2, 4, 6 and 7 were lost and 3 was acknowledged.
  EXPECT_EQ(r.feed.tracked(), 2u);  // 0 and 5 are still in flight
  // Every packet declared lost once counts, the probe too; the repeat and the unknown do not.
  EXPECT_EQ(r.feed.lost_packets(), 5u);

  // Losses spread over more than three probe time-outs are persistent congestion.
  FeedRig p;
  // A fresh rig with two packets sent 200 ms apart. Both are lost in one run, and 200 ms is more
  // than 3 * 50 ms, so the event is flagged as persistent.
  p.feed.on_record(sent_record("1RTT", 0, 1000, kDatagram));
  p.drain(0ms);
  p.feed.on_record(sent_record("1RTT", 1, 1000, kDatagram));
  p.drain(200ms);
  p.feed.on_record(lost_record("1RTT", 0));
  p.feed.on_record(lost_record("1RTT", 1));
  p.drain(400ms);
  EXPECT_TRUE(p.calls->back().flag);
}

// Before the first round-trip sample the controller gets the library's initial estimate, and a new
// path size reaches it ahead of the acknowledgements of the same drain.
TEST(CongestionFeed, RttBeforeTheFirstSampleAndPathSizeChanges) {
  FeedRig r;
  r.feed.on_record(
      sent_record("initial", 0, 1200, "{\"frame_type\":\"crypto\"},{\"frame_type\":\"padding\"}"));
  r.drain(0ms);
  LibraryStats st = stats();
  // The other RTT fields of st still hold values; with this flag off they must not be used.
  st.has_rtt_sample = false;
  st.max_udp_payload = 1452;
  r.feed.on_record(received_record("initial", 0, ack_frame("[[0]]")));
  r.drain(30ms, st);
  // The first two calls are the window and the sent packet of the first drain. The size went from
  // 1200 to 1452, which puts an 'm' between the window and the acknowledgement.
  EXPECT_EQ(r.hooks_since(2), "wmab");
  EXPECT_EQ((*r.calls)[3].a, 1452u);
  const auto& rtt = (*r.calls)[4].rtt;
  // No smoothed value is made up; latest and min both fall back to the initial 100 ms.
  EXPECT_FALSE(rtt.smoothed);
  EXPECT_EQ(rtt.latest, 100ms);
  EXPECT_EQ(rtt.min, 100ms);
  // No records: no calls at all, not even the window.
  const auto n = r.calls->size();
  r.drain(40ms, st);
  EXPECT_EQ(r.calls->size(), n);
}

// ---- on real connections ----

std::vector<std::uint8_t> payload(std::size_t n) {
  return std::vector<std::uint8_t>(n, 0x5A);
}

// Tests the condition at once and then about every 5 ms until it holds or the limit has passed.
// The condition runs anew in each round, so callers can let it do work, such as sending another
// datagram.
template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit = 10'000ms) {
  const auto deadline = in(limit);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Options with the default limiter factory rebuilt around a trace sink. The inner factory and the
// unlimited_after value are carried over, so the tests watch the limiter as it is configured by
// default.
quic::EndpointOptions traced_options(std::shared_ptr<scav_trace::TraceWriter> sink) {
  quic::EndpointOptions o;
  auto base = make_transport_config();
  const auto* limiter =
      dynamic_cast<const scavenger::LimiterFactory*>(base.congestion_controller.get());
  o.settings.congestion_controller = std::make_shared<const scavenger::LimiterFactory>(
      limiter->inner(), limiter->unlimited_after(), [sink] { return sink; });
  return o;
}

// Sends 50 datagrams of 800 bytes from the host and checks the limiter's snapshot, its send
// buckets and the trace against them.
TEST(ConnectionLimiterLoopback, SeesSentAcknowledgedBytesAndRoundTrips) {
  const auto t0 = CcClock::now();
  auto sink = std::make_shared<scav_trace::TraceWriter>(scavenger::mono_ns(t0));
  LoopbackPair p(false, traced_options(sink), traced_options(sink));
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  auto state = scavenger::limiter_state_of(server.congestion_controller());
  ASSERT_TRUE(state);
  EXPECT_NE(state,
            scavenger::limiter_state_of(client.congestion_controller()));  // each side its own
  // Each datagram is received before the next is sent, which spreads them over at least 50
  // packets.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(server.send_datagram(payload(800)));
    ASSERT_TRUE(client.recv_datagram(in(2000ms)));
  }
  scavenger::LimiterSnapshot s;
  // The last acknowledgements may still be on their way when the loop ends, so the snapshot is
  // polled until all 40,000 payload bytes are acknowledged.
  EXPECT_TRUE(wait_for([&] {
    s = limiter_snapshot(*state, scavenger::mono_ns(CcClock::now()));
    return s.acked >= 50u * 800 && s.delay_samples >= 2;
  })) << s.acked
      << " acknowledged, " << s.delay_samples << " samples";
  EXPECT_GE(s.sent, 50u * 800);
  EXPECT_GE(s.packets, 50u);
  EXPECT_LE(s.acked, s.sent);
  EXPECT_GE(s.batch_word, 4u);
  ASSERT_TRUE(s.rtt_floor);
  EXPECT_GT(*s.rtt_floor, 0u);
  EXPECT_LT(*s.rtt_floor, 1'000'000'000u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_GT(s.window_hint, 0u);
  // The send buckets hold what was sent, while none of them has been reused yet.
  std::uint64_t in_buckets = 0;
  // The buckets run on the state's own clock, so the time has to be converted before a bucket
  // number is derived from it.
  const std::uint64_t clock = state->bucket_clock(scavenger::mono_ns(CcClock::now()));
  // A bucket covers 20,000,000 ns. At a clock of 130 ms, for example, the sum takes buckets 0 to
  // 6; the second bound keeps it from counting a reused bucket twice.
  for (std::uint64_t n = 0; n <= clock / 20'000'000 && n < scavenger::LimiterState::kBuckets20ms;
       ++n)
    in_buckets += state->bucket_20ms(n).sent;
  // 2.4 s is 120 buckets of 20 ms. A run on a slow machine that takes longer skips the check, as
  // early buckets may have been reused.
  if (clock < 2'400'000'000) {
    // Not an equality: packets sent after the snapshot was taken are in the buckets as well.
    EXPECT_GE(in_buckets, s.sent);
  }
  const auto lines = take_trace(*sink);
  EXPECT_EQ(count_kind(lines, 'S'), 2u);  // the host's and the viewer's limiter
  EXPECT_GE(count_kind(lines, 'D'), 1u);
  EXPECT_GE(count_kind(lines, 'A'), 1u);
}

// Forwards between the viewer and the host and drops every seventh short-header packet of
// the host's.
struct DroppingRelay {
  // outer faces the viewer and inner the host, so the socket a packet arrives on tells its
  // direction.
  int outer = -1, inner = -1;
  sockaddr_storage host;
  // Atomic because the relay's thread and the test's thread both use them.
  std::atomic<bool> stop{false};
  std::atomic<int> dropped{0};
  std::thread thread;
  // Port 0 lets the system choose a free port. The socket must not block, because the relay reads
  // each one until nothing is left.
  static int bound() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto a = quic::make_address("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    return fd;
  }
  explicit DroppingRelay(const sockaddr_storage& to) : outer(bound()), inner(bound()), host(to) {
    // Started in the constructor's body, when the sockets and the host's address are set.
    thread = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      sockaddr_storage viewer{};
      bool have_viewer = false;
      int from_host = 0;
      while (!stop) {
        // The 5 ms limit also bounds how long the thread takes to notice stop when no packets
        // arrive.
        pollfd fds[2] = {{outer, POLLIN, 0}, {inner, POLLIN, 0}};
        ::poll(fds, 2, 5);
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        // recvfrom overwrites len with the size of the sender's address, so it is set back before
        // each further call.
        for (ssize_t n; (n = ::recvfrom(outer, buf.data(), buf.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &len)) > 0;
             len = sizeof(from)) {
          // The viewer's address is learnt from its packets and is where the host's replies go.
          viewer = from;
          have_viewer = true;
          ::sendto(inner, buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&host), sizeof(sockaddr_in));
        }
        for (ssize_t n; (n = ::recv(inner, buf.data(), buf.size(), 0)) > 0;) {
          // The top bit of the first byte marks a QUIC long header. Such packets pass uncounted,
          // so the handshake is not disturbed; of the short-header ones numbers 7, 14, 21 and so
          // on are dropped.
          if (!(buf[0] & 0x80) && ++from_host % 7 == 0) {
            ++dropped;
            continue;
          }
          // Without a packet from the viewer there is no address to forward to.
          if (have_viewer)
            ::sendto(outer, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&viewer), sizeof(sockaddr_in));
        }
      }
    });
  }
  ~DroppingRelay() {
    // The thread uses both sockets, so it has to be stopped and joined before they are closed.
    stop = true;
    thread.join();
    ::close(outer);
    ::close(inner);
  }
  // Asks the system for the port it chose; this is the address a viewer connects to in place of
  // the host's.
  sockaddr_storage address() const {
    sockaddr_storage a{};
    socklen_t l = sizeof(a);
    ::getsockname(outer, reinterpret_cast<sockaddr*>(&a), &l);
    return a;
  }
};

// The viewer connects through the relay, so the host loses every seventh short-header packet it
// sends and its limiter must report that as congestion.
TEST(ConnectionLimiterLoopback, LossesThroughADroppingRelayAreCongestionEvents) {
  auto sink = std::make_shared<scav_trace::TraceWriter>(scavenger::mono_ns(CcClock::now()));
  LoopbackPair p(false, traced_options(sink));
  // Declared after the pair, so the relay is stopped before the endpoints are destroyed.
  DroppingRelay relay(p.host->local_address());
  auto client = p.viewer->connect(relay.address(), in(5000ms));
  ASSERT_TRUE(client) << client.error().message();
  auto server = p.host->accept(in(5000ms));
  ASSERT_TRUE(server);
  auto state = scavenger::limiter_state_of(server->congestion_controller());
  ASSERT_TRUE(state);
  scavenger::LimiterSnapshot s;
  // Each round sends one more datagram, so drops go on until the library declares one lost. A
  // refused send is ignored, as the next round tries again.
  EXPECT_TRUE(wait_for([&] {
    (void)server->send_datagram(payload(1000));
    s = limiter_snapshot(*state, scavenger::mono_ns(CcClock::now()));
    return s.congestion_events > 0 && s.lost >= 1000;
  })) << relay.dropped.load()
      << " dropped";
  EXPECT_GT(relay.dropped.load(), 0);
  EXPECT_LE(s.lost, s.sent);
  EXPECT_GE(count_kind(take_trace(*sink), 'L'), 1u);
  // The connection's own count of what the library declared lost.
  EXPECT_GT(server->lost_packets(), 0u);
}

// The feed finds its packets by searching the library's qlog text (congestion_feed.cpp).
// Pinned here as the installed library writes it, with every number as N: a package
// update that writes these records otherwise fails here instead of silently starving the
// connection limiter. The records are the host's, behind a relay that loses packets.
std::string record_shape(std::string_view r) {
  std::string out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    // A digit starts a number only after a colon, a bracket or a comma. "time":12 becomes "time":N
    // and [[3,15]] becomes [[N,N]], while the 1 of "1RTT" follows a quote and stays.
    const bool number_start = std::isdigit(static_cast<unsigned char>(r[i])) && i > 0 &&
                              (r[i - 1] == ':' || r[i - 1] == '[' || r[i - 1] == ',');
    if (!number_start) {
      out += r[i];
      continue;
    }
    out += 'N';
    while (i + 1 < r.size() && std::isdigit(static_cast<unsigned char>(r[i + 1]))) ++i;
  }
  return out;
}

TEST(QlogText, TheInstalledLibraryWritesTheRecordsTheFeedReads) {
  // The mutex and the records are declared before the pair because the qlog callback refers to
  // them for as long as the host endpoint lives.
  std::mutex mu;
  std::vector<std::string> records;
  quic::EndpointOptions host_opts;
  host_opts.qlog = [&](std::string_view r) {
    std::lock_guard lk(mu);
    records.emplace_back(r);
  };
  LoopbackPair p(false, host_opts);
  DroppingRelay relay(p.host->local_address());
  auto client = p.viewer->connect(relay.address(), in(5000ms));
  ASSERT_TRUE(client) << client.error().message();
  auto server = p.host->accept(in(5000ms));
  ASSERT_TRUE(server);
  // Takes the lock itself, so it must not be called while the test holds mu.
  auto lost = [&] {
    std::lock_guard lk(mu);
    return std::count_if(records.begin(), records.end(), [](const std::string& r) {
      return r.find("recovery:packet_lost") != std::string::npos;
    });
  };
  EXPECT_TRUE(wait_for([&] {
    (void)server->send_datagram(payload(300));
    return lost() >= 3;
  })) << relay.dropped.load()
      << " dropped";
  std::this_thread::sleep_for(100ms);  // the acknowledgements of the last ones
  // Held for the rest of the test, so that the records stay still while they are read. It is
  // released before the endpoints are destroyed, so a callback waiting for it can finish.
  std::lock_guard lk(mu);

  // Thousands of records shrink to a few distinct shapes, and each pinned one has to be among them
  // to the last character.
  std::set<std::string> shapes;
  for (const auto& r : records) shapes.insert(record_shape(r));
  const char* const pinned[] = {
      // the server's first flight: an ACK of the client's Initial and its own CRYPTO data
      "\x1e{\"time\":N,\"name\":\"transport:packet_sent\",\"data\":{\"frames\":[{\"frame_type\":"
      "\"ack\",\"ack_delay\":N,\"acked_ranges\":[[N]]},{\"frame_type\":\"crypto\",\"offset\":N,"
      "\"length\":N}],\"header\":{\"packet_type\":\"initial\",\"packet_number\":N},\"raw\":{"
      "\"length\":N}}}\n",
      // a datagram sent
      "\x1e{\"time\":N,\"name\":\"transport:packet_sent\",\"data\":{\"frames\":[{\"frame_type\":"
      "\"datagram\",\"length\":N}],\"header\":{\"packet_type\":\"1RTT\",\"packet_number\":N},"
      "\"raw\":{\"length\":N}}}\n",
      // a received ACK of a run of packets
      "\x1e{\"time\":N,\"name\":\"transport:packet_received\",\"data\":{\"frames\":[{"
      "\"frame_type\":\"ack\",\"ack_delay\":N,\"acked_ranges\":[[N,N]]}],\"header\":{"
      "\"packet_type\":\"1RTT\",\"packet_number\":N},\"raw\":{\"length\":N}}}\n",
      // a packet declared lost
      "\x1e{\"time\":N,\"name\":\"recovery:packet_lost\",\"data\":{\"header\":{\"packet_type\":"
      "\"1RTT\",\"packet_number\":N}}}\n",
  };
  for (const char* shape : pinned)
    EXPECT_TRUE(shapes.contains(shape)) << "no record of the form\n" << shape;

  // Every record of the three kinds carries what the feed searches for, and the feed turns
  // the captured text into sent, acknowledged and lost packets.
  FeedRig rig;
  for (const auto& r : records) {
    const bool sent = r.find("\"name\":\"transport:packet_sent\"") != std::string::npos;
    const bool received = r.find("\"name\":\"transport:packet_received\"") != std::string::npos;
    const bool gone = r.find("\"name\":\"recovery:packet_lost\"") != std::string::npos;
    // The other qlog records are of no use to the feed.
    if (!sent && !received && !gone) continue;
    EXPECT_NE(r.find("\"header\":{\"packet_type\":\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"packet_number\":"), std::string::npos) << r;
    // Only sent records need a length; acknowledged and lost packets are looked up by number.
    if (sent) {
      EXPECT_NE(r.find("\"raw\":{\"length\":"), std::string::npos) << r;
    }
    rig.feed.on_record(r);
  }
  // One drain gives all the calls the same time, which does not matter here: only the number of
  // calls of each kind is checked.
  rig.drain(1000ms);
  const auto hooks = rig.hooks_since(0);
  EXPECT_GT(std::count(hooks.begin(), hooks.end(), 's'), 10) << hooks;
  EXPECT_GT(std::count(hooks.begin(), hooks.end(), 'a'), 10) << hooks;
  EXPECT_GE(std::count(hooks.begin(), hooks.end(), 'c'), 1) << hooks;
}

// The host runs without a limit and the viewer without a controller; datagrams must pass in both
// setups.
TEST(ConnectionLimiterLoopback, UnlimitedOrNoControllerIsNotWatched) {
  quic::EndpointOptions legs;
  legs.settings.congestion_controller = std::make_shared<const UnlimitedControllerFactory>();
  quic::EndpointOptions none;
  none.settings.congestion_controller = nullptr;
  LoopbackPair p(false, legs, none);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  // The cast succeeds only if the controller is the unlimited one itself, with no limiter wrapped
  // around it.
  const auto* unlimited = dynamic_cast<const UnlimitedController*>(server.congestion_controller());
  ASSERT_TRUE(unlimited);
  EXPECT_FALSE(client.congestion_controller());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(server.send_datagram(payload(800)));
    ASSERT_TRUE(client.recv_datagram(in(2000ms)));
  }
  // The traffic has not moved the window: it is still 2 to the power of 40 bytes.
  EXPECT_EQ(unlimited->current_window(), 1ull << 40);
}

}  // namespace
}  // namespace zv::transport::testing

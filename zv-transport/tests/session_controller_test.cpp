// Session controller factory, the traced limiter registration and the transport settings.

#include <gtest/gtest.h>

#include "zv/transport/scav_trace/trace_writer.hpp"
#include "zv/transport/session_controller.hpp"
#include "zv/transport/transport_settings.hpp"

namespace zv::transport {
namespace {

TEST(TransportSettings, SessionValues) {
  const auto t = make_transport_config();
  // The idle timeout is three keep-alive intervals, so a single lost keep-alive does not end a
  // quiet connection.
  EXPECT_EQ(t.max_idle_timeout, std::chrono::milliseconds(45'000));
  EXPECT_EQ(t.keep_alive_interval, std::chrono::seconds(15));
  EXPECT_EQ(t.initial_rtt, std::chrono::milliseconds(100));
  EXPECT_EQ(t.max_concurrent_bidi_streams, 4u);
  EXPECT_EQ(t.max_concurrent_uni_streams, 4u);
  EXPECT_EQ(t.stream_receive_window, 8'388'608u);
  // 64 MiB for the connection is eight full stream windows of 8 MiB.
  EXPECT_EQ(t.receive_window, 67'108'864u);
  EXPECT_EQ(t.send_window, 67'108'864u);
  EXPECT_EQ(t.datagram_receive_buffer, 2'097'152u);
  // 32 KiB holds only about 27 datagrams of 1200 bytes, so little can wait there.
  EXPECT_EQ(t.datagram_send_buffer, 32'768u);
  EXPECT_EQ(t.initial_mtu, 1200);
  EXPECT_EQ(t.min_mtu, 1200);
  EXPECT_TRUE(t.mtu_discovery.enabled);
  // Connections start at the 1200-byte minimum, and discovery may raise the size up to this bound.
  EXPECT_EQ(t.mtu_discovery.upper_bound, 1452);
  ASSERT_TRUE(t.congestion_controller);
  // 240,000 bytes are 200 packets of 1200 bytes.
  EXPECT_EQ(t.congestion_controller->bbr_config()->initial_window, 240'000u);
  EXPECT_EQ(t.congestion_controller->duration(), std::chrono::seconds(1));
  // One shared value for every call.
  EXPECT_EQ(make_transport_config().congestion_controller, t.congestion_controller);
}

TEST(SessionControllerFactory, EachConnectionGetsItsOwnControllerAndLimiter) {
  const SessionControllerFactory factory(std::make_shared<const BbrConfig>());
  const auto now = std::chrono::steady_clock::now();
  auto a = factory.build(now, 1200);
  auto b = factory.build(now, 1452);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->bbr(), b->bbr());  // the configuration is shared, the controllers are not
  EXPECT_EQ(a->mtu(), 1200);
  EXPECT_EQ(b->mtu(), 1452);
  EXPECT_EQ(a->duration(), std::chrono::seconds(1));
  EXPECT_EQ(a->created(), now);
  a->on_packets_sent(3, 3600, now);
  // Only the first controller was told of the three packets, so a count in the second would mean
  // shared state.
  EXPECT_EQ(a->snapshot().packets_sent, 3u);
  EXPECT_EQ(b->snapshot().packets_sent, 0u);
}

TEST(TracedLimiter, InstancesAreNumberedFromOneWithAStartRecord) {
  const auto t0 = std::chrono::steady_clock::now();
  // The trace start is taken from the same steady-clock reading as the limiter times, which puts
  // the two limiters 5 ms and 6 ms after it.
  const auto start_ns = static_cast<scav_trace::MonoNs>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
  auto sink = std::make_shared<scav_trace::TraceWriter>(start_ns);
  auto first = new_traced_limiter_state(t0 + std::chrono::milliseconds(5), sink);
  auto second = new_traced_limiter_state(t0 + std::chrono::milliseconds(6), sink);
  EXPECT_EQ(first.instance, 1u);
  EXPECT_EQ(second.instance, 2u);
  // One start record for each of the two limiters, still queued in the writer.
  EXPECT_EQ(sink->queued(), 2u);
  // Without a sink there is no trace to number in, so the instance stays 0, a value no traced
  // limiter here gets.
  auto off = new_traced_limiter_state(t0, nullptr);
  EXPECT_EQ(off.instance, 0u);
  EXPECT_FALSE(off.sink);
}

}  // namespace
}  // namespace zv::transport

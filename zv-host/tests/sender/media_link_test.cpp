// The media link over a session connection whose datagram side is a test double: each send
// goes out on its own channel, the payload limit follows the peer's datagram size, the epoch
// clock wraps, and the stream byte totals add both directions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "service/video/media_link.hpp"

namespace zv::host::service {
namespace {

namespace t = transport;

class FakeDatagrams final : public t::DatagramLink {
 public:
  std::optional<std::size_t> max = 1200;
  std::vector<std::vector<std::uint8_t>> sent;

  std::optional<std::size_t> max_datagram_size() const override { return max; }
  std::size_t datagram_send_space() const override { return 1 << 20; }
  t::quic::Result<void> send_datagram(std::span<const std::uint8_t> p, std::uint64_t) override {
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
  t::quic::Result<t::quic::Bytes> recv_datagram(t::quic::Clock::time_point deadline) override {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return closed_; });
    if (closed_)
      return std::unexpected(t::quic::Error{t::quic::ErrorKind::PeerClosed, 0, "closed"});
    return std::unexpected(t::quic::Error{t::quic::ErrorKind::TimedOut, 0, {}});
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(MediaLink, EachKindGoesOutOnItsChannel) {
  auto fake = std::make_shared<FakeDatagrams>();
  auto counters = std::make_shared<t::TransportCounters>();
  auto conn = t::new_transport_connection(t::quic::Connection{}, fake, false, counters);
  auto link = SessionMediaLink::open(conn, 0);
  ASSERT_TRUE(link) << link.error().message();
  auto& l = **link;
  EXPECT_TRUE(l.send_video(SharedBytes(std::vector<std::uint8_t>(100, 0x15)), 0));
  EXPECT_TRUE(l.send_cursor_position(SharedBytes(std::vector<std::uint8_t>(12, 0x13))));
  EXPECT_TRUE(l.send_audio(SharedBytes(std::vector<std::uint8_t>(40, 0x14))));
  ASSERT_EQ(fake->sent.size(), 3u);
  EXPECT_EQ(t::read(counters->channel(t::Channel::Video).bytes_sent), 100u);
  EXPECT_EQ(t::read(counters->channel(t::Channel::CursorPosition).bytes_sent), 12u);
  EXPECT_EQ(t::read(counters->channel(t::Channel::Audio).bytes_sent), 40u);

  // A datagram above the peer's maximum is refused before it reaches the connection.
  auto big = l.send_video(SharedBytes(std::vector<std::uint8_t>(1201, 0)), 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), t::TransportError::Kind::DatagramTooLarge);
  EXPECT_EQ(fake->sent.size(), 3u);

  struct Row {
    std::optional<std::size_t> max;
    std::optional<std::size_t> payload;
  };
  const Row rows[] = {{1200, 1176}, {24, 0}, {20, 0}, {std::nullopt, std::nullopt}};
  for (const auto& r : rows) {
    fake->max = r.max;
    EXPECT_EQ(l.max_payload(), r.payload);
  }

  counters->channel(t::Channel::Clipboard).bytes_sent = 10;
  counters->channel(t::Channel::Clipboard).bytes_recv = 5;
  EXPECT_EQ(l.bytes_totals(), (std::pair<std::uint64_t, std::uint64_t>{15, 15}));
  counters->channel(t::Channel::Files).bytes_recv = 100;
  EXPECT_EQ(l.bytes_totals(), (std::pair<std::uint64_t, std::uint64_t>{115, 15}));
  counters->udp_send_errors = 3;
  counters->udp_send_last_error = 111;
  EXPECT_EQ(l.udp_send_errors(), (std::pair<std::uint64_t, std::uint32_t>{3, 111}));
  fake->close();
}

TEST(MediaLink, EpochMicrosecondsWrapAndNeverGoNegative) {
  constexpr std::uint64_t kEpoch = 5'000'000'000;
  EXPECT_EQ(epoch_us_at(kEpoch, kEpoch), 0u);
  EXPECT_EQ(epoch_us_at(kEpoch - 1, kEpoch), 0u);  // the clock reads before the epoch
  EXPECT_EQ(epoch_us_at(kEpoch + 1'500'000, kEpoch), 1500u);
  // 2^32 µs (about 71.6 minutes) after the epoch it starts again from small values.
  const std::uint64_t wrap_ns = (std::uint64_t{1} << 32) * 1000;
  EXPECT_EQ(epoch_us_at(kEpoch + wrap_ns - 1000, kEpoch), 0xFFFFFFFFu);
  EXPECT_EQ(epoch_us_at(kEpoch + wrap_ns + 7000, kEpoch), 7u);
}

}  // namespace
}  // namespace zv::host::service

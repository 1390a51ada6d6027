#include "service/video/media_link.hpp"

#include <limits>

#include "zv/base/clock.hpp"

namespace zv::host::service {

namespace t = transport;

std::expected<std::unique_ptr<SessionMediaLink>, t::TransportError> SessionMediaLink::open(
    t::TransportConnectionPtr connection, std::uint64_t epoch_ns) {
  return open(std::move(connection), std::make_shared<const std::atomic<std::uint64_t>>(epoch_ns));
}

std::expected<std::unique_ptr<SessionMediaLink>, t::TransportError> SessionMediaLink::open(
    t::TransportConnectionPtr connection,
    std::shared_ptr<const std::atomic<std::uint64_t>> epoch_ns) {
  auto video = t::open_datagram_channel(*connection, t::Channel::Video);
  if (!video) return std::unexpected(video.error());
  auto cursor = t::open_datagram_channel(*connection, t::Channel::CursorPosition);
  if (!cursor) return std::unexpected(cursor.error());
  auto audio = t::open_datagram_channel(*connection, t::Channel::Audio);
  if (!audio) return std::unexpected(audio.error());
  return std::make_unique<SessionMediaLink>(std::move(connection), std::move(*video),
                                            std::move(*cursor), std::move(*audio),
                                            std::move(epoch_ns));
}

SessionMediaLink::SessionMediaLink(t::TransportConnectionPtr connection, t::DatagramChannel video,
                                   t::DatagramChannel cursor, t::DatagramChannel audio,
                                   std::shared_ptr<const std::atomic<std::uint64_t>> epoch_ns)
    : connection_(std::move(connection)),
      video_(std::move(video)),
      cursor_(std::move(cursor)),
      audio_(std::move(audio)),
      epoch_ns_(std::move(epoch_ns)) {}

SendResult SessionMediaLink::send_video(SharedBytes datagram, std::uint64_t departure_id) {
  return t::send_channel_datagram(video_, datagram.span(), departure_id);
}
bool SessionMediaLink::reports_departures() const {
  return video_.link()->reports_departures();
}
void SessionMediaLink::take_departures(std::vector<VideoDeparture>& out) {
  departed_.clear();
  video_.link()->take_departures(departed_);
  if (departed_.empty()) return;
  const auto now = t::quic::Clock::now();
  for (const auto& d : departed_) {
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - d.at).count();
    out.push_back({d.id, d.size, age > 0 ? static_cast<std::uint64_t>(age) : 0, d.sent});
  }
}
SendResult SessionMediaLink::send_cursor_position(SharedBytes datagram) {
  return t::send_channel_datagram(cursor_, datagram.span());
}
SendResult SessionMediaLink::send_audio(SharedBytes datagram) {
  return t::send_channel_datagram(audio_, datagram.span());
}

std::optional<std::size_t> SessionMediaLink::max_payload() const {
  const auto max = video_.link()->max_datagram_size();
  if (!max) return std::nullopt;
  return payload_for_datagram(*max);
}

std::uint32_t SessionMediaLink::epoch_us() const {
  return epoch_us_at(zv::mono_now_ns(), epoch_ns_->load(std::memory_order_relaxed));
}

std::pair<std::uint64_t, std::uint32_t> SessionMediaLink::udp_send_errors() const {
  const auto& c = *video_.counters();
  return {c.udp_send_errors.load(std::memory_order_relaxed),
          static_cast<std::uint32_t>(c.udp_send_last_error.load(std::memory_order_relaxed))};
}

std::optional<std::uint16_t> SessionMediaLink::current_mtu() const {
  if (!connection_->quic) return std::nullopt;
  const std::size_t m = connection_->quic.path_stats().max_udp_payload;
  return static_cast<std::uint16_t>(std::min<std::size_t>(m, 0xFFFF));
}

std::optional<LinkStats> SessionMediaLink::stats() const {
  if (!connection_->quic) return std::nullopt;
  const auto p = connection_->quic.path_stats();
  LinkStats s;
  s.quic_cwnd = p.cwnd;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(p.smoothed_rtt).count();
  s.quic_rtt_us = us < 0 ? 0 : static_cast<std::uint64_t>(us);
  const auto& c = *video_.counters();
  for (const auto ch : {t::Channel::CursorPosition, t::Channel::Audio, t::Channel::Video,
                        t::Channel::TileRefine, t::Channel::Repair})
    s.quic_datagram_frames += c.channel(ch).packets_sent.load(std::memory_order_relaxed);
  return s;
}

std::chrono::nanoseconds connection_rtt(const transport::TransportConnection& connection) {
  if (!connection.quic) return {};
  const auto p = connection.quic.path_stats();
  const auto r = p.smoothed_rtt.count() > 0 ? p.smoothed_rtt : p.latest_rtt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(r);
}

std::chrono::nanoseconds SessionMediaLink::rtt() const {
  return connection_rtt(*connection_);
}

std::pair<std::uint64_t, std::uint64_t> SessionMediaLink::bytes_totals() const {
  const auto& c = *video_.counters();
  auto both = [&](t::Channel ch) {
    const auto& k = c.channel(ch);
    return k.bytes_sent.load(std::memory_order_relaxed) +
           k.bytes_recv.load(std::memory_order_relaxed);
  };
  const std::uint64_t clip = both(t::Channel::Clipboard);
  return {clip + both(t::Channel::Files), clip};
}

std::shared_ptr<t::scavenger::LimiterState> SessionMediaLink::rtt_signal() const {
  if (!connection_->quic) return nullptr;
  return t::scavenger::limiter_state_of(connection_->quic.congestion_controller());
}

}  // namespace zv::host::service

#include "zv/transport/channel/datagram_channel.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <mutex>

#include "channel/stream_hub.hpp"
#include "zv/app/log.hpp"
#include "zv/transport/media/datagram.hpp"
#include "zv/transport/rx_drop.hpp"

namespace zv::transport {
namespace {

constexpr const char* kLog = "zv_transport::channel";
constexpr std::uint8_t kDatagramVersion = 1;
// Slot order of the router: the datagram channels by number.
constexpr auto kSlots = [] {
  std::array<Channel, std::popcount(kDatagramChannels)> slots{};
  std::size_t i = 0;
  for (const auto& row : kChannelTable)
    if (row.carriage == Carriage::Datagram) slots[i++] = row.channel;
  return slots;
}();

int slot_of(Channel c) {
  for (std::size_t i = 0; i < kSlots.size(); ++i)
    if (kSlots[i] == c) return static_cast<int>(i);
  return -1;
}

class QuicDatagramLink final : public DatagramLink {
 public:
  explicit QuicDatagramLink(quic::Connection c) : conn_(std::move(c)) {}
  std::optional<std::size_t> max_datagram_size() const override {
    const std::size_t m = conn_.max_datagram_size();
    if (m == 0) return std::nullopt;
    return m;
  }
  std::size_t datagram_send_space() const override { return conn_.datagram_send_space(); }
  quic::Result<void> send_datagram(std::span<const std::uint8_t> p, std::uint64_t id) override {
    return conn_.send_datagram(p, id);
  }
  bool reports_departures() const override { return static_cast<bool>(conn_); }
  void take_departures(std::vector<quic::DatagramDeparture>& out) override {
    if (conn_) conn_.take_datagram_departures(out);
  }
  void start_receiving(quic::DatagramEvents events) override {
    if (conn_) conn_.set_datagram_handler(std::move(events));
  }
  void stop_receiving() override {
    if (conn_) conn_.set_datagram_handler({});
  }
  quic::Result<quic::Bytes> recv_datagram(quic::Clock::time_point deadline) override {
    return conn_.recv_datagram(deadline);
  }

 private:
  quic::Connection conn_;
};

void count_refusal(TransportCounters& c, const media::DatagramError& e) {
  using K = media::DatagramError::Kind;
  switch (e.kind) {
    case K::WrongVersion:
      bump(c.wrong_ver_datagram);
      break;
    case K::BadChannel:
      bump(c.unknown_datagram_ch);
      break;
    case K::Unnegotiated:
      bump(c.unnegotiated_ch);
      break;
    case K::TooShort:
    case K::TooShortForChannel:
    case K::TruncatedFecExtension:
    case K::MalformedNack:
      bump(c.malformed_datagram);
      break;
  }
}

// The demultiplexer: every received datagram is checked and put into its channel's queue.
// Its calls come one at a time from the link.
struct Demux {
  std::array<std::shared_ptr<DatagramQueue>, kSlots.size()> queues;
  std::shared_ptr<TransportCounters> counters;
  std::uint16_t accepted = kDatagramChannels;
  bool is_client = false;
  std::optional<RxDropState> rx_drop;  // armed only on connections the local side opened
  bool done = false;

  void datagram(quic::Bytes d) {
    const proto::MonoNs at = proto::mono_now();
    auto view = media::classify_datagram(d, kDatagramVersion, accepted);
    if (!view) {
      count_refusal(*counters, view.error());
      ZV_TRACE(kLog, "датаграмма отброшена",
               app::log::text("reject", media::to_string(view.error())));
      return;
    }
    Channel ch;
    if (std::holds_alternative<media::NackView>(*view)) {
      if (is_client) {
        bump(counters->unknown_datagram_ch);
        return;
      }
      ch = Channel::Repair;
    } else if (auto* p = std::get_if<media::PlainView>(&*view)) {
      ch = p->channel;
    } else {
      ch = std::get<media::MediaView>(*view).channel;
    }
    const int slot = slot_of(ch);
    if (slot < 0) {  // the check only lets datagram channels through
      bump(counters->unknown_datagram_ch);
      return;
    }
    if (rx_drop && rx_drop_should_drop(*rx_drop, ch, d, RxDropState::Clock::now())) return;
    auto& cc = counters->channel(ch);
    bump(cc.packets_recv);
    bump(cc.bytes_recv, d.size());
    const auto r = queues[slot]->try_send(DatagramEntry{std::move(d), at});
    if (!r || r.evicted) bump(cc.recv_dropped);  // the oldest made room, or nobody reads
  }

  // The connection's end, once (from the link, or from the connection as it goes).
  void ended(std::string_view why) {
    if (done) return;
    done = true;
    ZV_DEBUG(kLog, "демультиплексор датаграмм остановлен", app::log::text("error", why));
    if (rx_drop) report_rx_drop(*rx_drop);
    for (auto& q : queues) q->close();
  }
};

// A queue nobody reads any more: closed, and what waits in it is let go.
void abandon(DatagramQueue& q) {
  q.close();
  while (q.try_recv()) {
  }
}

}  // namespace

struct DatagramRouter {
  std::mutex mu;
  std::shared_ptr<Demux> demux;
  std::array<std::shared_ptr<DatagramQueue>, kSlots.size()> slots;
  std::uint16_t accepted = kDatagramChannels;
  bool demux_started = false;
};

std::size_t datagram_queue_bound(Channel c) {
  const auto row = channel_info(c);
  return row ? row->receive_bound : 0;
}

std::shared_ptr<DatagramLink> quic_datagram_link(quic::Connection conn) {
  return std::make_shared<QuicDatagramLink>(std::move(conn));
}

TransportConnection::TransportConnection(quic::Connection q, std::shared_ptr<DatagramLink> l,
                                         bool client, std::shared_ptr<TransportCounters> c)
    : created_at(proto::mono_now()),
      quic(std::move(q)),
      link(std::move(l)),
      counters(std::move(c)),
      is_client(client),
      router_(std::make_unique<DatagramRouter>()),
      hub_(make_stream_hub(quic, counters)) {}

TransportConnection::~TransportConnection() {
  // Nobody holds the connection any more: it ends, and its channels' work with it.
  if (quic) quic.close(0);
  if (link) link->stop_receiving();
  if (router_->demux) router_->demux->ended("соединение завершено");
  hub_->shutdown();
  for (auto& q : router_->slots)
    if (q) abandon(*q);
}

TransportConnectionPtr new_transport_connection(quic::Connection conn, bool is_client,
                                                std::shared_ptr<TransportCounters> counters) {
  auto link = quic_datagram_link(conn);
  return new_transport_connection(std::move(conn), std::move(link), is_client, std::move(counters));
}

TransportConnectionPtr new_transport_connection(quic::Connection conn,
                                                std::shared_ptr<DatagramLink> link, bool is_client,
                                                std::shared_ptr<TransportCounters> counters) {
  if (!counters) counters = std::make_shared<TransportCounters>();
  return std::make_shared<TransportConnection>(std::move(conn), std::move(link), is_client,
                                               std::move(counters));
}

DatagramChannel::DatagramChannel(std::shared_ptr<DatagramLink> link,
                                 std::shared_ptr<TransportCounters> counters,
                                 std::shared_ptr<DatagramQueue> queue, Channel channel,
                                 std::shared_ptr<TransportConnection> connection)
    : link_(std::move(link)),
      counters_(std::move(counters)),
      queue_(std::move(queue)),
      channel_(channel),
      connection_(std::move(connection)) {}

DatagramChannel& DatagramChannel::operator=(DatagramChannel&& o) noexcept {
  if (this != &o) {
    if (queue_) abandon(*queue_);
    link_ = std::move(o.link_);
    counters_ = std::move(o.counters_);
    queue_ = std::move(o.queue_);
    channel_ = o.channel_;
    connection_ = std::move(o.connection_);
  }
  return *this;
}

DatagramChannel::~DatagramChannel() {
  if (queue_) abandon(*queue_);
}

std::expected<DatagramChannel, TransportError> open_datagram_channel(TransportConnection& conn,
                                                                     Channel channel) {
  const int slot = slot_of(channel);
  if (slot < 0) return std::unexpected(TransportError::wrong_msg_kind(channel, "datagram"));
  DatagramRouter& r = conn.router();
  std::lock_guard lk(r.mu);
  if (!r.demux_started) {
    r.demux_started = true;
    auto demux = r.demux = std::make_shared<Demux>();
    for (std::size_t i = 0; i < kSlots.size(); ++i) {
      r.slots[i] = std::make_shared<DatagramQueue>(datagram_queue_bound(kSlots[i]),
                                                   runtime::Overflow::drop_oldest);
      demux->queues[i] = r.slots[i];
    }
    demux->counters = conn.counters;
    demux->accepted = r.accepted;
    demux->is_client = conn.is_client;
    if (conn.is_client) demux->rx_drop = load_rx_drop_from_env();
    if (conn.link) {
      conn.link->start_receiving(
          {.datagram = [demux](quic::Bytes d) { demux->datagram(std::move(d)); },
           .ended =
               [demux](const quic::CloseInfo& info) {
                 demux->ended(quic::Error{info.kind, info.code, info.reason}.message());
               }});
    } else {
      demux->ended("нет соединения");  // no link: the channels are closed
    }
  }
  auto q = std::move(r.slots[slot]);
  if (!q) return std::unexpected(TransportError::channel_closed(channel));
  return DatagramChannel(conn.link, conn.counters, std::move(q), channel, conn.holder());
}

std::expected<std::optional<DatagramEntry>, TransportError> recv_channel_datagram(
    DatagramChannel& ch, quic::Clock::time_point deadline, std::stop_token stop) {
  if (!ch.queue()) return std::unexpected(TransportError::channel_closed(ch.channel()));
  auto r = ch.queue()->recv(deadline, std::move(stop));
  if (r) return std::optional(std::move(*r));
  if (r.status == runtime::RecvStatus::closed)
    return std::unexpected(TransportError::channel_closed(ch.channel()));
  return std::optional<DatagramEntry>{};
}

std::expected<DatagramEntry, TransportError> recv_channel_datagram(DatagramChannel& ch) {
  if (!ch.queue()) return std::unexpected(TransportError::channel_closed(ch.channel()));
  auto r = ch.queue()->recv();
  if (!r) return std::unexpected(TransportError::channel_closed(ch.channel()));
  return std::move(*r);
}

std::expected<void, TransportError> send_channel_datagram(const DatagramChannel& ch,
                                                          std::span<const std::uint8_t> payload,
                                                          std::uint64_t departure_id) {
  const std::uint64_t len = payload.size();
  if (auto max = ch.link()->max_datagram_size(); max && len > *max)
    return std::unexpected(TransportError::datagram_too_large(len, *max));
  const std::uint64_t space = ch.link()->datagram_send_space();
  const std::uint64_t need =
      len > UINT64_MAX - kDatagramSendReserve ? UINT64_MAX : len + kDatagramSendReserve;
  auto& cc = ch.counters()->channel(ch.channel());
  if (space < need) {
    bump(cc.send_blocked);
    return std::unexpected(TransportError::datagram_buffer_full(len, space));
  }
  auto sent = ch.link()->send_datagram(payload, departure_id);
  if (!sent)
    return std::unexpected(TransportError::wrap(TransportError::Kind::SendDatagram,
                                                quic::library_error(sent.error())));
  bump(cc.packets_sent);
  bump(cc.bytes_sent, len);
  return {};
}

std::string debug_string(const TransportCounters& c) {
  std::string s = fmt::format(
      "TransportCounters {{ malformed_datagram: {}, wrong_ver_datagram: {}, unknown_datagram_ch: "
      "{}, "
      "unnegotiated_ch: {}, stale_pkt: {}, abandoned_frames: {}, stream_unknown_channel: {}, "
      "socket_transient_errors: {}, socket_transient_send_errors: {}, udp_send_errors: {}, "
      "udp_send_last_error: {}, bulk_packets_issued: {}, bulk_bytes_issued: {}, "
      "socket_receive_errors: {}, "
      "per_channel: [",
      read(c.malformed_datagram), read(c.wrong_ver_datagram), read(c.unknown_datagram_ch),
      read(c.unnegotiated_ch), read(c.stale_pkt), read(c.abandoned_frames),
      read(c.stream_unknown_channel), read(c.socket_transient_errors),
      read(c.socket_transient_send_errors), read(c.udp_send_errors),
      c.udp_send_last_error.load(std::memory_order_relaxed), read(c.bulk_packets_issued),
      read(c.bulk_bytes_issued), read(c.socket_receive_errors));
  for (std::size_t i = 0; i < c.per_channel.size(); ++i) {
    const auto& p = c.per_channel[i];
    s += fmt::format(
        "{}ChannelCounters {{ packets_sent: {}, bytes_sent: {}, packets_recv: {}, bytes_recv: {}, "
        "replaced_pending: {}, recv_dropped: {}, send_blocked: {} }}",
        i ? ", " : "", read(p.packets_sent), read(p.bytes_sent), read(p.packets_recv),
        read(p.bytes_recv), read(p.replaced_pending), read(p.recv_dropped), read(p.send_blocked));
  }
  return s + "] }";
}

}  // namespace zv::transport

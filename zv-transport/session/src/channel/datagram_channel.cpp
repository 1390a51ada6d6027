#include "zv/transport/channel/datagram_channel.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "zv/app/log.hpp"
#include "zv/transport/media/datagram.hpp"
#include "zv/transport/rx_drop.hpp"

namespace zv::transport {
namespace {

constexpr const char* kLog = "zv_transport::channel";
constexpr std::uint8_t kDatagramVersion = 1;
// How often the demultiplexer looks at its connection's stop request while nothing arrives.
constexpr auto kDemuxPoll = std::chrono::milliseconds(100);
// Slot order of the router.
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
  quic::Result<void> send_datagram(std::span<const std::uint8_t> p) override {
    return conn_.send_datagram(p);
  }
  quic::Result<quic::Bytes> recv_datagram(quic::Clock::time_point d) override {
    return conn_.recv_datagram(d);
  }

 private:
  quic::Connection conn_;
};

struct DemuxState {
  std::array<std::shared_ptr<RecvQueue>, kSlots.size()> queues;
  std::shared_ptr<DatagramLink> link;
  std::shared_ptr<TransportCounters> counters;
  std::uint16_t accepted = kDatagramChannels;
  bool is_client = false;
  std::optional<RxDropState> rx_drop;  // armed only on connections the local side opened
  const TaskGroup* group = nullptr;    // the connection's tasks; outlives this task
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

void run_datagram_demux(DemuxState st) {
  for (;;) {
    if (st.group->stopping()) {
      ZV_DEBUG(kLog, "демультиплексор датаграмм остановлен",
               app::log::text("error", "соединение завершено"));
      break;
    }
    auto got = st.link->recv_datagram(quic::Clock::now() + kDemuxPoll);
    if (!got) {
      if (got.error().kind == quic::ErrorKind::TimedOut) continue;
      ZV_DEBUG(kLog, "демультиплексор датаграмм остановлен",
               app::log::text("error", got.error().message()));
      break;
    }
    const proto::MonoNs at = proto::mono_now();
    quic::Bytes d = std::move(*got);
    auto view = media::classify_datagram(d, kDatagramVersion, st.accepted);
    if (!view) {
      count_refusal(*st.counters, view.error());
      ZV_TRACE(kLog, "датаграмма отброшена по §3.3",
               app::log::text("reject", media::to_string(view.error())));
      continue;
    }
    Channel ch;
    if (std::holds_alternative<media::NackView>(*view)) {
      if (st.is_client) {
        bump(st.counters->unknown_datagram_ch);
        continue;
      }
      ch = Channel::Repair;
    } else if (auto* p = std::get_if<media::PlainView>(&*view)) {
      ch = p->channel;
    } else {
      ch = std::get<media::MediaView>(*view).channel;
    }
    const int slot = slot_of(ch);
    if (slot < 0) {  // the check only lets datagram channels through
      bump(st.counters->unknown_datagram_ch);
      continue;
    }
    if (st.rx_drop && rx_drop_should_drop(*st.rx_drop, ch, d, RxDropState::Clock::now())) continue;
    auto& cc = st.counters->channel(ch);
    bump(cc.packets_recv);
    bump(cc.bytes_recv, d.size());
    bool dropped = false;
    if (!st.queues[slot]->push(DatagramEntry{std::move(d), at}, dropped) || dropped)
      bump(cc.recv_dropped);
  }
  if (st.rx_drop) report_rx_drop(*st.rx_drop);
  for (auto& q : st.queues) q->close_sender();
}

}  // namespace

struct DatagramRouter {
  std::mutex mu;
  std::array<std::shared_ptr<RecvQueue>, kSlots.size()> slots;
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

bool RecvQueue::push(DatagramEntry e, bool& dropped) {
  dropped = false;
  std::optional<DatagramEntry> removed;  // released after unlocking
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    if (entries_.size() >= bound_ && !entries_.empty()) {
      removed = std::move(entries_.front());
      entries_.pop_front();
      dropped = true;
    }
    entries_.push_back(std::move(e));
    waker = std::move(waker_);
  }
  removed.reset();
  cv_.notify_one();
  if (waker) waker->wake();
  return true;
}

RecvQueuePoll RecvQueue::take_locked() {
  if (!entries_.empty()) {
    RecvQueuePoll r{RecvQueuePoll::State::Entry, std::move(entries_.front())};
    entries_.pop_front();
    return r;
  }
  if (sender_gone_) return RecvQueuePoll{RecvQueuePoll::State::End, std::nullopt};
  return RecvQueuePoll{};
}

std::optional<DatagramEntry> RecvQueue::pop(quic::Clock::time_point deadline, bool& closed) {
  closed = false;
  std::unique_lock lk(mu_);
  for (;;) {
    auto r = take_locked();
    if (r.state == RecvQueuePoll::State::Entry) return std::move(r.entry);
    if (r.state == RecvQueuePoll::State::End) {
      closed = true;
      return std::nullopt;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && entries_.empty() &&
        !sender_gone_)
      return std::nullopt;
  }
}

// Without an asynchronous runtime there is no cooperative budget to spend: a poll always
// looks at the queue.
RecvQueuePoll poll_recv_queue(RecvQueue& queue, PollContext& cx) {
  std::lock_guard lk(queue.mu_);
  auto r = queue.take_locked();
  if (r.state == RecvQueuePoll::State::Pending) {
    auto w = cx.waker();
    if (w && w != queue.waker_) queue.waker_ = std::move(w);
  }
  return r;
}

void RecvQueue::close_sender() {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lk(mu_);
    sender_gone_ = true;
    waker = std::move(waker_);
  }
  cv_.notify_all();
  if (waker) waker->wake();
}

void RecvQueue::close_receiver() {
  std::deque<DatagramEntry> gone;
  {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    gone.swap(entries_);
  }
}

std::size_t RecvQueue::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

TransportConnection::TransportConnection(quic::Connection q, std::shared_ptr<DatagramLink> l,
                                         bool client, std::shared_ptr<TransportCounters> c)
    : created_at(proto::mono_now()),
      quic(std::move(q)),
      link(std::move(l)),
      counters(std::move(c)),
      is_client(client),
      router_(std::make_unique<DatagramRouter>()) {}

TransportConnection::~TransportConnection() {
  // Nobody holds the connection any more: it ends, and its tasks with it.
  if (quic) quic.close(0);
  tasks_.stop_and_join();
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
                                 std::shared_ptr<RecvQueue> queue, Channel channel,
                                 std::shared_ptr<TransportConnection> connection)
    : link_(std::move(link)),
      counters_(std::move(counters)),
      queue_(std::move(queue)),
      channel_(channel),
      connection_(std::move(connection)) {}

DatagramChannel& DatagramChannel::operator=(DatagramChannel&& o) noexcept {
  if (this != &o) {
    if (queue_) queue_->close_receiver();
    link_ = std::move(o.link_);
    counters_ = std::move(o.counters_);
    queue_ = std::move(o.queue_);
    channel_ = o.channel_;
    connection_ = std::move(o.connection_);
  }
  return *this;
}

DatagramChannel::~DatagramChannel() {
  if (queue_) queue_->close_receiver();
}

std::expected<DatagramChannel, TransportError> open_datagram_channel(TransportConnection& conn,
                                                                     Channel channel) {
  const int slot = slot_of(channel);
  if (slot < 0) return std::unexpected(TransportError::wrong_msg_kind(channel, "datagram"));
  DatagramRouter& r = conn.router();
  std::lock_guard lk(r.mu);
  if (!r.demux_started) {
    r.demux_started = true;
    DemuxState st;
    for (std::size_t i = 0; i < kSlots.size(); ++i) {
      if (r.slots[i]) r.slots[i]->close_receiver();
      r.slots[i] = std::make_shared<RecvQueue>(datagram_queue_bound(kSlots[i]));
      st.queues[i] = r.slots[i];
    }
    st.link = conn.link;
    st.counters = conn.counters;
    st.accepted = r.accepted;
    st.is_client = conn.is_client;
    if (conn.is_client) st.rx_drop = load_rx_drop_from_env();
    st.group = &conn.tasks();
    auto queues = st.queues;
    if (!conn.tasks().spawn([st = std::move(st)]() mutable { run_datagram_demux(std::move(st)); }))
      for (auto& q : queues) q->close_sender();  // no demultiplexer: the channels are closed
  }
  auto q = std::move(r.slots[slot]);
  if (!q) return std::unexpected(TransportError::channel_closed(channel));
  return DatagramChannel(conn.link, conn.counters, std::move(q), channel, conn.holder());
}

std::expected<std::optional<DatagramEntry>, TransportError> recv_channel_datagram(
    DatagramChannel& ch, quic::Clock::time_point deadline) {
  if (!ch.queue()) return std::unexpected(TransportError::channel_closed(ch.channel()));
  bool closed = false;
  auto e = ch.queue()->pop(deadline, closed);
  if (closed) return std::unexpected(TransportError::channel_closed(ch.channel()));
  return e;
}

std::expected<DatagramEntry, TransportError> recv_channel_datagram(DatagramChannel& ch) {
  for (;;) {
    auto r = recv_channel_datagram(ch, quic::Clock::now() + std::chrono::hours(1));
    if (!r) return std::unexpected(r.error());
    if (*r) return std::move(**r);
  }
}

std::expected<void, TransportError> send_channel_datagram(const DatagramChannel& ch,
                                                          std::span<const std::uint8_t> payload) {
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
  auto sent = ch.link()->send_datagram(payload);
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

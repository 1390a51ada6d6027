#include "zv/transport/channel/stream_channel.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "channel/stream_hub.hpp"
#include "zv/app/log.hpp"

namespace zv::transport {

using namespace std::chrono_literals;
using quic::Clock;

namespace {
constexpr const char* kStreamChannelLog = "zv_transport::channel";
}  // namespace

// One stream channel. Its writer and reader are moved by `pump_writer` and `pump_reader`,
// which the engine's events, the handle's calls and the handle's end call; each runs under
// `mu`, which is taken before the engine's lock. A send takes neither: it puts its bytes in
// the inbox (`inbox_mu`, held for no more than a queue operation) and asks the engine for
// an alarm, and the writer takes them from there on the I/O thread.
struct StreamShared {
  quic::Connection conn;
  std::int64_t stream = -1;
  Channel channel = Channel::Input;
  std::optional<std::uint16_t> tag;
  std::shared_ptr<TransportCounters> counters;
  StreamChannelOptions options;
  bool has_writer = false, has_reader = false;

  mutable std::mutex mu;
  std::optional<std::string> failure;
  std::atomic<std::uint64_t> bytes_written{0};
  // Of those, what the peer has acknowledged: written less what the stream still holds.
  std::atomic<std::uint64_t> bytes_acknowledged{0};
  bool handle_gone = false;
  bool connection_gone = false;  // the connection is ending; nothing more is done
  // Writer side. What a send brings waits in the inbox until the writer takes it into `out`;
  // the queue's bound counts both. `inbox_mu` is taken after `mu` (or alone).
  std::mutex inbox_mu;
  std::deque<SharedChunk> inbox;
  std::size_t queued_bytes = 0, queued_chunks = 0;  // inbox and out together
  bool send_closed = false;                         // the writer has ended
  std::deque<SharedChunk> out;
  std::size_t front_written = 0;  // bytes of out.front() the stream has taken
  std::optional<std::uint32_t> writer_code;
  bool writer_ended = false;
  bool finished = false;
  // After the handle went: the stall rule's deadline (the options' clock) and what was last
  // seen unacknowledged.
  std::optional<Clock::time_point> deadline;
  std::size_t unacknowledged = SIZE_MAX;
  // Set when the handle goes while the writer still has work: the connection is kept open
  // until what was queued has been written and acknowledged (or the stall rule gives up),
  // and the channel keeps itself (nothing else holds it once its handle is gone).
  std::shared_ptr<TransportConnection> keep_alive;
  std::shared_ptr<StreamShared> lingering;
  // Reader side.
  std::shared_ptr<StreamInbound> in = std::make_shared<StreamInbound>(kInboundChunks);
  std::optional<std::uint32_t> reader_code;
  bool reader_ended = false;
};

namespace {

// What an ended writer lets go of, once the channel's lock is released: the connection it
// held and the channel itself.
struct Released {
  std::shared_ptr<StreamShared> channel;
  std::shared_ptr<TransportConnection> connection;  // goes first
};

// Under the lock: the writer has ended.
void end_writer(StreamShared& s, Released& release) {
  s.writer_ended = true;
  s.out.clear();
  {
    std::lock_guard lk(s.inbox_mu);
    s.send_closed = true;
    s.inbox.clear();
    s.queued_bytes = s.queued_chunks = 0;
  }
  release.connection = std::move(s.keep_alive);
  release.channel = std::move(s.lingering);
}

void end_reader(StreamShared& s) {
  s.reader_ended = true;
  s.in->close();
}

// Asks the engine for an alarm at the stall deadline (the options' clock may be another
// than the engine's, so the time left is what counts).
void arm_stall_alarm(StreamShared& s) {
  if (!s.deadline) return;
  const auto left = *s.deadline - s.options.clock();
  s.conn.wake_at(Clock::now() + std::max<Clock::duration>(left, Clock::duration::zero()));
}

// After the finish of a stream whose handle is gone: done once the peer has acknowledged
// everything written, or when acknowledgements stop coming for the stall time-out.
bool lingering_done(StreamShared& s) {
  const std::size_t left = s.conn.stream_buffered(s.stream);
  if (left == 0 || s.conn.is_closed()) return true;
  const auto now = s.options.clock();
  if (!s.deadline || left < s.unacknowledged) s.deadline = now + s.options.stall_timeout;
  s.unacknowledged = left;
  if (now >= *s.deadline) return true;
  arm_stall_alarm(s);
  return false;
}

// Under the lock: what the sends brought joins the writer's queue.
void take_inbox(StreamShared& s) {
  std::lock_guard lk(s.inbox_mu);
  while (!s.inbox.empty()) {
    s.out.push_back(std::move(s.inbox.front()));
    s.inbox.pop_front();
  }
}

// Under the lock: the acknowledged count follows the stream's acknowledgements (each comes back
// here as a `writable` event). What the stream still holds counts the preamble too until it is
// acknowledged, so the count can lag by those few bytes but never runs ahead.
void note_acknowledged(StreamShared& s) {
  const std::uint64_t held = s.conn.stream_buffered(s.stream);
  const std::uint64_t written = s.bytes_written.load(std::memory_order_relaxed);
  const std::uint64_t acked = written > held ? written - held : 0;
  if (acked > s.bytes_acknowledged.load(std::memory_order_relaxed))
    s.bytes_acknowledged.store(acked, std::memory_order_relaxed);
}

void pump_writer_locked(StreamShared& s, Released& release) {
  if (!s.has_writer || s.writer_ended) return;
  note_acknowledged(s);
  auto& cc = s.counters->channel(s.channel);
  take_inbox(s);
  for (;;) {
    if (s.connection_gone) return end_writer(s, release);  // the stream ends with it
    if (s.writer_code) {
      (void)s.conn.reset(s.stream, *s.writer_code);
      return end_writer(s, release);
    }
    if (s.out.empty()) take_inbox(s);
    if (s.out.empty()) {
      if (!s.handle_gone) return;  // waits for the next send
      if (!s.finished) {
        (void)s.conn.finish(s.stream);
        s.finished = true;
      }
      if (!s.keep_alive || lingering_done(s)) return end_writer(s, release);
      return;  // the next acknowledgement or the alarm comes back here
    }
    const SharedChunk& buf = s.out.front();
    if (s.handle_gone && !s.deadline) s.deadline = s.options.clock() + s.options.stall_timeout;
    if (s.deadline && s.options.clock() >= *s.deadline) {
      (void)s.conn.reset(s.stream, kAppCodeStreamStalled);
      ZV_DEBUG(kStreamChannelLog, "стрим сброшен: канал уничтожен, пир не читает",
               app::log::text("channel", channel_name(s.channel)),
               app::log::field("unsent", buf->size() - s.front_written));
      return end_writer(s, release);
    }
    auto n = s.conn.write(s.stream, std::span(*buf).subspan(s.front_written));
    if (!n) {
      s.failure = n.error().message();
      ZV_DEBUG(kStreamChannelLog, "запись в стрим прервана",
               app::log::text("channel", channel_name(s.channel)),
               app::log::text("error", n.error().message()));
      return end_writer(s, release);
    }
    if (*n == 0 && s.front_written < buf->size()) {
      arm_stall_alarm(s);
      return;  // the stream's buffer is full: `writable` comes back here
    }
    s.front_written += *n;
    s.bytes_written.fetch_add(*n, std::memory_order_relaxed);
    if (s.deadline) s.deadline = s.options.clock() + s.options.stall_timeout;
    if (s.front_written < buf->size()) continue;
    bump(cc.packets_sent);
    bump(cc.bytes_sent, buf->size());
    {
      std::lock_guard lk(s.inbox_mu);
      s.queued_bytes -= buf->size();
      --s.queued_chunks;
    }
    s.out.pop_front();
    s.front_written = 0;
  }
}

void pump_reader_locked(StreamShared& s) {
  if (!s.has_reader || s.reader_ended) return;
  auto& cc = s.counters->channel(s.channel);
  for (;;) {
    if (s.reader_code) {
      (void)s.conn.stop_sending(s.stream, *s.reader_code);
      return end_reader(s);
    }
    if (s.handle_gone || s.connection_gone) return end_reader(s);
    if (s.in->size() >= kInboundChunks) return;  // a receive comes back here
    auto r = s.conn.try_read(s.stream, kStreamChunkMax);
    if (!r) {
      s.failure = r.error().message();
      ZV_DEBUG(kStreamChannelLog, "чтение стрима прервано",
               app::log::text("channel", channel_name(s.channel)),
               app::log::text("error", r.error().message()));
      return end_reader(s);
    }
    if (!*r) return;  // `readable` comes back here
    if (!(*r)->data.empty()) {
      bump(cc.packets_recv);
      bump(cc.bytes_recv, (*r)->data.size());
      (void)s.in->try_send(std::move((*r)->data));
    }
    if ((*r)->fin) return end_reader(s);
  }
}

}  // namespace

void pump_writer(StreamShared& s) {
  Released release;
  {
    std::lock_guard lk(s.mu);
    pump_writer_locked(s, release);
  }
}

void pump_reader(StreamShared& s) {
  std::lock_guard lk(s.mu);
  pump_reader_locked(s);
}

std::shared_ptr<StreamInbound> stream_inbound(const StreamShared& s) {
  return s.in;
}

// ---- the hub ----

std::shared_ptr<StreamHub> make_stream_hub(const quic::Connection& conn,
                                           std::shared_ptr<TransportCounters> counters) {
  auto hub = std::make_shared<StreamHub>();
  hub->conn = conn;
  hub->counters = std::move(counters);
  hub->attach();
  return hub;
}

void StreamHub::attach() {
  if (!conn) return;
  std::weak_ptr<StreamHub> self = weak_from_this();
  conn.set_events({.readable =
                       [self](std::int64_t id) {
                         auto h = self.lock();
                         if (!h) return;
                         if (auto s = h->find(id))
                           pump_reader(*s);
                         else
                           h->preamble.notify_waiters();
                       },
                   .stream_opened =
                       [self] {
                         if (auto h = self.lock()) h->opened.notify_waiters();
                       },
                   .writable =
                       [self](std::int64_t id) {
                         if (auto h = self.lock())
                           if (auto s = h->find(id)) pump_writer(*s);
                       },
                   .stream_credit =
                       [self] {
                         if (auto h = self.lock()) h->credit.notify_waiters();
                       },
                   .alarm =
                       [self] {
                         if (auto h = self.lock())
                           for (auto& s : h->all()) pump_writer(*s);
                       },
                   .closed =
                       [self](const quic::CloseInfo&) {
                         auto h = self.lock();
                         if (!h) return;
                         for (auto& s : h->all()) {
                           pump_writer(*s);
                           pump_reader(*s);
                         }
                         h->wake_all();
                       }});
}

void StreamHub::add(const std::shared_ptr<StreamShared>& s) {
  std::lock_guard lk(mu);
  std::erase_if(streams, [](const auto& e) { return e.second.expired(); });
  streams[s->stream] = s;
}

std::shared_ptr<StreamShared> StreamHub::find(std::int64_t id) {
  std::lock_guard lk(mu);
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<StreamShared>> StreamHub::all() {
  std::vector<std::shared_ptr<StreamShared>> v;
  std::lock_guard lk(mu);
  for (auto& [id, w] : streams)
    if (auto s = w.lock()) v.push_back(std::move(s));
  return v;
}

void StreamHub::wake_all() {
  opened.notify_waiters();
  preamble.notify_waiters();
  credit.notify_waiters();
}

void StreamHub::shutdown() {
  if (conn) conn.clear_events();  // waits for a callback that runs now
  {
    std::lock_guard lk(mu);
    gone = true;
  }
  for (auto& s : all()) {
    {
      std::lock_guard lk(s->mu);
      s->connection_gone = true;
    }
    pump_writer(*s);
    pump_reader(*s);
  }
  wake_all();
}

// ---- opening and accepting ----

namespace {

TransportError wrap(TransportError::Kind k, const quic::Error& e) {
  return TransportError::wrap(k, quic::library_error(e));
}

}  // namespace

StreamChannel new_stream_channel(TransportConnection& conn, std::int64_t stream, Channel channel,
                                 std::optional<std::uint16_t> tag, bool writer, bool reader,
                                 StreamChannelOptions options) {
  auto s = std::make_shared<StreamShared>();
  s->conn = conn.quic;
  s->stream = stream;
  s->channel = channel;
  s->tag = tag;
  s->counters = conn.counters;
  s->options = std::move(options);
  s->has_writer = writer;
  s->has_reader = reader;
  conn.streams().add(s);
  pump_reader(*s);  // what arrived before the channel existed
  return StreamChannel(std::move(s), conn.holder());
}

std::expected<std::optional<StreamChannel>, TransportError> open_step(
    TransportConnection& conn, Channel channel, std::optional<std::uint16_t> tag,
    const StreamChannelOptions& options) {
  if (is_datagram_channel(channel) || !in_set(kPeerOpenableStreams, channel))
    return std::unexpected(TransportError::wrong_msg_kind(channel, "stream"));
  if (!may_open_stream(channel, conn.is_client))
    return std::unexpected(
        TransportError::stream_open_side(channel, conn.is_client ? "client" : "host"));
  const bool uni = in_set(kUniStreamChannels, channel);
  auto id = conn.quic.open_stream(uni ? quic::StreamKind::Uni : quic::StreamKind::Bidi);
  if (!id && id.error().kind == quic::ErrorKind::StreamLimit) return std::optional<StreamChannel>{};
  if (!id) return std::unexpected(wrap(TransportError::Kind::Connection, id.error()));
  const auto pre = stream_preamble(channel, conn.is_client, tag);
  auto w = conn.quic.write(*id, pre);
  if (!w || *w != pre.size()) {
    (void)conn.quic.reset(*id, 0);
    return std::unexpected(
        wrap(TransportError::Kind::Write,
             w ? quic::Error{quic::ErrorKind::StreamClosed, 0, "preamble"} : w.error()));
  }
  if (!conn.quic.set_priority(*id, stream_priority(channel)))
    return std::unexpected(TransportError::channel_closed(channel));
  if (tag == 0) tag.reset();
  return std::optional(new_stream_channel(conn, *id, channel, tag, true, !uni, options));
}

TransportError no_stream_credit() {
  return wrap(TransportError::Kind::Connection, quic::Error{quic::ErrorKind::StreamLimit, 0, {}});
}

AcceptStep accept_step(TransportConnection& conn, AcceptAttempt& a,
                       const StreamChannelOptions& options) {
  if (!a.stream) {
    auto got = conn.quic.try_accept_stream();
    if (!got) return std::unexpected(wrap(TransportError::Kind::Connection, got.error()));
    if (!*got) return AcceptWait::Stream;
    a.stream = **got;
  }
  const auto [id, kind] = *a.stream;
  while (a.have < a.pre.size()) {
    auto r = conn.quic.try_read(id, a.pre.size() - a.have);
    if (!r) {
      (void)conn.quic.stop_sending(id, 0);
      a.stream.reset();
      return std::unexpected(wrap(TransportError::Kind::Read, r.error()));
    }
    if (!*r) return AcceptWait::Preamble;
    std::copy((*r)->data.begin(), (*r)->data.end(), a.pre.begin() + a.have);
    a.have += (*r)->data.size();
    if ((*r)->fin && a.have < a.pre.size()) {
      a.stream.reset();
      return std::unexpected(TransportError::preamble_truncated(a.have));
    }
  }
  a.stream.reset();
  const auto& pre = a.pre;
  const std::uint8_t raw = pre[0] & 0x0F;
  if (!in_set(kPeerOpenableStreams, static_cast<Channel>(raw))) {
    bump(conn.counters->stream_unknown_channel);
    (void)conn.quic.stop_sending(id, kAppCodeUnknownChannel);
    return std::unexpected(TransportError::unknown_channel(raw));
  }
  if ((pre[0] >> 4) != 1) {
    (void)conn.quic.stop_sending(id, 0);
    return std::unexpected(TransportError::preamble_version(pre[0] >> 4, 1));
  }
  std::optional<std::uint16_t> tag;
  if (pre[1] & 2) tag = static_cast<std::uint16_t>(pre[2] | (pre[3] << 8));
  const auto channel = static_cast<Channel>(raw);
  const bool bidi = kind == quic::StreamKind::Bidi;
  if (bidi) (void)conn.quic.set_priority(id, stream_priority(channel));
  return new_stream_channel(conn, id, channel, tag, bidi, true, options);
}

TransportError give_up_accept(TransportConnection& conn, AcceptAttempt& a) {
  const quic::Error timed_out{quic::ErrorKind::TimedOut, 0, {}};
  if (!a.stream) return wrap(TransportError::Kind::Connection, timed_out);
  (void)conn.quic.stop_sending(a.stream->first, 0);
  a.stream.reset();
  return wrap(TransportError::Kind::Read, timed_out);
}

// ---- the channel's operations ----

std::uint8_t stream_priority(Channel c) {
  const auto row = channel_info(c);
  return row ? row->priority : 0;
}

std::array<std::uint8_t, 4> stream_preamble(Channel c, bool is_client,
                                            std::optional<std::uint16_t> tag) {
  const std::uint16_t t = tag.value_or(0);
  std::uint8_t flags = is_client ? 0 : 1;
  if (t != 0) flags |= 2;
  return {static_cast<std::uint8_t>(0x10 | static_cast<std::uint8_t>(c)), flags,
          static_cast<std::uint8_t>(t & 0xFF), static_cast<std::uint8_t>(t >> 8)};
}

StreamChannel::StreamChannel(std::shared_ptr<StreamShared> s,
                             std::shared_ptr<TransportConnection> connection)
    : s_(std::move(s)), connection_(std::move(connection)) {}
StreamChannel& StreamChannel::operator=(StreamChannel&& o) noexcept {
  if (this != &o) {
    StreamChannel gone(std::move(*this));
    s_ = std::move(o.s_);
    connection_ = std::move(o.connection_);
  }
  return *this;
}
StreamChannel::~StreamChannel() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->handle_gone = true;
    // Asked under the lock: a writer moving on the I/O thread may be taking the last queued
    // chunk into the stream right now, and between the two questions asked apart it would be
    // neither queued nor yet written.
    const bool unacknowledged = s_->has_writer && s_->conn.stream_buffered(s_->stream) > 0;
    // Bytes are still to be delivered: the writer holds the connection until then.
    bool queued = false;
    {
      std::lock_guard in(s_->inbox_mu);
      queued = s_->queued_chunks > 0;
    }
    if (s_->has_writer && !s_->writer_ended && (unacknowledged || queued)) {
      s_->keep_alive = std::move(connection_);
      s_->lingering = s_;
    }
  }
  while (s_->in->try_recv()) {
  }
  pump_reader(*s_);
  pump_writer(*s_);
}
Channel StreamChannel::channel() const {
  return s_->channel;
}
std::optional<std::uint16_t> StreamChannel::tag() const {
  return s_->tag;
}
bool StreamChannel::can_send() const {
  return s_->has_writer;
}
bool StreamChannel::can_receive() const {
  return s_->has_reader;
}
std::optional<std::string> StreamChannel::failure() const {
  std::lock_guard lk(s_->mu);
  return s_->failure;
}
std::uint64_t StreamChannel::bytes_written() const {
  return s_->bytes_written.load(std::memory_order_relaxed);
}
std::uint64_t StreamChannel::bytes_acknowledged() const {
  return s_->bytes_acknowledged.load(std::memory_order_relaxed);
}

std::expected<StreamChannel, TransportError> open_stream_channel(TransportConnection& conn,
                                                                 Channel channel,
                                                                 std::optional<std::uint16_t> tag,
                                                                 StreamChannelOptions options) {
  auto& hub = conn.streams();
  const auto deadline = Clock::now() + kStreamCreditWait;
  for (;;) {
    const auto seen = hub.credit.generation();
    auto r = open_step(conn, channel, tag, options);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return std::move(**r);
    if (Clock::now() >= deadline || options.stop.stop_requested())
      return std::unexpected(no_stream_credit());
    hub.credit.wait_until(seen, deadline, options.stop);
  }
}

std::expected<StreamChannel, TransportError> accept_stream_channel(TransportConnection& conn,
                                                                   Clock::time_point deadline,
                                                                   StreamChannelOptions options) {
  auto& hub = conn.streams();
  AcceptAttempt a;
  for (;;) {
    const auto seen_stream = hub.opened.generation();
    const auto seen_preamble = hub.preamble.generation();
    auto step = accept_step(conn, a, options);
    if (auto* done = std::get_if<1>(&step)) return std::move(*done);
    if (Clock::now() >= deadline) return std::unexpected(give_up_accept(conn, a));
    if (std::get<0>(step) == AcceptWait::Stream)
      hub.opened.wait_until(seen_stream, deadline);
    else
      hub.preamble.wait_until(seen_preamble, deadline);
  }
}

std::expected<void, TransportError> send_on_stream_channel(const StreamChannel& ch,
                                                           ChannelMessage msg) {
  auto& s = *ch.shared();
  if (msg.kind == MessageKind::Datagram)
    return std::unexpected(TransportError::wrong_msg_kind(s.channel, "datagram"));
  if (!s.has_writer)
    return std::unexpected(TransportError::wrong_msg_kind(
        s.channel, "stream (uni-стрим открыт пиром, писать в него нельзя)"));
  const std::size_t len = msg.bytes ? msg.bytes->size() : 0;
  if (!msg.bytes) msg.bytes = std::make_shared<const quic::Bytes>();
  bool first = false;
  {
    std::lock_guard lk(s.inbox_mu);
    if (s.send_closed) return std::unexpected(TransportError::channel_closed(s.channel));
    const std::size_t cap = s.options.max_queued_bytes;
    if (s.queued_bytes + len > cap && s.queued_chunks > 0)
      return std::unexpected(TransportError::datagram_buffer_full(
          len, s.queued_bytes < cap ? cap - s.queued_bytes : 0));
    first = s.inbox.empty();
    s.inbox.push_back(std::move(msg.bytes));
    s.queued_bytes += len;
    ++s.queued_chunks;
  }
  // The writer moves on the endpoint's I/O thread: the caller (the pacing thread among
  // them) does no stream work and never waits for the endpoint's lock, which a turn of the
  // I/O thread holds for as long as it runs. The first chunk in an empty inbox asks for
  // the alarm; the writer takes the whole inbox when it comes, so those behind it need
  // none. Once the endpoint or the connection has ended no event comes, and the caller
  // moves the writer itself (to learn the end).
  if (first && !s.conn.alarm_soon()) pump_writer(s);
  return {};
}

std::expected<std::optional<quic::Bytes>, TransportError> recv_on_stream_channel(
    StreamChannel& ch, Clock::time_point deadline, std::stop_token stop) {
  auto& s = *ch.shared();
  if (!s.has_reader) return std::unexpected(TransportError::channel_closed(s.channel));
  auto r = s.in->recv(deadline, std::move(stop));
  if (r) {
    pump_reader(s);  // there is room for the next chunk
    return std::optional(std::move(*r));
  }
  if (r.status == runtime::RecvStatus::closed)
    return std::unexpected(TransportError::channel_closed(s.channel));
  return std::optional<quic::Bytes>{};
}

void reset_stream_channel(const StreamChannel& ch, std::uint32_t code) {
  auto& s = *ch.shared();
  if (!s.has_writer) return;
  Released release;
  std::lock_guard lk(s.mu);
  if (s.writer_ended || s.writer_code) return;
  s.writer_code = code;
  pump_writer_locked(s, release);
}

void stop_stream_channel(const StreamChannel& ch, std::uint32_t code) {
  auto& s = *ch.shared();
  if (!s.has_reader) return;
  std::lock_guard lk(s.mu);
  if (s.reader_ended || s.reader_code) return;
  s.reader_code = code;
  pump_reader_locked(s);
}

}  // namespace zv::transport

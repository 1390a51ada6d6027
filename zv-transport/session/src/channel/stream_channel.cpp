#include "zv/transport/channel/stream_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "zv/app/log.hpp"

namespace zv::transport {

using namespace std::chrono_literals;
using quic::Clock;

namespace {
constexpr const char* kLog = "zv_transport::channel";
constexpr auto kPoll = 20ms;
}  // namespace

struct StreamShared {
  quic::Connection conn;
  std::int64_t stream = -1;
  Channel channel = Channel::Input;
  std::optional<std::uint16_t> tag;
  std::shared_ptr<TransportCounters> counters;
  StreamChannelOptions options;
  bool has_writer = false, has_reader = false;
  const TaskGroup* group = nullptr;  // the connection's tasks; outlives the writer and reader

  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> failure;
  std::atomic<std::uint64_t> bytes_written{0};
  // Writer side.
  std::deque<SharedBytes> out;
  std::size_t out_bytes = 0;
  std::optional<std::uint32_t> writer_code;
  bool writer_ended = false;
  // Reader side.
  std::deque<quic::Bytes> in;
  std::optional<std::uint32_t> reader_code;
  bool reader_ended = false;
  bool handle_gone = false;
  // Set when the handle goes while the writer still has work: the connection is kept open
  // until what was queued has been written and acknowledged (or the stall rule gives up).
  std::shared_ptr<TransportConnection> keep_alive;

  void fail(std::string text) {
    std::lock_guard lk(mu);
    failure = std::move(text);
  }
};

namespace {

// After the finish of a stream whose handle is gone: waits until the peer has acknowledged
// everything written, while acknowledgements keep coming (the stall rule), so that closing
// the connection afterwards loses nothing.
void wait_acknowledged(StreamShared& s, std::optional<Clock::time_point> deadline) {
  std::size_t left = s.conn.stream_buffered(s.stream);
  while (left > 0 && !s.conn.is_closed() && !s.group->stopping()) {
    if (!deadline) deadline = s.options.clock() + s.options.stall_timeout;
    if (s.options.clock() >= *deadline) return;
    std::this_thread::sleep_for(kPoll);
    const std::size_t now_left = s.conn.stream_buffered(s.stream);
    if (now_left < left) deadline = s.options.clock() + s.options.stall_timeout;
    left = now_left;
  }
}

void run_writer(std::shared_ptr<StreamShared> s) {
  auto& cc = s->counters->channel(s->channel);
  std::optional<Clock::time_point> deadline;
  // The last thing the writer does: releasing `keep_alive` may end the connection, and with
  // it the task group, on this thread.
  auto end = [&] {
    std::shared_ptr<TransportConnection> last;
    {
      std::lock_guard lk(s->mu);
      s->writer_ended = true;
      s->out.clear();
      s->out_bytes = 0;
      last = std::move(s->keep_alive);
    }
  };
  for (;;) {
    SharedBytes buf;
    {
      std::unique_lock lk(s->mu);
      for (;;) {
        if (s->writer_code) break;
        if (!s->out.empty()) break;
        if (s->handle_gone) break;
        if (s->group->stopping()) {
          lk.unlock();
          return end();  // the connection ends; it closes the stream with it
        }
        s->cv.wait_for(lk, kPoll);
      }
      if (s->writer_code) {
        const auto code = *s->writer_code;
        lk.unlock();
        (void)s->conn.reset(s->stream, code);
        return end();
      }
      if (s->out.empty()) {  // handle gone, nothing left
        const bool linger = s->keep_alive != nullptr;
        lk.unlock();
        (void)s->conn.finish(s->stream);
        if (linger) wait_acknowledged(*s, deadline);
        return end();
      }
      buf = s->out.front();
      if (s->handle_gone && !deadline) deadline = s->options.clock() + s->options.stall_timeout;
    }
    std::size_t done = 0;
    while (done < buf->size()) {
      {
        std::lock_guard lk(s->mu);
        if (s->writer_code) break;
        if (s->handle_gone && !deadline) deadline = s->options.clock() + s->options.stall_timeout;
      }
      if (s->group->stopping()) return end();
      if (deadline && s->options.clock() >= *deadline) {
        (void)s->conn.reset(s->stream, kAppCodeStreamStalled);
        ZV_DEBUG(kLog, "стрим сброшен: канал уничтожен, пир не читает",
                 app::log::text("channel", channel_name(s->channel)),
                 app::log::field("unsent", buf->size() - done));
        return end();
      }
      auto n = s->conn.write(s->stream, std::span(*buf).subspan(done));
      if (!n) {
        s->fail(n.error().message());
        ZV_DEBUG(kLog, "запись в стрим прервана",
                 app::log::text("channel", channel_name(s->channel)),
                 app::log::text("error", n.error().message()));
        return end();
      }
      if (*n == 0) {
        (void)s->conn.wait_writable(s->stream, Clock::now() + kPoll);
        continue;
      }
      done += *n;
      s->bytes_written.fetch_add(*n, std::memory_order_relaxed);
      if (deadline) deadline = s->options.clock() + s->options.stall_timeout;
    }
    if (done < buf->size()) {  // reset asked for while writing
      std::optional<std::uint32_t> code;
      {
        std::lock_guard lk(s->mu);
        code = s->writer_code;
      }
      (void)s->conn.reset(s->stream, *code);
      return end();
    }
    bump(cc.packets_sent);
    bump(cc.bytes_sent, buf->size());
    std::lock_guard lk(s->mu);
    s->out.pop_front();
    s->out_bytes -= buf->size();
  }
}

void run_reader(std::shared_ptr<StreamShared> s) {
  auto& cc = s->counters->channel(s->channel);
  auto end = [&] {
    {
      std::lock_guard lk(s->mu);
      s->reader_ended = true;
    }
    s->cv.notify_all();
  };
  for (;;) {
    {
      std::unique_lock lk(s->mu);
      while (!s->reader_code && !s->handle_gone && !s->group->stopping() &&
             s->in.size() >= kInboundChunks)
        s->cv.wait_for(lk, kPoll);
      if (s->reader_code) {
        const auto code = *s->reader_code;
        lk.unlock();
        (void)s->conn.stop_sending(s->stream, code);
        return end();
      }
      if (s->handle_gone || s->group->stopping()) {
        lk.unlock();  // `end` takes the lock itself
        return end();
      }
    }
    auto r = s->conn.read(s->stream, kStreamChunkMax, Clock::now() + kPoll);
    if (!r) {
      if (r.error().kind == quic::ErrorKind::TimedOut) continue;
      s->fail(r.error().message());
      ZV_DEBUG(kLog, "чтение стрима прервано", app::log::text("channel", channel_name(s->channel)),
               app::log::text("error", r.error().message()));
      return end();
    }
    if (!r->data.empty()) {
      bump(cc.packets_recv);
      bump(cc.bytes_recv, r->data.size());
      {
        std::lock_guard lk(s->mu);
        s->in.push_back(std::move(r->data));
      }
      s->cv.notify_all();
    }
    if (r->fin) return end();
  }
}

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
  s->group = &conn.tasks();
  if (writer && !conn.tasks().spawn([s] { run_writer(s); })) {
    std::lock_guard lk(s->mu);
    s->writer_ended = true;
  }
  if (reader && !conn.tasks().spawn([s] { run_reader(s); })) {
    std::lock_guard lk(s->mu);
    s->reader_ended = true;
  }
  return StreamChannel(std::move(s), conn.holder());
}

TransportError wrap(TransportError::Kind k, const quic::Error& e) {
  return TransportError::wrap(k, quic::library_error(e));
}

}  // namespace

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
  const bool unacknowledged = s_->has_writer && s_->conn.stream_buffered(s_->stream) > 0;
  {
    std::lock_guard lk(s_->mu);
    s_->handle_gone = true;
    s_->in.clear();
    // Bytes are still to be delivered: the writer holds the connection until then.
    if (s_->has_writer && !s_->writer_ended && (unacknowledged || !s_->out.empty()))
      s_->keep_alive = std::move(connection_);
  }
  s_->cv.notify_all();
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

std::expected<StreamChannel, TransportError> open_stream_channel(TransportConnection& conn,
                                                                 Channel channel,
                                                                 std::optional<std::uint16_t> tag,
                                                                 StreamChannelOptions options) {
  if (is_datagram_channel(channel) || !in_set(kPeerOpenableStreams, channel))
    return std::unexpected(TransportError::wrong_msg_kind(channel, "stream"));
  if (!may_open_stream(channel, conn.is_client))
    return std::unexpected(
        TransportError::stream_open_side(channel, conn.is_client ? "client" : "host"));
  const bool uni = in_set(kUniStreamChannels, channel);
  auto id = conn.quic.open_stream(uni ? quic::StreamKind::Uni : quic::StreamKind::Bidi,
                                  Clock::now() + 10s);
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
  return new_stream_channel(conn, *id, channel, tag, true, !uni, std::move(options));
}

std::expected<StreamChannel, TransportError> accept_stream_channel(TransportConnection& conn,
                                                                   Clock::time_point deadline,
                                                                   StreamChannelOptions options) {
  auto got = conn.quic.accept_stream(deadline);
  if (!got) return std::unexpected(wrap(TransportError::Kind::Connection, got.error()));
  const auto [id, kind] = *got;
  std::uint8_t pre[4];
  std::size_t have = 0;
  while (have < 4) {
    auto r = conn.quic.read(id, 4 - have, deadline);
    if (!r) {
      (void)conn.quic.stop_sending(id, 0);
      return std::unexpected(wrap(TransportError::Kind::Read, r.error()));
    }
    std::copy(r->data.begin(), r->data.end(), pre + have);
    have += r->data.size();
    if (r->fin && have < 4) return std::unexpected(TransportError::preamble_truncated(have));
  }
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
  return new_stream_channel(conn, id, channel, tag, bidi, true, std::move(options));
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
  {
    std::lock_guard lk(s.mu);
    if (s.writer_ended) return std::unexpected(TransportError::channel_closed(s.channel));
    const std::size_t cap = s.options.max_queued_bytes;
    if (s.out_bytes + len > cap && !s.out.empty())
      return std::unexpected(TransportError::datagram_buffer_full(len, cap - s.out_bytes));
    s.out.push_back(std::move(msg.bytes));
    s.out_bytes += len;
  }
  s.cv.notify_all();
  return {};
}

std::expected<std::optional<quic::Bytes>, TransportError> recv_on_stream_channel(
    StreamChannel& ch, Clock::time_point deadline) {
  auto& s = *ch.shared();
  if (!s.has_reader) return std::unexpected(TransportError::channel_closed(s.channel));
  std::unique_lock lk(s.mu);
  for (;;) {
    if (!s.in.empty()) {
      quic::Bytes b = std::move(s.in.front());
      s.in.pop_front();
      lk.unlock();
      s.cv.notify_all();
      return b;
    }
    if (s.reader_ended) return std::unexpected(TransportError::channel_closed(s.channel));
    if (s.cv.wait_until(lk, deadline) == std::cv_status::timeout && s.in.empty() && !s.reader_ended)
      return std::optional<quic::Bytes>{};
  }
}

void reset_stream_channel(const StreamChannel& ch, std::uint32_t code) {
  auto& s = *ch.shared();
  if (!s.has_writer) return;
  {
    std::lock_guard lk(s.mu);
    if (s.writer_ended || s.writer_code) return;
    s.writer_code = code;
  }
  s.cv.notify_all();
}

void stop_stream_channel(const StreamChannel& ch, std::uint32_t code) {
  auto& s = *ch.shared();
  if (!s.has_reader) return;
  {
    std::lock_guard lk(s.mu);
    if (s.reader_ended || s.reader_code) return;
    s.reader_code = code;
  }
  s.cv.notify_all();
}

}  // namespace zv::transport

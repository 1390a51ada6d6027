// The public connection handle. Every operation enters through one of two preambles: a
// query takes the endpoint's lock and answers a default when the connection never had an
// endpoint; a call does the same and answers the connection's close error instead.

#include <gnutls/gnutls.h>

#include <algorithm>

#include "endpoint/engine.hpp"

namespace zv::transport::quic {
namespace {

// A recorded close wins, with its own kind, code and reason. EndpointClosed with code 0 is the
// answer when no close was ever stored, for instance when the connection has no endpoint.
Error closed_error(const ConnState& c) {
  if (c.close) return Error{c.close->kind, c.close->code, c.close->reason};
  return Error{ErrorKind::EndpointClosed, 0, {}};
}

Error stream_closed() {
  return Error{ErrorKind::StreamClosed, 0, {}};
}

Error timed_out() {
  return Error{ErrorKind::TimedOut, 0, {}};
}

// Open for new work: it has its library connection, the endpoint runs and it has not ended.
bool usable(const ConnState& c) {
  // The order matters: `ep` is tested before `stopped()` is called through it. Callers hold the
  // endpoint's lock, and those that wait test this again afterwards, because the connection may
  // end during the wait.
  return c.ep && c.conn && !c.ep->stopped() && !c.close;
}

// `fallback` also fixes the result type, so `f` must return something convertible to T. `f` runs
// with the mutex held and gets no lock object, so it cannot wait.
template <typename T, typename F>
T query(const ConnState& c, T fallback, F&& f) {
  auto ep = c.ep;
  if (!ep) return fallback;
  std::lock_guard lk(ep->mu());
  return f(*ep);
}

// `f(ep, lock)` under the endpoint's lock.
template <typename F>
auto call(ConnState& c, F&& f)
    -> std::invoke_result_t<F&, EndpointImpl&, std::unique_lock<std::mutex>&> {
  // The lock is handed to `f` by reference so that blocking operations can pass it on to
  // `wait_conn`. With no endpoint there is no mutex to take, and `f` is never run.
  auto ep = c.ep;
  if (!ep) return std::unexpected(closed_error(c));
  std::unique_lock lk(ep->mu());
  return f(*ep, lk);
}

// What the stream received, up to `max_bytes`; none while nothing waits.
Result<std::optional<StreamChunk>> take_received(EndpointImpl& ep, ConnState& c, StreamState& s,
                                                 std::size_t max_bytes) {
  // Bytes that arrived before the end stay readable after it, but credit may go to the library
  // only while its connection exists and has not closed.
  const bool live = c.conn && !c.close;
  if (!s.rx.empty()) {
    StreamChunk out;
    // Gathers across queued buffers and may stop inside one, which `rx_offset` remembers. With
    // buffers of 5 and 10 bytes and `max_bytes` 8, the first pass takes 5 and pops, the second
    // takes min(10, 3) = 3 and leaves `rx_offset` at 3, so 7 bytes wait for the next call. With
    // `max_bytes` 0 the loop does not run and the chunk comes back empty.
    while (!s.rx.empty() && out.data.size() < max_bytes) {
      auto& front = s.rx.front();
      const std::size_t take = std::min(front.size() - s.rx_offset, max_bytes - out.data.size());
      out.data.insert(out.data.end(), front.begin() + static_cast<std::ptrdiff_t>(s.rx_offset),
                      front.begin() + static_cast<std::ptrdiff_t>(s.rx_offset + take));
      s.rx_offset += take;
      if (s.rx_offset == front.size()) {
        s.rx.pop_front();
        s.rx_offset = 0;
      }
    }
    // The end of the stream is reported together with the last byte, and only when nothing remains
    // queued. A read that stops short because of `max_bytes` leaves `fin` false.
    out.fin = s.rx.empty() && s.rx_fin;
    if (out.fin && s.kind == StreamKind::Uni && live) credit_stream(c, s);
    if (live) {
      // Flow-control credit is returned for what the caller took, not for what arrived, so a slow
      // reader holds the peer back. Both windows need it: the stream's own and the one shared by
      // the whole connection. The wake lets the I/O thread send the updates.
      ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, out.data.size());
      ngtcp2_conn_extend_max_offset(c.conn, out.data.size());
      ep.wake();
    }
    return std::optional(std::move(out));
  }
  // Reached with an empty queue, either because the end came without data or because the caller
  // reads again after it. The answer is an empty chunk with `fin` set, not an error.
  if (s.rx_fin) {
    if (s.kind == StreamKind::Uni && live) {
      credit_stream(c, s);
      ep.wake();
    }
    return std::optional(StreamChunk{{}, true});
  }
  // Queued data and a clean end come first, then a peer's reset, then the connection's end.
  // Swapping these checks would hide data already received behind an error.
  if (s.rx_reset) return std::unexpected(Error{ErrorKind::StreamReset, s.reset_code, {}});
  if (!usable(c)) return std::unexpected(closed_error(c));
  // An empty optional means "nothing yet": `try_read` returns it as it is, while `read` takes it
  // as a reason to go on waiting.
  return std::optional<StreamChunk>{};
}

}  // namespace

bool Connection::is_server() const {
  return s_->server;
}

bool Connection::is_closed() const {
  // A connection that never had an endpoint counts as closed.
  return query(*s_, true, [&](EndpointImpl&) { return s_->close.has_value(); });
}

bool Connection::is_established() const {
  // An atomic flag read without the endpoint's lock, so this does not wait for the I/O thread.
  return s_->established.load(std::memory_order_acquire);
}

bool Connection::handshake_confirmed() const {
  return s_->confirmed.load(std::memory_order_acquire);
}

std::optional<CloseInfo> Connection::close_info() const {
  return query(*s_, s_->close, [&](EndpointImpl&) { return s_->close; });
}

sockaddr_storage Connection::remote_address() const {
  return query(*s_, s_->remote, [&](EndpointImpl&) { return s_->remote; });
}

// ---- events ----

namespace {

// Replaces one of the connection's callback sets; waits for a callback that runs now on
// another thread, never for one on the I/O thread (the caller is that callback).
template <typename Set>
void replace_callbacks(ConnState& c, Set set) {
  auto ep = c.ep;
  if (ep && ep->on_io_thread()) return set();
  std::lock_guard lk(c.callbacks_mu);
  set();
}

}  // namespace

// A set registered once the I/O thread has ended gets what it would have been given on
// that thread (the datagrams kept for it, the end) on the caller's thread, before the setter
// returns: no other callback can run any more.
void Connection::set_events(ConnectionEvents events) {
  // Must be read before `events` is moved into the shared set, since the moved-from callback can
  // no longer be relied on.
  const bool wants_end = events.closed != nullptr;
  auto set = std::make_shared<const ConnectionEvents>(std::move(events));
  // The callbacks lock is released before `call` takes the endpoint's lock, and the late delivery
  // below takes it again after `call` has returned. The setter thus never holds both at once.
  replace_callbacks(*s_, [&] { s_->events = set; });
  std::optional<CloseInfo> late_end;
  (void)call(*s_, [&](EndpointImpl& ep, auto&) -> Result<void> {
    // The connection may have ended before this set was registered, in which case the end is
    // announced again for it. While the I/O thread still runs, the event is posted there instead
    // of being called here.
    if (!s_->close || !wants_end) return {};
    if (ep.io_done())
      late_end = s_->close;
    else
      ep.post_event(*s_, PendingEvent::Kind::Closed);
    return {};
  });
  if (!late_end) return;
  std::lock_guard lk(s_->callbacks_mu);
  // Between the two locks another thread may have registered a different set or cleared this one.
  // The comparison keeps a replaced set from being called.
  if (s_->events == set) set->closed(*late_end);
}

void Connection::set_datagram_handler(DatagramEvents events) {
  const bool taking = events.datagram != nullptr;
  const bool wants_end = events.ended != nullptr;
  auto set = std::make_shared<const DatagramEvents>(std::move(events));
  replace_callbacks(*s_, [&] { s_->datagrams = set; });
  std::deque<Bytes> late;
  std::optional<CloseInfo> late_end;
  (void)call(*s_, [&](EndpointImpl& ep, auto&) -> Result<void> {
    // The flag changes under the same lock that covers moving out the kept datagrams, so a
    // datagram cannot slip in between the two steps.
    s_->dg_handler = taking;
    const bool done = ep.io_done();
    if (taking) {
      // Kept datagrams go out in arrival order, either to the I/O thread or to `late`. The byte
      // count is reset along with the queue, since `recv_datagram` subtracts from it for each
      // datagram it removes.
      for (auto& d : s_->dg_in) {
        if (done)
          late.push_back(std::move(d));
        else
          ep.post_datagram(*s_, std::move(d));
      }
      s_->dg_in.clear();
      s_->dg_in_bytes = 0;
    }
    if (s_->close && wants_end) {
      if (done)
        late_end = s_->close;
      else
        ep.post_event(*s_, PendingEvent::Kind::Closed);
    }
    return {};
  });
  if (late.empty() && !late_end) return;
  std::lock_guard lk(s_->callbacks_mu);
  if (s_->datagrams != set) return;
  // Datagrams are delivered before the end, so `ended` is the last thing this registration hands
  // to the set.
  for (auto& d : late) set->datagram(std::move(d));
  if (late_end) set->ended(*late_end);
}

void Connection::clear_events() {
  // When called off the I/O thread, this waits for a running callback, so once it is past, that
  // callback has finished and the caller may release what it used.
  replace_callbacks(*s_, [&] {
    s_->events.reset();
    s_->datagrams.reset();
  });
  (void)call(*s_, [&](EndpointImpl&, auto&) -> Result<void> {
    s_->dg_handler = false;
    return {};
  });
}

void Connection::wake_at(Clock::time_point at) {
  (void)call(*s_, [&](EndpointImpl& ep, auto&) -> Result<void> {
    if (s_->phase == Phase::Closed) return {};
    // Only the earliest request is kept. With an alarm set for 50 ms, asking for 80 ms changes
    // nothing and asking for 20 ms replaces it, so a caller that also needs the later time must
    // ask again.
    if (!s_->alarm || at < *s_->alarm) s_->alarm = at;
    ep.wake();
    return {};
  });
}

// Takes no endpoint lock. False means that no alarm should be expected, because there is no
// endpoint, it has stopped or the connection has ended.
bool Connection::alarm_soon() {
  auto& c = *s_;
  const auto& ep = c.ep;
  const auto gone = [&] { return ep->stopped() || c.ended.load(std::memory_order_acquire); };
  if (!ep || gone()) return false;
  // The flag is stored before the wake, so that the turn the wake brings about can find it. In the
  // reverse order that turn could pass without seeing the request.
  c.alarm_soon.store(true, std::memory_order_seq_cst);
  ep->wake();
  // An end meanwhile may have come before the turn that would have seen the request (an
  // ended connection gets no more alarms).
  return !gone();
}

// ---- streams ----

Result<std::int64_t> Connection::open_stream(StreamKind kind,
                                             std::optional<Clock::time_point> deadline) {
  return call(*s_, [&](EndpointImpl& ep, auto& lk) -> Result<std::int64_t> {
    std::int64_t id = -1;
    int rv = 0;
    // True means "stop waiting", not "opened": it also covers an ended connection and any library
    // error other than the stream limit. The results land in `rv` and `id`, which are examined
    // after the wait.
    auto opened = [&] {
      if (!usable(*s_)) return true;
      rv = kind == StreamKind::Bidi ? ngtcp2_conn_open_bidi_stream(s_->conn, &id, nullptr)
                                    : ngtcp2_conn_open_uni_stream(s_->conn, &id, nullptr);
      return rv != NGTCP2_ERR_STREAM_ID_BLOCKED;
    };
    // Without a deadline there is a single attempt. Reaching the peer's stream limit and waiting
    // in vain for it to rise both give StreamLimit, not TimedOut.
    if (!(deadline ? ep.wait_conn(*s_, lk, *deadline, opened) : opened()))
      return std::unexpected(Error{ErrorKind::StreamLimit, 0, {}});
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    if (rv != 0) return std::unexpected(Error{ErrorKind::Internal, 0, ngtcp2_strerror(rv)});
    ep.stream_for(*s_, id);
    return id;
  });
}

Result<std::optional<std::pair<std::int64_t, StreamKind>>> Connection::try_accept_stream() {
  using R = Result<std::optional<std::pair<std::int64_t, StreamKind>>>;
  return call(*s_, [&](EndpointImpl&, auto&) -> R {
    // Streams that arrived before the connection ended are still handed out; the close error
    // appears once the queue is empty.
    if (!s_->incoming.empty()) {
      auto v = s_->incoming.front();
      s_->incoming.pop_front();
      return std::optional(v);
    }
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    return std::optional<std::pair<std::int64_t, StreamKind>>{};
  });
}

Result<std::pair<std::int64_t, StreamKind>> Connection::accept_stream(Clock::time_point deadline) {
  return call(*s_, [&](EndpointImpl& ep, auto& lk) -> Result<std::pair<std::int64_t, StreamKind>> {
    if (!ep.wait_conn(*s_, lk, deadline, [&] { return !s_->incoming.empty() || !usable(*s_); }))
      return std::unexpected(timed_out());
    // The wait ends for a stream or for the connection's end. An empty queue here can only mean
    // the latter.
    if (s_->incoming.empty()) return std::unexpected(closed_error(*s_));
    auto v = s_->incoming.front();
    s_->incoming.pop_front();
    return v;
  });
}

Result<std::size_t> Connection::write(std::int64_t stream, std::span<const std::uint8_t> data,
                                      bool fin) {
  return call(*s_, [&](EndpointImpl& ep, auto&) -> Result<std::size_t> {
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    auto it = s_->streams.find(stream);
    if (it == s_->streams.end() || !it->second.can_send()) return std::unexpected(stream_closed());
    auto& s = it->second;
    if (s.write_closed || s.fin_requested)
      return std::unexpected(
          Error{s.stop_code ? ErrorKind::StreamReset : ErrorKind::StreamClosed, s.stop_code, {}});
    // The comparison comes first because the subtraction is unsigned and would wrap when the
    // buffer is over its limit. With a limit of 100 and 70 buffered, `room` is 30: a 50-byte write
    // queues 30 and returns 30, and the caller must offer the other 20 again.
    const std::size_t room =
        s.buffered() >= s_->max_stream_buffer ? 0 : s_->max_stream_buffer - s.buffered();
    const std::size_t n = std::min(room, data.size());
    if (n) {
      s.chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      s.written += n;
    }
    // The end is accepted only if all the data fitted; after a partial write the caller must
    // repeat `fin` with the rest. Empty data always fits, so `fin` alone is accepted even when the
    // buffer is full.
    if (fin && n == data.size()) s.fin_requested = true;
    if (n || s.fin_requested) ep.wake();
    return n;
  });
}

Result<void> Connection::finish(std::int64_t stream) {
  // An empty write with `fin` needs no buffer space. A second call fails, because `write` refuses
  // a stream whose end was already requested.
  auto r = write(stream, {}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Connection::reset(std::int64_t stream, std::uint64_t app_code) {
  return call(*s_, [&](EndpointImpl& ep, auto&) -> Result<void> {
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    auto it = s_->streams.find(stream);
    if (it == s_->streams.end()) return std::unexpected(stream_closed());
    // Marked at once under the lock, so that later `write` calls are refused and `wait_writable`
    // stops waiting. The library call then abandons the sending side with `app_code`.
    it->second.write_closed = true;
    ngtcp2_conn_shutdown_stream_write(s_->conn, stream, app_code);
    ep.wake();
    return {};
  });
}

Result<void> Connection::stop_sending(std::int64_t stream, std::uint64_t app_code) {
  return call(*s_, [&](EndpointImpl& ep, auto&) -> Result<void> {
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    auto it = s_->streams.find(stream);
    if (it == s_->streams.end()) return std::unexpected(stream_closed());
    auto& s = it->second;
    s.read_stopped = true;
    // Counts the bytes the caller never took. Buffers of 100 and 50 with `rx_offset` 30 give 120,
    // as `take_received` already credited the first 30. It resets the offset whenever it pops a
    // buffer, so an empty queue has offset 0 and the subtraction cannot wrap.
    std::size_t pending = 0;
    for (auto& b : s.rx) pending += b.size();
    pending -= s.rx_offset;
    s.rx.clear();
    s.rx_offset = 0;
    if (pending) {
      // Discarded bytes are credited like read ones. Otherwise they would go on occupying the
      // connection-wide window and leave less of it for the other streams.
      ngtcp2_conn_extend_max_stream_offset(s_->conn, stream, pending);
      ngtcp2_conn_extend_max_offset(s_->conn, pending);
    }
    ngtcp2_conn_shutdown_stream_read(s_->conn, stream, app_code);
    ep.wake();
    return {};
  });
}

Result<std::optional<StreamChunk>> Connection::try_read(std::int64_t stream,
                                                        std::size_t max_bytes) {
  return call(*s_, [&](EndpointImpl& ep, auto&) -> Result<std::optional<StreamChunk>> {
    auto it = s_->streams.find(stream);
    // Whether the connection is still usable is deliberately not tested here: `take_received` does
    // that last, so that data can be read after a close.
    if (it == s_->streams.end() || !it->second.can_receive())
      return std::unexpected(stream_closed());
    return take_received(ep, *s_, it->second, max_bytes);
  });
}

Result<StreamChunk> Connection::read(std::int64_t stream, std::size_t max_bytes,
                                     Clock::time_point deadline) {
  return call(*s_, [&](EndpointImpl& ep, auto& lk) -> Result<StreamChunk> {
    Result<std::optional<StreamChunk>> got = std::optional<StreamChunk>{};
    // The condition performs the read itself and keeps the outcome in `got`, so nothing has to be
    // looked up again after the wait. The stream is searched for on each pass, since it may
    // disappear in the meantime. An error or a chunk ends the wait, an empty optional continues
    // it.
    const bool done = ep.wait_conn(*s_, lk, deadline, [&] {
      auto it = s_->streams.find(stream);
      if (it == s_->streams.end() || !it->second.can_receive()) {
        got = std::unexpected(stream_closed());
        return true;
      }
      got = take_received(ep, *s_, it->second, max_bytes);
      return !got || got->has_value();
    });
    if (!done) return std::unexpected(timed_out());
    if (!got) return std::unexpected(std::move(got.error()));
    // The first dereference opens the Result, the second the optional, which is filled whenever
    // the wait succeeded without an error.
    return std::move(**got);
  });
}

Result<void> Connection::set_priority(std::int64_t stream, std::uint8_t level) {
  return call(*s_, [&](EndpointImpl&, auto&) -> Result<void> {
    auto it = s_->streams.find(stream);
    if (it == s_->streams.end() || it->second.closed) return std::unexpected(stream_closed());
    // Only stores the level; the I/O thread is not woken for it.
    it->second.priority = level;
    return {};
  });
}

std::size_t Connection::stream_buffered(std::int64_t stream) const {
  return query(*s_, std::size_t{0}, [&](EndpointImpl&) {
    auto it = s_->streams.find(stream);
    return it == s_->streams.end() ? std::size_t{0} : it->second.buffered();
  });
}

Result<void> Connection::wait_writable(std::int64_t stream, Clock::time_point deadline) {
  return call(*s_, [&](EndpointImpl& ep, auto& lk) -> Result<void> {
    Result<void> r;
    const bool done = ep.wait_conn(*s_, lk, deadline, [&] {
      auto it = s_->streams.find(stream);
      // The connection's end is reported ahead of a missing or closed stream, so the caller learns
      // the wider cause. Success promises only that the buffer was below its limit, possibly by
      // one byte, so the next `write` may still be partial.
      if (!usable(*s_)) {
        r = std::unexpected(closed_error(*s_));
      } else if (it == s_->streams.end() || it->second.write_closed) {
        r = std::unexpected(stream_closed());
      } else if (it->second.buffered() >= s_->max_stream_buffer) {
        return false;
      }
      return true;
    });
    if (!done) return std::unexpected(timed_out());
    return r;
  });
}

// ---- datagrams ----

Result<void> Connection::send_datagram(std::span<const std::uint8_t> payload, std::uint64_t id) {
  auto& c = *s_;
  auto ep = c.ep;
  if (!ep || ep->stopped()) return std::unexpected(Error{ErrorKind::EndpointClosed, 0, {}});
  // Sending avoids the endpoint's lock altogether: the limits are atomics and the queue has its
  // own mutex. A limit of 0 means datagrams cannot be sent, and for an oversized payload the
  // error's code carries the largest size allowed.
  const std::size_t max = c.max_dgram.load(std::memory_order_relaxed);
  if (max == 0) return std::unexpected(Error{ErrorKind::DatagramUnsupported, 0, {}});
  if (payload.size() > max) return std::unexpected(Error{ErrorKind::DatagramTooLarge, max, {}});
  // A full queue is refused without the lock, so that a sender trying again and again does not
  // hold up the I/O thread emptying it; the check under the lock decides.
  if (const std::size_t queued = c.dg_out_bytes.load(std::memory_order_relaxed);
      queued >= c.dg_send_buffer || payload.size() > c.dg_send_buffer - queued)
    return std::unexpected(Error{ErrorKind::DatagramBufferFull,
                                 queued >= c.dg_send_buffer ? 0 : c.dg_send_buffer - queued,
                                 {}});
  {
    std::lock_guard lk(c.dg_mu);
    const std::size_t queued = c.dg_out_bytes.load(std::memory_order_relaxed);
    // Measured again because other senders may have queued since the first check. With a buffer of
    // 1000 and 900 queued, a 200-byte payload is refused and the error's code says 100 bytes are
    // free.
    const std::size_t space = queued >= c.dg_send_buffer ? 0 : c.dg_send_buffer - queued;
    if (payload.size() > space)
      return std::unexpected(Error{ErrorKind::DatagramBufferFull, space, {}});
    c.dg_out.emplace_back(Bytes(payload.begin(), payload.end()), id);
    c.dg_out_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  // Woken after `dg_mu` is released, so the I/O thread does not run straight into a mutex this
  // thread still holds.
  ep->wake();
  return {};
}

void Connection::take_datagram_departures(std::vector<DatagramDeparture>& out) {
  auto& c = *s_;
  std::lock_guard lk(c.dg_mu);
  // Appends to what `out` already holds and then empties the list, so each departure is handed
  // over once.
  out.insert(out.end(), c.dg_departed.begin(), c.dg_departed.end());
  c.dg_departed.clear();
}

Result<Bytes> Connection::recv_datagram(Clock::time_point deadline) {
  return call(*s_, [&](EndpointImpl& ep, auto& lk) -> Result<Bytes> {
    if (!ep.wait_conn(*s_, lk, deadline, [&] { return !s_->dg_in.empty() || !usable(*s_); }))
      return std::unexpected(timed_out());
    // Datagrams already received are returned even after the connection ended; the error comes
    // when none are left.
    if (s_->dg_in.empty()) return std::unexpected(closed_error(*s_));
    Bytes b = std::move(s_->dg_in.front());
    s_->dg_in.pop_front();
    // The size is taken from `b`, since the queue's element was moved from and is already gone.
    s_->dg_in_bytes -= b.size();
    return b;
  });
}

std::size_t Connection::max_datagram_size() const {
  return s_->max_dgram.load(std::memory_order_relaxed);
}

std::size_t Connection::datagram_send_space() const {
  // A snapshot: another sender may use the space before the caller does, so `send_datagram` can
  // still answer DatagramBufferFull.
  const std::size_t q = s_->dg_out_bytes.load(std::memory_order_relaxed);
  return q >= s_->dg_send_buffer ? 0 : s_->dg_send_buffer - q;
}

// ---- TLS facts ----

Result<Bytes> Connection::export_keying_material(std::string_view label,
                                                 std::span<const std::uint8_t> context,
                                                 std::size_t length) const {
  return call(*s_, [&](EndpointImpl&, auto&) -> Result<Bytes> {
    // The exporter secret exists only after the TLS handshake has completed, so an earlier request
    // is refused before reaching GnuTLS.
    if (!s_->tls || !s_->conn || !ngtcp2_conn_get_handshake_completed(s_->conn))
      return std::unexpected(Error{ErrorKind::InvalidArgument, 0, "рукопожатие не завершено"});
    Bytes out(length);
    const int rv = gnutls_prf_rfc5705(s_->tls, label.size(), label.data(), context.size(),
                                      reinterpret_cast<const char*>(context.data()), length,
                                      reinterpret_cast<char*>(out.data()));
    // GnuTLS errors are negative while the error code is unsigned, so the sign is flipped: -50 is
    // reported as 50.
    if (rv != 0)
      return std::unexpected(
          Error{ErrorKind::Tls, static_cast<std::uint64_t>(-rv), gnutls_strerror(rv)});
    return out;
  });
}

std::optional<Connection::PeerTransportParams> Connection::peer_transport_params() const {
  return query(*s_, std::optional<PeerTransportParams>{},
               [&](EndpointImpl&) -> std::optional<PeerTransportParams> {
                 if (!s_->conn) return std::nullopt;
                 const ngtcp2_transport_params* p =
                     ngtcp2_conn_get_remote_transport_params(s_->conn);
                 // The library has no remote parameters until the peer's have been received, so
                 // early in the handshake the answer is empty. Its durations are in nanoseconds,
                 // which is why they convert directly.
                 if (!p) return std::nullopt;
                 PeerTransportParams out;
                 out.max_idle_timeout = std::chrono::nanoseconds(p->max_idle_timeout);
                 out.max_streams_bidi = p->initial_max_streams_bidi;
                 out.max_streams_uni = p->initial_max_streams_uni;
                 out.max_stream_data_bidi_local = p->initial_max_stream_data_bidi_local;
                 out.max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
                 out.max_stream_data_uni = p->initial_max_stream_data_uni;
                 out.max_data = p->initial_max_data;
                 out.max_datagram_frame_size = p->max_datagram_frame_size;
                 out.max_ack_delay = std::chrono::nanoseconds(p->max_ack_delay);
                 out.max_udp_payload_size = p->max_udp_payload_size;
                 return out;
               });
}

std::chrono::nanoseconds Connection::initial_rtt() const {
  return query(*s_, std::chrono::nanoseconds{0}, [&](EndpointImpl&) {
    if (!s_->conn) return std::chrono::nanoseconds{0};
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(s_->conn, &st);
    return std::chrono::nanoseconds(st.initial_rtt);
  });
}

std::uint64_t Connection::lost_packets() const {
  return query(*s_, std::uint64_t{0},
               [&](EndpointImpl&) { return s_->cc ? s_->cc->lost_packets() : std::uint64_t{0}; });
}

std::vector<Bytes> Connection::peer_certificates() const {
  return query(*s_, std::vector<Bytes>{}, [&](EndpointImpl&) {
    std::vector<Bytes> out;
    if (!s_->tls) return out;
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(s_->tls, &n);
    // The list belongs to the TLS session, so the bytes are copied while the lock is held. A null
    // list, when the peer presented nothing, gives an empty vector.
    for (unsigned i = 0; list && i < n; ++i)
      out.emplace_back(list[i].data, list[i].data + list[i].size);
    return out;
  });
}

bool Connection::peer_uses_raw_public_key() const {
  return query(*s_, false, [&](EndpointImpl&) {
    return s_->tls && gnutls_certificate_type_get2(s_->tls, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK;
  });
}

std::string Connection::alpn() const {
  return query(*s_, std::string{}, [&](EndpointImpl&) {
    gnutls_datum_t d{};
    // An empty string stands for no session or no protocol agreed. The name points into session
    // memory and carries its own length, hence the copy by size.
    if (!s_->tls || gnutls_alpn_get_selected_protocol(s_->tls, &d) != 0) return std::string{};
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
  });
}

PathStats Connection::path_stats() const {
  // The figures the endpoint published at the end of its latest turn: read without its lock.
  PathStats p;
  if (!s_->ep) return p;
  constexpr auto r = std::memory_order_relaxed;
  const auto& pub = s_->path;
  // Each figure is loaded on its own with relaxed order, so a result read while the endpoint
  // publishes may mix values of two turns. Do not derive exact relations between the fields from
  // it.
  p.latest_rtt = std::chrono::nanoseconds(pub.latest_rtt_ns.load(r));
  p.min_rtt = std::chrono::nanoseconds(pub.min_rtt_ns.load(r));
  p.smoothed_rtt = std::chrono::nanoseconds(pub.smoothed_rtt_ns.load(r));
  p.rttvar = std::chrono::nanoseconds(pub.rttvar_ns.load(r));
  p.cwnd = pub.cwnd.load(r);
  p.bytes_in_flight = pub.bytes_in_flight.load(r);
  p.delivery_rate_bps = pub.delivery_rate_bps.load(r);
  p.max_udp_payload = pub.max_udp_payload.load(r);
  return p;
}

const CongestionController* Connection::congestion_controller() const {
  // Made with the connection's state and never replaced: no lock needed.
  if (!s_->ep || !s_->cc) return nullptr;
  // The pointer is borrowed from the connection's state; the caller must not delete it or keep it
  // beyond that state.
  return &s_->cc->controller();
}

// ---- the end ----

void Connection::close(std::uint64_t app_code, std::string_view reason) {
  (void)call(*s_, [&](EndpointImpl& ep, auto&) -> Result<void> {
    // The first close wins: a later call, or one after the peer or an error ended the connection,
    // leaves the recorded reason alone.
    if (!s_->conn || s_->close) return {};
    ep.close_conn(*s_, true, app_code, reason, ErrorKind::LocallyClosed);
    ep.wake();
    return {};
  });
}

Result<void> Connection::wait_closed(Clock::time_point deadline) const {
  auto ep = s_->ep;
  if (!ep) return {};
  std::unique_lock lk(ep->mu());
  // A stopped endpoint ends the wait too, even if no close was recorded. Success therefore says
  // only that the connection is over; the reason comes from `close_info`.
  if (!ep->wait_conn(*s_, lk, deadline, [&] { return s_->close.has_value() || ep->stopped(); }))
    return std::unexpected(timed_out());
  return {};
}

}  // namespace zv::transport::quic

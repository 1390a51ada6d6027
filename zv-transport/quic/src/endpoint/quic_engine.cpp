// The QUIC endpoint around ngtcp2: one UDP socket, one I/O thread, connection-ID
// routing, accept, version negotiation, stateless reset, timers, write scheduling with
// GSO batches, and the stream/datagram buffers the library leaves to its user.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "endpoint/congestion_feed.hpp"
#include "tls/gnutls_session.hpp"
#include "zv/app/log.hpp"
#include "zv/transport/quic.hpp"

#ifndef UDP_SEGMENT
// Supplies the option number when the system headers lack it. Whether the running kernel knows the
// option is a separate question, asked with getsockopt in the constructor.
#define UDP_SEGMENT 103
#endif

namespace zv::transport::quic {
namespace {

constexpr const char* kLog = "zv_transport::endpoint";
// A short header does not carry the length of its connection ID, so `on_datagram` parses it with
// this fixed value. The IDs this endpoint hands out must have this length, or their packets would
// be looked up under the wrong key.
constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxPacket = 1452;  // largest packet we ever write (discovery bound)
// A full batch holds at most 16 * 1452 = 23232 bytes, which stays below what one UDP send can
// carry.
constexpr std::size_t kMaxGsoSegments = 16;
constexpr std::size_t kRecvBuffer = 65536;
constexpr std::size_t kRecvBuffers = 8;  // per receive call through a socket layer
constexpr std::uint64_t kMaxDatagramFrame = 65535;
// Short header: flags + longest connection ID + longest packet number + AEAD tag, and a
// DATAGRAM frame with a two-byte length.
constexpr std::size_t kDatagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;

// The library gets its time as nanoseconds of `Clock`, so its deadlines can be turned back with
// `from_ts` and compared with deadlines kept on our side.
ngtcp2_tstamp to_ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
Clock::time_point from_ts(ngtcp2_tstamp t) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}
ngtcp2_tstamp now_ts() {
  return to_ts(Clock::now());
}

// Keeps the raw bytes of the ID, zero bytes included, as the length is given. An ID read from a
// packet and the same ID held in an `ngtcp2_cid` therefore give equal keys in `cids_`.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) {
  return cid_key(cid.data, cid.datalen);
}

// Any family other than AF_INET6 gets the IPv4 length, a zeroed address included.
socklen_t addr_len(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void debug_log(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

void random_bytes(std::uint8_t* p, std::size_t n) {
  gnutls_rnd(GNUTLS_RND_NONCE, p, n);
}

// Encoded size of a QUIC variable-length integer: 63 takes 1 byte, 64 takes 2, 16383 still takes 2
// and 16384 takes 4.
std::size_t varint_len(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

}  // namespace

LibraryError library_error(const Error& e) {
  return LibraryError{"QuicError", static_cast<std::int64_t>(e.code), e.message()};
}

std::string Error::message() const {
  // Indexed by the numeric value of `kind`, so the order here must follow the order of the
  // enumerators; a new kind needs its name at the same position.
  static constexpr const char* names[] = {"io",
                                          "tls",
                                          "handshake",
                                          "handshake-timeout",
                                          "idle-timeout",
                                          "peer-closed",
                                          "application-closed",
                                          "locally-closed",
                                          "stateless-reset",
                                          "internal",
                                          "endpoint-closed",
                                          "timed-out",
                                          "stream-closed",
                                          "stream-reset",
                                          "stream-limit",
                                          "datagram-unsupported",
                                          "datagram-too-large",
                                          "datagram-buffer-full",
                                          "invalid-argument"};
  std::string s = names[static_cast<std::size_t>(kind)];
  // A zero code is left out. With code 10 and the reason "bye" the name is followed by " (0xa):
  // bye".
  if (code) s += fmt::format(" (0x{:x})", code);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

// Both directions of one stream as the application sees them. `Connection` methods fill the send
// side and drain the receive side, while the library callbacks and `flush` do the opposite, all
// under the endpoint lock.
struct StreamState {
  std::int64_t id = 0;
  StreamKind kind = StreamKind::Bidi;
  bool local = false;
  std::uint8_t priority = 0;
  // Send side: chunks from offset `send_base`; bytes before `acked` are gone.
  std::deque<Bytes> chunks;
  // Stream offsets that keep the order `send_base` <= `acked` <= `sent` <= `written`. The front
  // chunk starts at `send_base`, which moves by whole chunks, so it can lag behind `acked` when an
  // acknowledgement ends inside a chunk.
  std::uint64_t send_base = 0, written = 0, sent = 0, acked = 0;
  bool fin_requested = false, fin_sent = false, write_closed = false, blocked = false;
  std::uint64_t stop_code = 0;
  // Receive side.
  std::deque<Bytes> rx;
  std::size_t rx_offset = 0;  // consumed bytes of rx.front()
  bool rx_fin = false, rx_reset = false, read_stopped = false;
  std::uint64_t reset_code = 0;
  bool closed = false;
  bool credited = false;  // the peer got its stream credit back for this one

  bool can_send() const { return kind == StreamKind::Bidi || local; }
  bool can_receive() const { return kind == StreamKind::Bidi || !local; }
  // A requested FIN counts as data, so a stream with `sent` equal to `written` is still picked
  // once to send its bare FIN. `blocked` holds the stream back until the peer grants it more
  // credit.
  bool has_data() const {
    return !write_closed && !blocked && (sent < written || (fin_requested && !fin_sent));
  }
  // Bytes count until they are acknowledged, not until they are sent, because the library may
  // still read the chunks for a retransmission.
  std::size_t buffered() const { return static_cast<std::size_t>(written - acked); }
};

// `flush` writes packets in the first two phases. Closing answers incoming packets with the stored
// close packet, Draining stays silent, and both turn into Closed at `phase_deadline`; a Closed
// connection waits for `reap`.
enum class Phase : std::uint8_t { Handshaking, Open, Closing, Draining, Closed };

// The peer gets credit for a new stream as each of its streams ends. The library never
// closes a stream the peer opened for sending only (it waits for an acknowledgement of
// data this side never sends), so those are credited once their end was read or reset.
void credit_peer_stream(ngtcp2_conn* conn, StreamState& s) {
  // The `credited` flag makes repeated calls harmless: the end of a stream can be noticed by a
  // read, by a reset and by the close callback, and the peer must gain exactly one new stream from
  // it.
  if (s.local || s.credited || !conn) return;
  s.credited = true;
  if (s.kind == StreamKind::Bidi)
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  else
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

// State of one connection, shared by the endpoint's table, the accept queue and the application's
// handles. The endpoint lock covers what changes in it, except for the outgoing datagram queue
// with its own lock and the atomics beside it. Code that needs both locks takes the endpoint lock
// first and `dg_mu` inside it, as `flush` does.
struct ConnState : std::enable_shared_from_this<ConnState> {
  std::shared_ptr<EndpointImpl> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  tls_detail::SessionRef ref;
  std::shared_ptr<const TlsEndpointConfig> tls_cfg;
  bool server = false;
  sockaddr_storage local{}, remote{};
  Phase phase = Phase::Handshaking;
  // When the Closing or Draining phase ends; it has no meaning in the other phases.
  Clock::time_point phase_deadline{};
  // The encoded close packet, kept to be sent again for each packet that arrives while Closing. It
  // stays empty when the library produced none.
  Bytes close_packet;
  std::optional<CloseInfo> close;
  bool got_stateless_reset = false;
  bool refuse = false;
  std::vector<std::string> cids;  // routing keys of this connection

  std::map<std::int64_t, StreamState> streams;
  std::deque<std::pair<std::int64_t, StreamKind>> incoming;
  std::map<std::uint8_t, std::int64_t> rr_cursor;  // last stream served per level

  // Datagrams out: own lock, so that senders never take the endpoint lock.
  std::mutex dg_mu;
  // Payload and the caller's identifier, which is handed to the library together with the payload.
  std::deque<std::pair<Bytes, std::uint64_t>> dg_out;
  std::atomic<std::size_t> dg_out_bytes{0};
  std::atomic<std::size_t> max_dgram{0};
  std::size_t dg_send_buffer = 32768;
  // Datagrams in.
  std::deque<Bytes> dg_in;
  std::size_t dg_in_bytes = 0, dg_in_cap = 2u << 20;
  std::function<void(std::span<const std::uint8_t>)> dg_handler;

  // The connection's own congestion controller, fed from the library's records.
  std::unique_ptr<CongestionFeed> cc;
  bool app_limited = false;  // the last write stopped for want of data
  std::size_t max_stream_buffer = 8u << 20;

  // The library connection holds the TLS session as its native handle, so it is deleted before the
  // session.
  ~ConnState() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

// Owns the socket, the I/O thread and the connection table. One mutex guards the state: the I/O
// thread holds it for a whole round of reading, timers and writing and lets it go while it waits
// in ppoll, and application calls take it in between. Such a call changes buffers and then uses
// `wake()` to have the thread write them out. Waiting calls sleep on the one condition variable,
// so each of them rechecks its own condition after every notification.
class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(int fd, EndpointOptions opts) : fd_(fd), opts_(std::move(opts)) {
    counters_ = std::make_shared<EndpointCounters>();
    if (opts_.static_secret.empty()) {
      secret_.resize(32);
      random_bytes(secret_.data(), secret_.size());
    } else {
      // Stateless reset tokens are derived from this secret. With a supplied one a restarted
      // endpoint computes the same token for an old connection ID, which a newly drawn one would
      // not.
      secret_ = opts_.static_secret;
    }
    socklen_t len = sizeof(local_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
    // Non-blocking, so that neither `wake()` nor the loop's read can stall.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (opts_.use_gso && opts_.settings.enable_segmentation_offload) {
      int seg = 0;
      socklen_t sl = sizeof(seg);
      // A probe: reading the option succeeds where the kernel knows UDP segmentation. The device
      // may still refuse it later, which `send_packet` handles when the first batch fails.
      gso_ = getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
    }
    setup_callbacks();
  }
  // An endpoint whose UDP goes through a supplied socket layer.
  EndpointImpl(std::shared_ptr<EndpointSocket> sock, EndpointOptions opts)
      : EndpointImpl(-1, std::move(opts)) {
    // The delegated constructor ran with descriptor -1, so its address query and segmentation
    // probe found nothing. The values are taken from the socket layer here instead.
    sock_ = std::move(sock);
    if (auto a = sock_->local_address()) local_ = *a;
    // Batches of equal-size packets where the socket layer can send them in one call.
    const std::size_t limit = sock_->send_segment_limit();
    gso_ = opts_.use_gso && opts_.settings.enable_segmentation_offload && limit > 1;
    // The smaller of the two limits: a socket layer that takes 64 segments still gets 16, as
    // `batch_` is sized for that many.
    max_segments_ = gso_ ? std::min(kMaxGsoSegments, limit) : 1;
    poller_ = sock_->writable_poller();
  }
  ~EndpointImpl() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void start() {
    // The thread holds a shared reference, so the object outlives `run()` even if the last outside
    // reference goes away first. `shared_from_this` needs an existing shared owner, which is why
    // this is not done in the constructor.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // ---- public operations (any thread) ----

  Result<Connection> accept(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    for (;;) {
      // The queue is looked at before the stop flag, so connections that completed before a
      // shutdown are still handed out.
      if (!accept_q_.empty()) {
        auto item = std::move(accept_q_.front());
        accept_q_.pop_front();
        if (item.failure) return std::unexpected(std::move(*item.failure));
        return Connection(std::move(item.conn));
      }
      if (stopped_) return std::unexpected(Error{ErrorKind::EndpointClosed, 0, {}});
      // A timeout counts only if nothing arrived meanwhile; otherwise the loop goes round once
      // more and picks up the item or the stop.
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && accept_q_.empty() && !stopped_)
        return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
    }
  }

  Result<Connection> connect(const sockaddr_storage& remote, Clock::time_point deadline,
                             std::shared_ptr<const TlsEndpointConfig> tls,
                             std::string_view server_name) {
    if (!tls) tls = opts_.tls_client;
    // A configuration made for the server side is refused like a missing one.
    if (!tls || tls->server)
      return std::unexpected(
          Error{ErrorKind::InvalidArgument, 0, "нет клиентской конфигурации TLS"});
    std::shared_ptr<ConnState> c;
    {
      std::unique_lock lk(mu_);
      if (stopped_) return std::unexpected(Error{ErrorKind::EndpointClosed, 0, {}});
      auto made = new_client_conn(remote, std::move(tls), server_name);
      if (!made) return std::unexpected(made.error());
      c = *made;
      // The first packet is written and sent on the caller's thread, under the lock.
      flush(*c, now_ts());
      flush_batch();
      // The wait releases the lock, and the I/O thread moves the phase on when the handshake
      // completes or fails. The phase is tested again after each wake-up because the condition
      // variable is shared by the whole endpoint.
      while (c->phase == Phase::Handshaking) {
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
            c->phase == Phase::Handshaking) {
          // The peer is told that the attempt is over. The connection stays in the table as
          // Closing and is removed by the I/O thread later.
          close_conn(*c, false, 0, "истёк срок подключения", ErrorKind::TimedOut);
          flush_batch();
          return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
        }
      }
      // The handshake ended without success, and the recorded close reason becomes the error of
      // this call.
      if (c->phase != Phase::Open) {
        auto info = c->close.value_or(CloseInfo{ErrorKind::Internal, 0, {}});
        return std::unexpected(Error{info.kind, info.code, info.reason});
      }
    }
    return Connection(std::move(c));
  }

  std::size_t connection_count() const {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // Closing and draining connections still count as present, so the wait lasts until they have
  // been reaped. The I/O loop notifies after each `reap()`, which makes the condition be tested
  // again.
  bool wait_idle(Clock::time_point deadline) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return conns_.empty(); });
  }

  void shutdown(std::uint64_t code, bool silent) {
    {
      std::lock_guard lk(mu_);
      // A second call, such as the one from the destructor after an explicit shutdown, skips the
      // closing work and goes on to the thread and the socket.
      if (!stopped_) {
        // Set before the connections are closed, so that unfinished handshakes are not reported to
        // `accept` as failed attempts.
        shutting_down_ = true;
        for (auto& c : all_conns()) {
          // Connections that are already closing or draining have told the peer or heard from it,
          // so they get no second close.
          if (c->phase == Phase::Open || c->phase == Phase::Handshaking) {
            if (silent)
              finish_conn(*c, CloseInfo{ErrorKind::LocallyClosed, code, "эндпоинт остановлен"});
            else
              close_conn(*c, true, code, "эндпоинт остановлен", ErrorKind::LocallyClosed);
          }
        }
        // Whatever is still batched has to leave now, because the I/O loop exits as soon as it
        // sees `stopped_`.
        flush_batch();
        // The closing period is cut short: every connection becomes Closed at once, and one that
        // already has a close reason keeps it.
        for (auto& c : all_conns())
          finish_conn(*c, c->close.value_or(CloseInfo{ErrorKind::LocallyClosed, code, {}}));
        std::erase_if(accept_q_, [](const Incoming& i) { return i.failure.has_value(); });
        // The states hold a reference to the endpoint in `ep`, so the endpoint's own references to
        // them are dropped here. Handles of the application keep their states and read the close
        // reason from them.
        conns_.clear();
        cids_.clear();
        stopped_ = true;
      }
    }
    cv_.notify_all();
    // The thread may be asleep in ppoll without a timeout, and a notification of the condition
    // variable does not reach it there.
    wake();
    // The I/O thread cannot join itself. When the shutdown runs on it, the thread stays joinable
    // and the socket is left open for the loop that still uses it.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lk(mu_);
    // The descriptor is closed only after the thread has been joined, as the thread polls and
    // reads it without the lock. Setting it to -1 keeps the destructor from closing it again.
    if (fd_ >= 0 && !thread_.joinable()) {
      ::close(fd_);  // the port is free again even while connection handles live on
      fd_ = -1;
    }
    if (!thread_.joinable()) {
      poller_.reset();
      sock_.reset();  // the socket layer ends with the endpoint
    }
  }

  void wake() {
    // Calls made while a wake-up is pending cost no system call: ten writes in a row put one count
    // into the eventfd. The caller must have made its change before calling, since the round that
    // is already due will look for it.
    if (wake_pending_.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof(one));
  }

  const sockaddr_storage& local() const { return local_; }
  const std::shared_ptr<EndpointCounters>& counters() const { return counters_; }
  bool gso() const { return gso_; }
  std::mutex& mu() const { return mu_; }
  std::condition_variable& cv() const { return cv_; }
  const EndpointOptions& options() const { return opts_; }

  // ---- connection operations (endpoint lock held) ----

  void close_conn(ConnState& c, bool application, std::uint64_t code, std::string_view reason,
                  ErrorKind kind) {
    // The first close wins; later calls leave the phase, the stored packet and the reason as they
    // are.
    if (c.phase == Phase::Closing || c.phase == Phase::Draining || c.phase == Phase::Closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (application)
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    else
      ngtcp2_connection_close_error_set_transport_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    write_close(c, ccerr, CloseInfo{kind, code, std::string(reason)});
  }

  void notify() { cv_.notify_all(); }

  // ---- ngtcp2 callbacks ----
  static ConnState& cs(void* user) { return *static_cast<ConnState*>(user); }

 private:
  friend class zv::transport::quic::Connection;

  // A copy with shared references, so a loop over it stays valid when handling one connection
  // changes `conns_`, and each state lives until the loop is done with it.
  std::vector<std::shared_ptr<ConnState>> all_conns() {
    std::vector<std::shared_ptr<ConnState>> v;
    v.reserve(conns_.size());
    for (auto& [p, c] : conns_) v.push_back(c);
    return v;
  }

  // The `u` argument of the callbacks is the `ConnState` given to the library when the connection
  // was created. They run inside library calls made with the endpoint lock held, so they change
  // state directly and must not take that lock themselves.
  void setup_callbacks() {
    std::memset(&cb_, 0, sizeof(cb_));
    cb_.client_initial = ngtcp2_crypto_client_initial_cb;
    cb_.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb_.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb_.encrypt = ngtcp2_crypto_encrypt_cb;
    cb_.decrypt = ngtcp2_crypto_decrypt_cb;
    cb_.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb_.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb_.update_key = ngtcp2_crypto_update_key_cb;
    cb_.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb_.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb_.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb_.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb_.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      random_bytes(dest, len);
    };
    cb_.handshake_completed = [](ngtcp2_conn*, void* u) {
      auto& c = cs(u);
      c.ep->on_handshake_completed(c);
      return 0;
    };
    cb_.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t len, void* u) {
      auto& c = cs(u);
      return c.ep->new_cid(c, cid, token, len);
    };
    cb_.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
      auto& c = cs(u);
      c.ep->remove_cid(c, cid_key(*cid));
      return 0;
    };
    cb_.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* u, void*) {
      auto& c = cs(u);
      auto& s = c.ep->stream_for(c, id);
      // No credit is returned here. The flow-control window opens again when `Connection::read`
      // takes the data, which bounds what a slow reader can accumulate.
      if (len && !s.read_stopped) s.rx.emplace_back(data, data + len);
      if (len && s.read_stopped) {
        // Data for a stopped stream is thrown away, and its credit goes back at once. The
        // connection-wide window would otherwise shrink with every discarded byte.
        ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
        ngtcp2_conn_extend_max_offset(c.conn, len);
      }
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
      c.ep->notify();
      return 0;
    };
    cb_.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t len, void* u, void*) {
      auto& c = cs(u);
      auto it = c.streams.find(id);
      // Returning 0 means success to the library; an acknowledgement for an unknown stream changes
      // nothing.
      if (it == c.streams.end()) return 0;
      auto& s = it->second;
      s.acked = std::max(s.acked, offset + len);
      // Frees the chunks that are acknowledged as a whole. With chunks of 1000 and 500 bytes from
      // offset 0 and 1200 bytes acknowledged, the first goes, `send_base` becomes 1000 and the
      // second stays.
      while (!s.chunks.empty() && s.send_base + s.chunks.front().size() <= s.acked) {
        s.send_base += s.chunks.front().size();
        s.chunks.pop_front();
      }
      // Acknowledged bytes make room in the send buffer, which `wait_writable` may be waiting for.
      c.ep->notify();
      return 0;
    };
    cb_.stream_open = [](ngtcp2_conn*, std::int64_t id, void* u) {
      auto& c = cs(u);
      c.ep->stream_for(c, id);
      return 0;
    };
    cb_.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                          void* u, void*) {
      auto& c = cs(u);
      auto it = c.streams.find(id);
      if (it != c.streams.end()) {
        auto& s = it->second;
        // Done before the flags below are set and for both kinds of stream; one that was credited
        // earlier is skipped inside.
        credit_peer_stream(c.conn, s);
        // The entry stays in `streams` after the close, so data that was received and not yet read
        // remains available to `read`.
        s.closed = true;
        s.write_closed = true;
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.stop_code)
          s.stop_code = code;
        // A close with an application code acts as a reset for the reader, unless the end of the
        // data or an explicit reset was already seen; the first of these decides what `read`
        // reports.
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.rx_fin && !s.rx_reset) {
          s.rx_reset = true;
          s.reset_code = code;
        }
      }
      c.ep->notify();
      return 0;
    };
    cb_.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u,
                          void*) {
      auto& c = cs(u);
      auto& s = c.ep->stream_for(c, id);
      s.rx_reset = true;
      s.reset_code = code;
      // A two-way stream may still be sending after its receive side was reset, so its credit
      // waits for the close callback.
      if (s.kind == StreamKind::Uni) credit_peer_stream(c.conn, s);
      c.ep->notify();
      return 0;
    };
    cb_.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* u, void*) {
      auto& c = cs(u);
      auto it = c.streams.find(id);
      // Stream-level credit is what clears this flag; `pick_stream` looks at the connection-level
      // credit on its own.
      if (it != c.streams.end()) it->second.blocked = false;
      return 0;
    };
    cb_.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* u) {
      // A caller of `open_stream` may be waiting for the peer to allow another stream.
      cs(u).ep->notify();
      return 0;
    };
    cb_.extend_max_local_streams_uni = cb_.extend_max_local_streams_bidi;
    cb_.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
      cs(u).got_stateless_reset = true;
      return 0;
    };
    cb_.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* u) {
      auto& c = cs(u);
      // The handler runs on the thread that reads packets, inside the library call and with the
      // endpoint lock held. A `Connection` method that takes this lock would therefore deadlock
      // when called from it; `send_datagram` takes only the queue's own lock.
      if (c.dg_handler) {
        c.dg_handler(std::span<const std::uint8_t>(data, len));
        return 0;
      }
      c.dg_in.emplace_back(data, data + len);
      c.dg_in_bytes += len;
      // The oldest datagrams make way for new ones. A datagram larger than the whole buffer is
      // removed again in this loop, which then leaves the queue empty.
      while (c.dg_in_bytes > c.dg_in_cap && !c.dg_in.empty()) {
        c.dg_in_bytes -= c.dg_in.front().size();
        c.dg_in.pop_front();
      }
      c.ep->notify();
      return 0;
    };
  }

  void fill_settings(ngtcp2_settings& st, ngtcp2_tstamp ts) const {
    const auto& t = opts_.settings;
    ngtcp2_settings_default(&st);
    st.initial_ts = ts;
    st.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
    st.cc_algo = NGTCP2_CC_ALGO_BBR;
    if (t.mtu_discovery.enabled) {
      // Discovery may go up to the configured bound, but not past 1452, since `flush` offers the
      // library no more room than that per packet.
      st.max_tx_udp_payload_size = std::min<std::size_t>(t.mtu_discovery.upper_bound, kMaxPacket);
    } else {
      // A fixed MTU: packets use the initial MTU from the first one on and never grow.
      st.max_tx_udp_payload_size =
          std::clamp<std::size_t>(t.initial_mtu, NGTCP2_MAX_UDP_PAYLOAD_SIZE, kMaxPacket);
      // The size given above is to be used as it is, so the library must neither shape it nor
      // probe for a larger one. The clamp turns a configured 1500 into 1452 and 1000 into 1200.
      st.no_tx_udp_payload_size_shaping = 1;
      st.no_pmtud = 1;
    }
    st.max_window = t.receive_window;
    st.max_stream_window = t.stream_receive_window;
    st.handshake_timeout =
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(opts_.handshake_timeout).count());
    if (std::getenv("ZV_QUIC_DEBUG")) st.log_printf = debug_log;
  }

  // The library's qlog records are the congestion controller's feed; they are written
  // only for connections whose controller watches packets.
  static void enable_congestion_feed(const ConnState& c, ngtcp2_settings& st) {
    // Must be called between filling the settings and creating the connection, because the library
    // takes the record callback from the settings at creation.
    if (!c.cc || !c.cc->wants_records()) return;
    st.qlog.write = [](void* u, std::uint32_t, const void* data, std::size_t len) {
      if (auto& feed = cs(u).cc)
        feed->on_record(std::string_view(static_cast<const char*>(data), len));
    };
  }

  // Hands the controller a snapshot of the library's own figures with the records collected so
  // far. It runs after a packet was read, after a timer fired and at the end of a write round.
  void feed_congestion(ConnState& c, ngtcp2_tstamp ts) {
    if (!c.cc || !c.conn) return;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c.conn, &st);
    LibraryStats lib;
    lib.latest_rtt = std::chrono::nanoseconds(st.latest_rtt);
    lib.min_rtt = std::chrono::nanoseconds(st.min_rtt);
    lib.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    lib.initial_rtt = std::chrono::nanoseconds(st.initial_rtt);
    lib.pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
    // The library marks the lack of a sample with the largest timestamp, and the RTT values it
    // reports until then are not measured.
    lib.has_rtt_sample = st.first_rtt_sample_ts != UINT64_MAX;
    lib.cwnd = st.cwnd;
    lib.ssthresh = st.ssthresh;
    lib.bytes_in_flight = st.bytes_in_flight;
    lib.pacing_bytes_per_ns = st.pacing_rate;
    lib.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    lib.app_limited = c.app_limited;
    c.cc->drain(from_ts(ts), lib);
  }

  void fill_params(ngtcp2_transport_params& p) const {
    const auto& t = opts_.settings;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
    p.initial_max_streams_uni = t.max_concurrent_uni_streams;
    p.initial_max_stream_data_bidi_local = t.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    p.initial_max_stream_data_uni = t.stream_receive_window;
    p.initial_max_data = t.receive_window;
    p.max_idle_timeout =
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.max_idle_timeout).count());
    p.max_udp_payload_size = t.max_udp_payload;
    // No datagram receive buffer means no datagram support.
    p.max_datagram_frame_size =
        std::min<std::uint64_t>(t.datagram_receive_buffer, kMaxDatagramFrame);
    p.max_ack_delay = static_cast<ngtcp2_duration>(
        std::chrono::nanoseconds(t.ack_frequency.max_ack_delay).count());
    p.active_connection_id_limit = 4;
  }

  std::shared_ptr<ConnState> make_state(bool server, const sockaddr_storage& remote,
                                        std::shared_ptr<const TlsEndpointConfig> tls) {
    // Only fills in our side. The caller creates the library connection next and then calls
    // `attach_tls`; the state is put into `conns_` after both have succeeded.
    auto c = std::make_shared<ConnState>();
    c->ep = shared_from_this();
    c->server = server;
    c->local = local_;
    c->remote = remote;
    c->tls_cfg = std::move(tls);
    // The TLS layer reaches the connection through this function each time, so it works although
    // `conn` is still null at this point.
    c->ref.conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<ConnState*>(r->user_data)->conn;
    };
    // A raw pointer to the state that contains this very reference, so it is valid as long as the
    // TLS session owned by the same state.
    c->ref.conn_ref.user_data = c.get();
    c->ref.config = c->tls_cfg.get();
    c->dg_send_buffer = opts_.settings.datagram_send_buffer;
    c->dg_in_cap = opts_.settings.datagram_receive_buffer;
    c->max_stream_buffer = opts_.max_stream_buffer;
    if (const auto& factory = opts_.settings.congestion_controller)
      c->cc = std::make_unique<CongestionFeed>(
          factory->build(Clock::now(), opts_.settings.initial_mtu), opts_.settings.initial_mtu);
    return c;
  }

  // The path points into `c` and copies nothing, so it must not be used after `c` is gone or while
  // its addresses are being changed.
  ngtcp2_path path_of(ConnState& c) {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.local);
    p.local.addrlen = addr_len(c.local);
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote);
    p.remote.addrlen = addr_len(c.remote);
    return p;
  }

  Result<std::shared_ptr<ConnState>> attach_tls(std::shared_ptr<ConnState> c,
                                                std::string_view server_name) {
    // If this fails, the caller drops its reference and the destructor of the state frees the
    // library connection that already exists.
    int rv =
        tls_detail::new_session(*c->tls_cfg, &c->ref, server_name, &c->tls, opts_.keep_fixed_bit);
    if (rv != 0)
      return std::unexpected(
          Error{ErrorKind::Tls, static_cast<std::uint64_t>(-rv), gnutls_strerror(rv)});
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    const auto keep_alive = opts_.settings.keep_alive_interval;
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, keep_alive.count() > 0
                     ? static_cast<ngtcp2_duration>(std::chrono::nanoseconds(keep_alive).count())
                     : 0);
    return c;
  }

  Result<std::shared_ptr<ConnState>> new_client_conn(const sockaddr_storage& remote,
                                                     std::shared_ptr<const TlsEndpointConfig> tls,
                                                     std::string_view server_name) {
    // Nothing is registered until the connection and its TLS session both exist, so a failure at
    // any step needs no cleanup beyond letting `c` go.
    auto c = make_state(false, remote, std::move(tls));
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    random_bytes(dcid.data, kCidLen);
    random_bytes(scid.data, kCidLen);
    ngtcp2_settings st;
    const auto ts = now_ts();
    fill_settings(st, ts);
    enable_congestion_feed(*c, st);
    ngtcp2_transport_params params;
    fill_params(params);
    auto path = path_of(*c);
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb_, &st,
                                    &params, nullptr, c.get());
    if (rv != 0)
      return std::unexpected(
          Error{ErrorKind::Internal, static_cast<std::uint64_t>(-rv), ngtcp2_strerror(rv)});
    auto attached = attach_tls(c, server_name);
    if (!attached) return attached;
    // Only our own ID is registered, because the server addresses its packets to it.
    add_cid(*c, cid_key(scid));
    conns_.emplace(c.get(), c);
    return c;
  }

  void add_cid(ConnState& c, std::string key) {
    // The table holds weak references, so an ID does not keep its connection alive; the list in
    // `c` is there to find the keys again when the connection ends.
    cids_[key] = c.weak_from_this();
    c.cids.push_back(std::move(key));
  }
  void remove_cid(ConnState& c, const std::string& key) {
    auto it = cids_.find(key);
    // The key may have been taken over by another connection through `add_cid`, which overwrites,
    // so it is erased only when it still leads to this one.
    if (it != cids_.end() && it->second.lock().get() == &c) cids_.erase(it);
    std::erase(c.cids, key);
  }

  // Called by the library when it wants another ID to offer to the peer. Drawing is repeated until
  // the ID is unused in the routing table, as a duplicate would take packets away from another
  // connection.
  int new_cid(ConnState& c, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    for (;;) {
      random_bytes(cid->data, len);
      cid->datalen = len;
      if (!cids_.contains(cid_key(*cid))) break;
    }
    // The token is computed from the secret and the ID alone. `send_stateless_reset` can thus
    // produce it again for an ID whose connection is no longer known.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), cid) !=
        0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    add_cid(c, cid_key(*cid));
    return 0;
  }

  // Finds or creates the entry, so the callbacks need not rely on an order between opening and the
  // first data. The reference stays valid while other streams are added, as a map does not move
  // its entries.
  StreamState& stream_for(ConnState& c, std::int64_t id) {
    auto [it, fresh] = c.streams.try_emplace(id);
    if (fresh) {
      auto& s = it->second;
      s.id = id;
      s.kind = ngtcp2_is_bidi_stream(id) ? StreamKind::Bidi : StreamKind::Uni;
      s.local = ngtcp2_conn_is_local_stream(c.conn, id);
      // Exactly one entry per peer stream reaches `accept_stream`, since this branch runs only
      // when the entry is first created.
      if (!s.local) c.incoming.emplace_back(id, s.kind);
    }
    return it->second;
  }

  // Computes the largest payload for which a datagram fits both one packet on this path and the
  // frame limit announced by the peer. A result of 0 makes `send_datagram` refuse and `flush`
  // leave the queue alone.
  void update_datagram_limit(ConnState& c) {
    const auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
    // The parameters are absent until the peer has sent them, and a zero frame size means that it
    // takes no datagrams.
    if (!rp || rp->max_datagram_frame_size == 0) {
      c.max_dgram.store(0);
      return;
    }
    // The library never sends a packet larger than the peer's max_udp_payload_size.
    std::size_t path_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    if (rp->max_udp_payload_size)
      path_payload = std::min<std::size_t>(path_payload, rp->max_udp_payload_size);
    // With the overhead of 44 bytes, a path payload of 1200 leaves 1156 bytes and one of 1452
    // leaves 1408.
    const std::size_t by_path =
        path_payload > kDatagramOverhead ? path_payload - kDatagramOverhead : 0;
    const std::uint64_t f = rp->max_datagram_frame_size;
    // The peer's limit covers the whole frame, so its type byte and its length field come off. A
    // limit of 100 gives 99, whose length field takes 2 bytes, and so 97 bytes of payload.
    std::uint64_t by_frame = f > 1 ? f - 1 : 0;
    by_frame = by_frame > varint_len(by_frame) ? by_frame - varint_len(by_frame) : 0;
    c.max_dgram.store(static_cast<std::size_t>(std::min<std::uint64_t>(by_path, by_frame)));
  }

  void on_handshake_completed(ConnState& c) {
    // Limits the change to a connection that is still waiting; one that is already closing must
    // not go back to Open.
    if (c.phase != Phase::Handshaking) return;
    c.phase = Phase::Open;
    update_datagram_limit(c);
    // Any viewer key passes TLS, so completed connections nobody accepts are bounded too.
    const auto waiting = static_cast<std::size_t>(std::count_if(
        accept_q_.begin(), accept_q_.end(), [](const Incoming& i) { return i.conn != nullptr; }));
    // Failed attempts in the queue are not counted here, so they cannot crowd out completed
    // connections.
    if (c.server && waiting >= opts_.max_pending_handshakes)
      c.refuse = true;  // closed once the library call that completed it returns
    else if (c.server)
      accept_q_.push_back(Incoming{c.shared_from_this(), std::nullopt});
    // Wakes `accept` on a server and `connect` on a client, which both wait on this variable.
    cv_.notify_all();
  }

  // ---- packets ----

  void send_packet(const sockaddr_storage& to, const std::uint8_t* data, std::size_t len,
                   std::size_t seg) {
    if (sock_) {
      send_through_socket(to, data, len, seg);
      return;
    }
    // One message carries the whole batch; with the control data below the kernel cuts it into
    // packets of `seg` bytes.
    msghdr mh{};
    iovec iov{const_cast<std::uint8_t*>(data), len};
    mh.msg_name = const_cast<sockaddr_storage*>(&to);
    mh.msg_namelen = addr_len(to);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // The size is that of one 16-bit value with its header and padding, and the alignment is what
    // the header macros need to work on a plain char array.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))]{};
    // A segment size is worth passing only when the data is longer than one segment; a single
    // packet goes out as an ordinary send.
    if (seg && seg < len) {
      mh.msg_control = ctrl;
      mh.msg_controllen = sizeof(ctrl);
      auto* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const std::uint16_t s16 = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s16, sizeof(s16));
    }
    ssize_t n;
    do n = ::sendmsg(fd_, &mh, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      // These codes are taken to mean that segmentation was refused, but only for a send that
      // asked for it. On a plain send they fall through to the error counter.
      if (seg && seg < len && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        gso_ = false;  // the device cannot segment: fall back to one packet per call
        ZV_INFO(kLog, "сегментация UDP недоступна, пакеты уходят по одному",
                app::log::field("errno", errno));
        // Nothing of the batch has left yet, so all of it is sent again piece by piece. The zero
        // segment size keeps the inner calls out of this branch, so the recursion is one level
        // deep.
        for (std::size_t off = 0; off < len; off += seg)
          send_packet(to, data + off, std::min(seg, len - off), 0);
        return;
      }
      counters_->send_errors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Rounds up for a short last segment: two packets of 1452 bytes and one of 900 make 3804 bytes
    // and count as 3.
    const std::size_t packets = seg && seg < len ? (len + seg - 1) / seg : 1;
    if (packets > 1) counters_->gso_batches.fetch_add(1, std::memory_order_relaxed);
    counters_->packets_sent.fetch_add(packets, std::memory_order_relaxed);
    counters_->bytes_sent.fetch_add(len, std::memory_order_relaxed);
  }

  // Through the socket layer a would-block send is kept, with the batches written after
  // it, and they go out in order once the socket's poller reports writable; the write loop
  // stops producing packets meanwhile, so only what was already written waits.
  void send_through_socket(const sockaddr_storage& to, const std::uint8_t* data, std::size_t len,
                           std::size_t seg) {
    // While older batches wait, a new one may not try the socket even if it has become writable,
    // as it would overtake them.
    if (!blocked_.empty()) {
      if (blocked_.size() >= kMaxBlockedBatches) {
        counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // The bytes are copied because `data` usually points into `batch_`, which is filled again
      // right after this call.
      blocked_.push_back(Blocked{to, Bytes(data, data + len), seg});
      return;
    }
    if (!try_send(to, std::span<const std::uint8_t>(data, len), seg))
      blocked_.push_back(Blocked{to, Bytes(data, data + len), seg});
  }

  // One send through the socket layer; false when it would block (nothing was sent).
  bool try_send(const sockaddr_storage& to, std::span<const std::uint8_t> data, std::size_t seg) {
    Transmission t;
    t.destination = to;
    t.contents = data;
    if (seg && seg < data.size()) t.segment_size = seg;
    auto r = sock_->send_now(t);
    if (!r && is_would_block(r.error())) return false;
    // The data is lost on a real error, yet the result is true: false is kept for would-block,
    // where the caller has to hold on to the data.
    if (!r) {
      counters_->send_errors.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    counters_->packets_sent.fetch_add(seg && seg < data.size() ? (data.size() + seg - 1) / seg : 1,
                                      std::memory_order_relaxed);
    counters_->bytes_sent.fetch_add(data.size(), std::memory_order_relaxed);
    return true;
  }

  // Sends the kept batches once the poller allows; true when sending may go on.
  bool retry_blocked(PollContext& cx) {
    // Each pass removes the front batch or returns, so the loop ends. When the poller is not
    // ready, it has been given `cx` to register what the thread should wait for.
    while (!blocked_.empty()) {
      // Without a poller the socket is assumed writable, and `try_send` finds out whether it is.
      const auto w = poller_ ? poller_->poll_writable(cx) : WritePoll::ok();
      if (!w.ready) return false;
      if (w.error) {
        counters_->send_errors.fetch_add(1, std::memory_order_relaxed);
        // The batch is given up after a poller error, and the next one gets its own attempt.
        blocked_.pop_front();
        continue;
      }
      const Blocked& b = blocked_.front();
      if (!try_send(b.to, b.data, b.seg)) return false;
      // Removed only after the send took it, as `b` refers to this element and a would-block must
      // leave it at the front.
      blocked_.pop_front();
    }
    return true;
  }

  // Packets of one connection collect into a GSO batch of equal-size segments.
  void queue_packet(const sockaddr_storage& to, std::size_t offset, std::size_t len) {
    // The new packet already lies at `offset`, directly behind the batch. Segments must share one
    // destination and one size, and only the last may be shorter: after 1452, 1452 and 900 bytes
    // the next packet starts a new batch, whatever its size.
    if (batch_count_ > 0 && (std::memcmp(&batch_to_, &to, sizeof(to)) != 0 || len > batch_seg_ ||
                             !gso_ || batch_count_ >= max_segments_ || batch_short_)) {
      // Send the batch before the new packet, then move the new one to the front.
      send_packet(batch_to_, batch_.data(), offset, batch_count_ > 1 ? batch_seg_ : 0);
      // The regions can overlap when the new packet is longer than the batch before it, hence
      // memmove.
      std::memmove(batch_.data(), batch_.data() + offset, len);
      batch_len_ = 0;
      batch_count_ = 0;
      offset = 0;
    }
    if (batch_count_ == 0) {
      batch_to_ = to;
      batch_seg_ = len;
      batch_short_ = false;
    } else if (len < batch_seg_) {
      batch_short_ = true;  // a shorter segment ends the batch
    }
    batch_len_ = offset + len;
    ++batch_count_;
    // Without segmentation a batch is a single packet. `gso_` is read again for each packet, as a
    // failed send may have switched it off.
    if (!gso_) flush_batch();
  }

  void flush_batch() {
    if (batch_count_ == 0) return;
    send_packet(batch_to_, batch_.data(), batch_len_, batch_count_ > 1 ? batch_seg_ : 0);
    batch_len_ = 0;
    batch_count_ = 0;
  }

  StreamState* pick_stream(ConnState& c) {
    // With the connection's flow-control credit used up only a bare FIN can still go.
    const bool conn_blocked = ngtcp2_conn_get_max_data_left(c.conn) == 0;
    // When the connection's credit is gone, a stream whose bytes are all sent can still be chosen,
    // as its FIN needs no credit.
    auto eligible = [&](const StreamState& s) {
      return s.can_send() && s.has_data() && (!conn_blocked || s.sent == s.written);
    };
    StreamState* best = nullptr;
    int best_level = -1;
    // Finds the highest level that has something to send; lower levels wait until no stream of
    // that level is eligible.
    for (auto& [id, s] : c.streams)
      if (eligible(s) && s.priority > best_level) best_level = s.priority;
    if (best_level < 0) return nullptr;
    auto cur = c.rr_cursor.find(static_cast<std::uint8_t>(best_level));
    // Stream IDs start at 0, so -1 lets the first turn begin with the lowest ID.
    const std::int64_t after = cur == c.rr_cursor.end() ? -1 : cur->second;
    StreamState* first = nullptr;
    for (auto& [id, s] : c.streams) {
      if (!eligible(s) || s.priority != best_level) continue;
      if (!first) first = &s;
      // The map is ordered by ID, so the first match after the cursor is the next in turn. With
      // streams 0, 4 and 8 ready and 4 served last, 8 comes next, and then the search wraps to 0.
      if (id > after) {
        best = &s;
        break;
      }
    }
    // Nothing lies behind the cursor, so the round starts over; `first` is set because some stream
    // had `best_level`.
    if (!best) best = first;
    c.rr_cursor[static_cast<std::uint8_t>(best_level)] = best->id;
    return best;
  }

  // Whether anything waits to be written (the write loop stopped for another reason).
  bool has_pending_data(ConnState& c) {
    {
      // Held only for the check, so senders of datagrams are not kept waiting during the walk over
      // the streams.
      std::lock_guard lk(c.dg_mu);
      if (!c.dg_out.empty()) return true;
    }
    for (const auto& [id, s] : c.streams)
      if (s.can_send() && s.has_data()) return true;
    return false;
  }

  // Writes whatever the connection has to send. Returns false when the connection died.
  bool flush(ConnState& c, ngtcp2_tstamp ts) {
    // The other phases count as success: a closing connection sends its stored packet from
    // `conn_read` and nothing from here.
    if (c.phase != Phase::Handshaking && c.phase != Phase::Open) return true;
    if (!blocked_.empty()) return true;  // the socket layer is not writable yet
    std::size_t packets = 0, bytes = 0;
    const std::size_t max_len = kMaxPacket;
    // Bounds the work done for one connection under the lock. A pass produces a packet, adds a
    // frame to the packet in progress or marks a stream, so one packet can take several passes.
    for (int guard = 0; guard < 4096; ++guard) {
      // With 16 full packets batched, 23232 + 1452 equals the buffer size of 24684, so one more
      // packet still fits behind them and `queue_packet` then sends the full batch first.
      if (batch_len_ + max_len > batch_.size()) flush_batch();
      std::uint8_t* dest = batch_.data() + batch_len_;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize nwrite = 0;

      // Datagrams go before stream data.
      std::pair<Bytes, std::uint64_t> dg;
      bool have_dg = false;
      // With a limit of 0 the queue is left untouched, and the test on the phase keeps datagrams
      // out of the handshake.
      if (c.phase == Phase::Open && c.max_dgram.load() > 0) {
        std::lock_guard lk(c.dg_mu);
        if (!c.dg_out.empty()) {
          dg = std::move(c.dg_out.front());
          c.dg_out.pop_front();
          have_dg = true;
        }
      }
      if (have_dg) {
        int accepted = 0;
        ngtcp2_vec v{dg.first.data(), dg.first.size()};
        // The flag for more data lets the library leave the packet open, so that further datagrams
        // or stream data can fill the rest of it.
        nwrite = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, dest, max_len, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dg.second, &v, 1, ts);
        // The datagram leaves the queue for good when it was taken or when it was refused for a
        // reason of its own. In the remaining cases, such as no room in the congestion window, it
        // goes back to the front and keeps its place.
        if (accepted || (nwrite < 0 && nwrite != NGTCP2_ERR_WRITE_MORE &&
                         !ngtcp2_err_is_fatal(static_cast<int>(nwrite)))) {
          // The space is given back at this point and not when the datagram was popped, so a
          // datagram that returns to the queue has been counted all along.
          c.dg_out_bytes.fetch_sub(dg.first.size());
          if (!accepted) counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        } else {
          std::lock_guard lk(c.dg_mu);
          c.dg_out.push_front(std::move(dg));
        }
        // The packet is not finished. The next pass must continue in the same buffer, which it
        // does because `batch_len_` has not changed and `dest` comes out equal.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          continue;
        }
        if (nwrite < 0) {
          if (ngtcp2_err_is_fatal(static_cast<int>(nwrite)))
            return fail_conn(c, static_cast<int>(nwrite));
          continue;  // refused datagram (too large for the peer): dropped and counted
        }
        // Zero means that the library may not send now, because of congestion control or pacing;
        // its expiry timer tells when to try again.
        if (nwrite == 0) break;
      } else if (StreamState* s = c.phase == Phase::Open ? pick_stream(c) : nullptr) {
        ngtcp2_vec vecs[16];
        std::size_t nv = 0;
        // Walks the chunks with their stream offsets to find the bytes that were not sent yet.
        // With two chunks of 1000 bytes from offset 0 and `sent` at 1500, the first is skipped and
        // the second is offered from its byte 500 on.
        std::uint64_t off = s->send_base;
        for (auto& ch : s->chunks) {
          const std::uint64_t end = off + ch.size();
          if (end > s->sent && nv < 16) {
            const std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
            vecs[nv++] = ngtcp2_vec{ch.data() + skip, ch.size() - skip};
          }
          off = end;
        }
        // FIN may be announced only if the vectors reach the end of the written data. With more
        // than 16 chunks and all 16 vectors in use it waits for a later pass.
        const bool all = off == s->written && (nv < 16 || s->chunks.size() <= 16);
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        // Stays at -1 when no frame of this stream went into the packet, which differs from 0, the
        // result for a bare FIN.
        ngtcp2_ssize ndatalen = -1;
        nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, max_len, &ndatalen, flags,
                                           s->id, vecs, nv, ts);
        if (ndatalen >= 0) {
          s->sent += static_cast<std::uint64_t>(ndatalen);
          // The library may accept fewer bytes than offered, and then the FIN was not included; it
          // is offered again together with the rest.
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Takes the stream out of `pick_stream` until its credit grows; without this the loop
          // would choose it again at once.
          s->blocked = true;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // The send side is over for the library, so the stream is skipped from now on while its
          // receive side stays usable.
          s->write_closed = true;
          continue;
        }
        if (nwrite < 0) return fail_conn(c, static_cast<int>(nwrite));
        if (nwrite == 0) break;
      } else {
        // No application data is ready, so stream -1 asks for whatever the library itself has:
        // handshake data, acknowledgements, probes. The call also completes a packet that the
        // passes before left open.
        nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, max_len, nullptr,
                                           NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        if (nwrite < 0) return fail_conn(c, static_cast<int>(nwrite));
        if (nwrite == 0) break;
      }
      // Zeroed before the copy, because destinations are compared with memcmp and leftover bytes
      // would split a batch. The address comes from the library, which may send to a path other
      // than the current one.
      sockaddr_storage to{};
      std::memcpy(&to, ps.path.remote.addr, ps.path.remote.addrlen);
      queue_packet(to, batch_len_, static_cast<std::size_t>(nwrite));
      ++packets;
      bytes += static_cast<std::size_t>(nwrite);
      if (!blocked_.empty()) break;  // the rest waits until the socket layer is writable
    }
    if (packets) {
      // Tells the library when this burst was sent, from which it computes the pacing of the next
      // one.
      ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    }
    if (c.cc && c.cc->wants_records()) {
      // Data left over means that congestion control, pacing or the socket stopped the loop; with
      // nothing left the application was the limit.
      c.app_limited = !has_pending_data(c);
      feed_congestion(c, ts);
    }
    // The usable packet size can change with path discovery, so the limit for `send_datagram`
    // follows it after each write round.
    if (c.phase == Phase::Open) update_datagram_limit(c);
    return true;
  }

  // A fatal library error: close with a code derived from it, never crash.
  bool fail_conn(ConnState& c, int liberr) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // Before the handshake is complete any fatal error is reported as a failed handshake,
    // afterwards as an internal one.
    ErrorKind kind = c.phase == Phase::Handshaking ? ErrorKind::Handshake : ErrorKind::Internal;
    std::string reason = ngtcp2_strerror(liberr);
    if (liberr == NGTCP2_ERR_CRYPTO) {
      // The peer receives the alert raised by the TLS library. Locally a recorded verification
      // failure replaces the general text, as it says what was wrong with the certificate or key.
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      kind = ErrorKind::Handshake;
      if (!c.ref.verify_failure.empty()) reason = c.ref.verify_failure;
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    write_close(c, ccerr, CloseInfo{kind, ccerr.error_code, reason});
    return false;
  }

  // A server connection that ends before its handshake completed: the acceptor hears of it
  // when the endpoint reports failed attempts (the oldest report goes first when too many
  // wait). Shutting down reports nothing.
  void report_failed_attempt(const ConnState& c, const CloseInfo& info) {
    // Relies on the phase at the moment of the call, so callers run it before they change the
    // phase.
    if (!c.server || c.phase != Phase::Handshaking || !opts_.report_failed_handshakes ||
        shutting_down_)
      return;
    std::size_t failures = 0;
    for (const auto& i : accept_q_) failures += i.failure.has_value();
    // Failures have their own bound and push out only other failures; completed connections in the
    // same queue are not touched.
    if (failures >= opts_.max_pending_handshakes) {
      auto oldest = std::find_if(accept_q_.begin(), accept_q_.end(),
                                 [](const Incoming& i) { return i.failure.has_value(); });
      accept_q_.erase(oldest);
    }
    accept_q_.push_back(Incoming{nullptr, Error{info.kind, info.code, info.reason}});
    cv_.notify_all();
  }

  void write_close(ConnState& c, const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
    // Comes before the phase is set to Closing below, as the report goes out only for a connection
    // that is still handshaking.
    report_failed_attempt(c, info);
    if (c.phase == Phase::Handshaking && c.server) {
      counters_->handshakes_failed.fetch_add(1, std::memory_order_relaxed);
      ZV_WARN(kLog, "рукопожатие с клиентом не удалось",
              app::log::text("peer", address_text(c.remote)), app::log::field("code", info.code),
              app::log::text("reason", info.reason));
    }
    c.close = std::move(info);
    Bytes pkt(kMaxPacket);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, pkt.data(), pkt.size(),
                                                      &ccerr, now_ts());
    if (n > 0) {
      pkt.resize(static_cast<std::size_t>(n));
      // Packets written earlier leave before the close, since a peer that has seen the close
      // ignores what follows it.
      flush_batch();
      send_packet(c.remote, pkt.data(), pkt.size(), 0);
      c.close_packet = std::move(pkt);
    }
    // Entered even when no close packet could be built; `conn_read` then finds `close_packet`
    // empty and answers nothing.
    c.phase = Phase::Closing;
    // Three probe timeouts, for example 300 ms at a timeout of 100 ms, leave time for late packets
    // to be answered with the stored close.
    c.phase_deadline = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn));
    cv_.notify_all();
  }

  void enter_draining(ConnState& c, CloseInfo info) {
    report_failed_attempt(c, c.close.value_or(info));
    // A reason that was recorded earlier is kept, so all callers see the first cause of the end.
    if (!c.close) c.close = std::move(info);
    c.phase = Phase::Draining;
    c.phase_deadline = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn));
    cv_.notify_all();
  }

  void finish_conn(ConnState& c, CloseInfo info) {
    report_failed_attempt(c, c.close.value_or(info));
    if (!c.close) c.close = std::move(info);
    // Marks the connection and leaves it in `conns_`, because callers may be in the middle of a
    // loop; `reap` removes it at the end of the round.
    c.phase = Phase::Closed;
    for (auto& k : c.cids) {
      auto it = cids_.find(k);
      // Checks the owner for the same reason as `remove_cid`: the key may belong to another
      // connection by now.
      if (it != cids_.end() && it->second.lock().get() == &c) cids_.erase(it);
    }
    c.cids.clear();
    cv_.notify_all();
  }

  CloseInfo peer_close_info(ConnState& c) {
    // A reset carries no close frame, so the library has no code or reason to offer and the flag
    // set by its callback decides.
    if (c.got_stateless_reset) return CloseInfo{ErrorKind::StatelessReset, 0, {}};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
      return CloseInfo{ErrorKind::ApplicationClosed, ccerr.error_code, reason};
    return CloseInfo{c.phase == Phase::Handshaking ? ErrorKind::Handshake : ErrorKind::PeerClosed,
                     ccerr.error_code, reason};
  }

  void conn_read(ConnState& c, const std::uint8_t* data, std::size_t len,
                 const sockaddr_storage& from, ngtcp2_tstamp ts) {
    // In these two phases nothing may be sent in reply, and the library has no further use for the
    // packet.
    if (c.phase == Phase::Draining || c.phase == Phase::Closed) return;
    if (c.phase == Phase::Closing) {
      // The peer evidently missed the close or has sent more since, so it gets the same bytes
      // again. The answer goes to the address the packet came from.
      if (!c.close_packet.empty())
        send_packet(from, c.close_packet.data(), c.close_packet.size(), 0);
      return;
    }
    ngtcp2_path path{};
    // Copies, because the path takes non-const pointers and the library may change `c` through
    // callbacks during the call.
    sockaddr_storage local = c.local;
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    path.local.addrlen = addr_len(local);
    sockaddr_storage remote = from;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.remote.addrlen = addr_len(remote);
    ngtcp2_pkt_info pi{};
    // The callbacks run inside this call: stream data, acknowledgements and the end of the
    // handshake are already applied to `c` when it returns.
    const int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, ts);
    if (rv != 0) {
      switch (rv) {
        case NGTCP2_ERR_DRAINING:
          enter_draining(c, peer_close_info(c));
          return;
        case NGTCP2_ERR_DROP_CONN:
          finish_conn(c, CloseInfo{ErrorKind::Internal, 0, ngtcp2_strerror(rv)});
          return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
          finish_conn(c, CloseInfo{ErrorKind::Handshake, 0, "сервер не поддерживает версию QUIC"});
          return;
        // The packet was ignored by the library, so the connection and the congestion figures stay
        // as they were.
        case NGTCP2_ERR_DISCARD_PKT:
          return;
        default:
          fail_conn(c, rv);
          return;
      }
    }
    // Acts on the decision taken in `on_handshake_completed`. The close is written here, after the
    // library call has returned, since it is another call on the same connection.
    if (c.refuse) {
      c.refuse = false;
      close_conn(c, false, NGTCP2_CONNECTION_REFUSED, "очередь приёма соединений полна",
                 ErrorKind::LocallyClosed);
      return;
    }
    // The packet came from a new address. The stored one follows the library's current path and
    // not the packet itself, so it changes only after the library has switched over.
    if (std::memcmp(&c.remote, &from, sizeof(from)) != 0) {
      const ngtcp2_path* cur = ngtcp2_conn_get_path(c.conn);
      if (cur && cur->remote.addrlen <= sizeof(c.remote))
        std::memcpy(&c.remote, cur->remote.addr, cur->remote.addrlen);
    }
    feed_congestion(c, ts);
  }

  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to) {
    std::uint8_t buf[256];
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    const std::uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
    // The connection IDs are swapped in the reply: the client's source ID becomes the destination,
    // so the client recognises the answer as its own.
    const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid,
                                                        vc.scidlen, vc.dcid, vc.dcidlen, sv, 1);
    if (n <= 0) return;
    counters_->version_negotiations_sent.fetch_add(1, std::memory_order_relaxed);
    send_packet(to, buf, static_cast<std::size_t>(n), 0);
  }

  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t received,
                            const sockaddr_storage& to) {
    // Only smaller than what arrived (no loops between two endpoints), and rate-limited.
    constexpr std::size_t kMin =
        NGTCP2_STATELESS_RESET_TOKENLEN + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1;
    // A connection ID is needed to derive the token, and a packet this small leaves no room for a
    // reset that is shorter than it and still well-formed.
    if (received <= kMin + 1 || vc.dcidlen == 0) return;
    const auto now = Clock::now();
    // One interval for the whole endpoint, whichever peers the packets come from.
    if (last_reset_ && now - *last_reset_ < opts_.stateless_reset_interval) return;
    last_reset_ = now;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &cid) !=
        0)
      return;
    // One byte less than what arrived, but at most 43: a packet of 30 bytes allows 29, one of 1200
    // bytes allows 43. The random part is what remains after the token and one more byte.
    const std::size_t total = std::min<std::size_t>(received - 1, 43);
    std::uint8_t rnd[64];
    random_bytes(rnd, sizeof(rnd));
    std::uint8_t buf[64];
    const auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof(buf), token, rnd,
                                                    total - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
    if (n <= 0) return;
    counters_->stateless_resets_sent.fetch_add(1, std::memory_order_relaxed);
    send_packet(to, buf, static_cast<std::size_t>(n), 0);
  }

  void accept_new(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                  ngtcp2_tstamp ts) {
    if (!opts_.tls_server) return;
    ngtcp2_pkt_hd hd;
    // Checks that the packet can open a connection at all, before any state is created for it.
    if (ngtcp2_accept(&hd, data, len) != 0) {
      counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Counted afresh from the table for each new attempt, so connections that finish, fail or get
    // reaped free their place without further bookkeeping.
    std::size_t handshaking = 0;
    for (auto& [p, c] : conns_) handshaking += c->phase == Phase::Handshaking;
    if (handshaking >= opts_.max_pending_handshakes) {
      counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto c = make_state(true, from, opts_.tls_server);
    ngtcp2_cid scid;
    do {
      scid.datalen = kCidLen;
      // Repeated until the ID is unused, for the same reason as in `new_cid`.
      random_bytes(scid.data, kCidLen);
    } while (cids_.contains(cid_key(scid)));
    ngtcp2_settings st;
    fill_settings(st, ts);
    enable_congestion_feed(*c, st);
    ngtcp2_transport_params params;
    fill_params(params);
    // The client compares this with the ID it chose for its first packet, so it has to be the one
    // from the received header.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret_.data(),
                                                 secret_.size(), &scid);
    auto path = path_of(*c);
    int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb_, &st,
                                    &params, nullptr, c.get());
    if (rv != 0) {
      counters_->handshakes_failed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // `c` is not in any table yet, so returning here destroys it together with the library
    // connection.
    if (!attach_tls(c, {})) {
      counters_->handshakes_failed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Registered before the packet is read, because the library may ask for more IDs during that
    // call and `new_cid` checks them against this table.
    add_cid(*c, cid_key(scid));
    // The client keeps using the ID it invented until it has learned ours, so its repeated first
    // packets must lead to this connection and not open another.
    add_cid(*c, cid_key(hd.dcid));
    conns_.emplace(c.get(), c);
    // The packet that opened the connection also carries the first handshake data and is now
    // processed like any other.
    conn_read(*c, data, len, from, ts);
  }

  void on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                   ngtcp2_tstamp ts) {
    counters_->packets_received.fetch_add(1, std::memory_order_relaxed);
    counters_->bytes_received.fetch_add(len, std::memory_order_relaxed);
    ngtcp2_version_cid vc;
    // Long headers state the length of their IDs; for short ones the fixed length passed here is
    // used.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      // Answered only on a server and only for packets of full initial size, so a small packet
      // does not draw a larger reply.
      if (opts_.tls_server && len >= 1200) send_version_negotiation(vc, from);
      return;
    }
    if (rv != 0) {
      counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != cids_.end()) {
      // The entry can outlast its connection, as it holds a weak reference; the packet is then
      // treated like one with an unknown ID.
      if (auto c = it->second.lock()) {
        conn_read(*c, data, len, from, ts);
        return;
      }
    }
    // The top bit marks a long header. With an unknown ID such a packet can be the start of a
    // connection, while a short header belongs to one that should already exist.
    if (data[0] & 0x80) {
      if (opts_.tls_server) accept_new(data, len, from, ts);
      return;
    }
    // A stateless reset carries no connection ID of ours: offer the packet to the
    // connections with that peer, which check its token.
    bool known_peer = false;
    for (auto& c : all_conns()) {
      if (c->phase != Phase::Open || std::memcmp(&c->remote, &from, sizeof(from)) != 0) continue;
      known_peer = true;
      conn_read(*c, data, len, from, ts);
    }
    // A peer with an open connection here gets no reset, as its packet has just been judged by
    // that connection.
    if (!known_peer) send_stateless_reset(vc, len, from);
  }

  void handle_timers(ngtcp2_tstamp ts) {
    const auto now = from_ts(ts);
    for (auto& c : all_conns()) {
      // For these phases our own deadline counts, and the library's timers are not consulted any
      // more.
      if (c->phase == Phase::Closing || c->phase == Phase::Draining) {
        if (now >= c->phase_deadline) finish_conn(*c, c->close.value_or(CloseInfo{}));
        continue;
      }
      if (c->phase == Phase::Closed) continue;
      // One call deals with whatever is due, such as loss detection or the idle limit. Packets
      // that result from it are written by the `flush` that follows in the same round.
      if (ngtcp2_conn_get_expiry(c->conn) <= ts) {
        const int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
        if (rv == 0) feed_congestion(*c, ts);
        // The idle timeout ends the connection without a packet to the peer, whose own timer runs
        // as well.
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          finish_conn(*c, CloseInfo{ErrorKind::IdleTimeout, 0, "истёк таймаут простоя"});
        } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          if (c->server) {
            counters_->handshakes_failed.fetch_add(1, std::memory_order_relaxed);
            ZV_INFO(kLog, "рукопожатие не завершилось вовремя",
                    app::log::text("peer", address_text(c->remote)));
          }
          finish_conn(
              *c, CloseInfo{ErrorKind::HandshakeTimeout, 0, "рукопожатие не завершилось вовремя"});
        } else if (rv != 0) {
          fail_conn(*c, rv);
        }
      }
    }
  }

  // The earliest moment at which some connection needs attention; UINT64_MAX means that none does
  // and the loop may sleep until a descriptor wakes it.
  ngtcp2_tstamp next_deadline() {
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& [p, c] : conns_) {
      if (c->phase == Phase::Closing || c->phase == Phase::Draining)
        next = std::min(next, to_ts(c->phase_deadline));
      else if (c->phase != Phase::Closed)
        next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
    }
    return next;
  }

  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->phase == Phase::Closed) {
        // Drops only the table's reference. Handles held by the application keep the state and can
        // still read what was received.
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The driver's side of a poll round: the descriptors and the time to wait for.
  class DriverContext final : public PollContext {
   public:
    explicit DriverContext(std::shared_ptr<Waker> w) : waker_(std::move(w)) {}
    std::shared_ptr<Waker> waker() const override { return waker_; }
    void wait_readable(int fd) override { add(fd, POLLIN); }
    void wait_writable(int fd) override { add(fd, POLLOUT); }
    void wake_at(Clock::time_point at) override {
      // Keeps the earliest request, so several callers in one round may each ask for their own
      // time.
      if (!at_ || at < *at_) at_ = at;
    }
    void add(int fd, short ev) {
      // Merges requests for one descriptor into one entry: a wait for reading and another for
      // writing give a single entry with both events.
      for (auto& p : fds)
        if (p.fd == fd) {
          p.events |= ev;
          return;
        }
      fds.push_back(pollfd{fd, ev, 0});
    }
    void reset() {
      fds.clear();
      at_.reset();
    }
    std::vector<pollfd> fds;
    std::optional<Clock::time_point> at_;

   private:
    std::shared_ptr<Waker> waker_;
  };

  class DriverWaker final : public Waker {
   public:
    // Holds the endpoint weakly, because the socket layer may keep the waker for long and should
    // not keep the endpoint alive with it.
    explicit DriverWaker(std::weak_ptr<EndpointImpl> ep) : ep_(std::move(ep)) {}
    void wake() override {
      if (auto ep = ep_.lock()) ep->wake();
    }

   private:
    std::weak_ptr<EndpointImpl> ep_;
  };

  // The loop used with a supplied socket layer. Each round receives, retries kept batches, runs
  // timers, writes and reaps under the lock, then waits without it. What to wait for is gathered
  // in `cx` by the socket layer during the round, next to the library's deadline and the wake-up
  // descriptor.
  void run_over_socket() {
    // Several buffers per receive call; with receive coalescing one buffer holds several
    // datagrams of `stride` bytes each (the last may be shorter).
    const std::size_t nbufs = kRecvBuffers;
    std::vector<std::uint8_t> storage(kRecvBuffer * nbufs);
    std::vector<std::span<std::uint8_t>> bufs;
    for (std::size_t i = 0; i < nbufs; ++i)
      bufs.emplace_back(storage.data() + i * kRecvBuffer, kRecvBuffer);
    std::vector<RecvMeta> metas(nbufs);
    DriverContext cx(std::make_shared<DriverWaker>(weak_from_this()));
    for (;;) {
      // Requests from the last round are dropped; each layer registers again when it finds that it
      // is not ready.
      cx.reset();
      std::unique_lock lk(mu_);
      if (stopped_) break;
      for (int i = 0; i < 256; ++i) {
        const auto r = sock_->poll_receive(cx, bufs, metas);
        if (!r.ready) break;
        if (r.error) {
          // The socket layer keeps serving; try again shortly.
          counters_->receive_errors.fetch_add(1, std::memory_order_relaxed);
          // The pause keeps a lasting error from turning the loop into a busy one, as the error
          // may come back at once.
          cx.wake_at(Clock::now() + std::chrono::milliseconds(5));
          break;
        }
        for (std::size_t b = 0; b < std::min(r.count, nbufs); ++b) {
          const std::size_t len = std::min(metas[b].len, bufs[b].size());
          // Without a stride the whole buffer is one datagram. With 3000 bytes and a stride of
          // 1200 there are three, of 1200, 1200 and 600 bytes; an empty buffer yields none.
          const std::size_t stride = metas[b].stride ? metas[b].stride : len;
          for (std::size_t off = 0; off < len; off += stride)
            on_datagram(bufs[b].data() + off, std::min(stride, len - off), metas[b].source,
                        now_ts());
        }
      }
      // Done before new packets are written, so the kept ones go first. When it fails, the write
      // step is left out for this round.
      const bool writable = retry_blocked(cx);
      const auto ts = now_ts();
      handle_timers(ts);
      if (writable)
        for (auto& c : all_conns()) flush(*c, ts);
      flush_batch();
      reap();
      ngtcp2_tstamp deadline = next_deadline();
      // Read while the lock is still held, as other threads can add to `blocked_` through their
      // own sends.
      const bool still_blocked = !blocked_.empty();
      lk.unlock();
      cv_.notify_all();

      auto until = deadline == UINT64_MAX ? std::optional<Clock::time_point>{}
                                          : std::optional(from_ts(deadline));
      // A connection that could not write may have a deadline in the past. Waiting at least one
      // millisecond stops the loop from spinning on it until the socket becomes writable.
      if (still_blocked && until)
        until = std::max(*until, Clock::now() + std::chrono::milliseconds(1));
      if (cx.at_ && (!until || *cx.at_ < *until)) until = cx.at_;
      timespec tsp{};
      timespec* tp = nullptr;
      if (until) {
        // A moment that has already passed gives a wait of zero, as ppoll refuses a negative time.
        const auto wait = std::max<Clock::duration>(*until - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        tsp.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        tsp.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        tp = &tsp;
      }
      // Added last, which is why the result is read from `back()` below. The next `reset()` takes
      // it out again.
      cx.fds.push_back(pollfd{wake_fd_, POLLIN, 0});
      ::ppoll(cx.fds.data(), cx.fds.size(), tp, nullptr);
      if (cx.fds.back().revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto rd = ::read(wake_fd_, &v, sizeof(v));
      }
      // Cleared after the descriptor was read and before the next round takes the lock. A call
      // that skipped its write before this line has already made its change, and the coming round
      // sees it; a later call writes to the descriptor again.
      wake_pending_.store(false);
    }
  }

  void run() {
    // The rest of this function serves the endpoint's own descriptor and never touches the socket
    // layer.
    if (sock_) {
      run_over_socket();
      return;
    }
    std::vector<std::uint8_t> rbuf(kRecvBuffer);
    for (;;) {
      ngtcp2_tstamp deadline;
      {
        std::lock_guard lk(mu_);
        if (stopped_) break;
        // Computed under the lock and used after it is released. A caller that adds something more
        // urgent meanwhile interrupts the wait through `wake()`.
        deadline = next_deadline();
      }
      timespec tsp{};
      timespec* tp = nullptr;
      if (deadline != UINT64_MAX) {
        const auto now = now_ts();
        const std::uint64_t wait = deadline > now ? deadline - now : 0;
        tsp.tv_sec = static_cast<time_t>(wait / 1'000'000'000ull);
        tsp.tv_nsec = static_cast<long>(wait % 1'000'000'000ull);
        tp = &tsp;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::ppoll(fds, 2, tp, nullptr);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof(v));
      }
      wake_pending_.store(false);
      std::unique_lock lk(mu_);
      // Checked again, since the stop may have come while the thread slept, and the connection
      // tables are empty after it.
      if (stopped_) break;
      // A pending socket error has to be fetched by a receive call as well; left alone, it would
      // make ppoll return at once each time.
      if (fds[0].revents & (POLLIN | POLLERR)) {
        // A bound on packets per round lets timers and writes have their turn. What remains in the
        // socket makes the next ppoll return immediately.
        for (int i = 0; i < 256; ++i) {
          sockaddr_storage from{};
          iovec iov{rbuf.data(), rbuf.size()};
          msghdr mh{};
          mh.msg_name = &from;
          mh.msg_namelen = sizeof(from);
          mh.msg_iov = &iov;
          mh.msg_iovlen = 1;
          const ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            counters_->receive_errors.fetch_add(1, std::memory_order_relaxed);
            ZV_DEBUG(kLog, "ошибка приёма UDP пропущена", app::log::field("errno", errno));
            break;  // receive errors are counted; they never end the endpoint or a connection
          }
          // An empty datagram holds no packet, and a truncated one cannot be decrypted, so both
          // are counted and skipped.
          if (n == 0 || (mh.msg_flags & MSG_TRUNC)) {
            counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          on_datagram(rbuf.data(), static_cast<std::size_t>(n), from, now_ts());
        }
      }
      const auto ts = now_ts();
      handle_timers(ts);
      // `wake()` does not say which connection has something to send, so each is offered a turn;
      // one with nothing to write returns quickly.
      for (auto& c : all_conns()) flush(*c, ts);
      flush_batch();
      reap();
      lk.unlock();
      // One notification per round, after the lock is free, covers all that changed in it,
      // including connections removed by `reap()`, which `wait_idle` looks for.
      cv_.notify_all();
    }
  }

 public:
  // Connection handle helpers (endpoint lock held by the caller).
  void flush_now(ConnState& c) {
    flush(c, now_ts());
    flush_batch();
  }
  StreamState& stream_ref(ConnState& c, std::int64_t id) { return stream_for(c, id); }
  bool stopped() const { return stopped_; }
  void remove_dead(ConnState& c) { finish_conn(c, c.close.value_or(CloseInfo{})); }

 private:
  int fd_;
  int wake_fd_ = -1;
  EndpointOptions opts_;
  Bytes secret_;
  sockaddr_storage local_{};
  std::shared_ptr<EndpointCounters> counters_;
  ngtcp2_callbacks cb_{};
  std::atomic<bool> gso_{false};  // read by callers while the I/O thread may turn it off

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::thread thread_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> stopped_{false};
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns_;
  std::unordered_map<std::string, std::weak_ptr<ConnState>> cids_;
  // Completed connections waiting for `accept`, and failed attempts when they are reported.
  struct Incoming {
    std::shared_ptr<ConnState> conn;
    std::optional<Error> failure;
  };
  std::deque<Incoming> accept_q_;
  bool shutting_down_ = false;
  std::optional<Clock::time_point> last_reset_;

  struct Blocked {
    sockaddr_storage to{};
    Bytes data;
    std::size_t seg = 0;
  };
  std::shared_ptr<EndpointSocket> sock_;
  std::unique_ptr<WritablePoller> poller_;
  // Batches waiting for the socket layer to become writable, oldest first.
  static constexpr std::size_t kMaxBlockedBatches = 64;
  std::deque<Blocked> blocked_;

  // Space for 16 full packets and one more, 17 * 1452 = 24684 bytes. The extra room holds the
  // packet that ends a full batch.
  std::vector<std::uint8_t> batch_ =
      std::vector<std::uint8_t>(kMaxPacket * kMaxGsoSegments + kMaxPacket);
  std::size_t batch_len_ = 0, batch_count_ = 0, batch_seg_ = 0;
  std::size_t max_segments_ = kMaxGsoSegments;
  bool batch_short_ = false;
  sockaddr_storage batch_to_{};
};

// ---------------------------------------------------------------------------
// Connection handle

namespace {
Error closed_error(const ConnState& c) {
  if (c.close) return Error{c.close->kind, c.close->code, c.close->reason};
  return Error{ErrorKind::EndpointClosed, 0, {}};
}
// True while operations that need the library connection make sense. A recorded close reason ends
// that at once, long before the state is reaped.
bool usable(const ConnState& c) {
  return c.ep && c.conn && !c.ep->stopped() && !c.close;
}
}  // namespace

bool Connection::is_server() const {
  return s_->server;
}

bool Connection::is_closed() const {
  if (!s_->ep) return true;
  std::lock_guard lk(s_->ep->mu());
  return s_->close.has_value();
}

// The copy of `ep` keeps the endpoint, and so the mutex, alive until the lock is released; the
// other methods do the same.
std::optional<CloseInfo> Connection::close_info() const {
  auto ep = s_->ep;
  if (!ep) return s_->close;
  std::lock_guard lk(ep->mu());
  return s_->close;
}

sockaddr_storage Connection::remote_address() const {
  auto ep = s_->ep;
  if (!ep) return s_->remote;
  std::lock_guard lk(ep->mu());
  return s_->remote;
}

Result<std::int64_t> Connection::open_stream(StreamKind kind,
                                             std::optional<Clock::time_point> deadline) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::unique_lock lk(ep->mu());
  for (;;) {
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    std::int64_t id = -1;
    const int rv = kind == StreamKind::Bidi ? ngtcp2_conn_open_bidi_stream(s_->conn, &id, nullptr)
                                            : ngtcp2_conn_open_uni_stream(s_->conn, &id, nullptr);
    if (rv == 0) {
      // Creates the entry now, so that the first `write` with the returned ID finds the stream.
      ep->stream_ref(*s_, id);
      return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return std::unexpected(Error{ErrorKind::Internal, 0, ngtcp2_strerror(rv)});
    // Without a deadline there is one attempt and then an error. With one, the loop tries again
    // whenever something in the endpoint changed, as more streams may have been allowed.
    if (!deadline || ep->cv().wait_until(lk, *deadline) == std::cv_status::timeout) {
      if (!deadline || Clock::now() >= *deadline)
        return std::unexpected(Error{ErrorKind::StreamLimit, 0, {}});
    }
  }
}

Result<std::pair<std::int64_t, StreamKind>> Connection::accept_stream(Clock::time_point deadline) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::unique_lock lk(ep->mu());
  for (;;) {
    // Streams that arrived before the connection ended are still handed out; the error comes after
    // the queue is empty.
    if (!s_->incoming.empty()) {
      auto v = s_->incoming.front();
      s_->incoming.pop_front();
      return v;
    }
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    if (ep->cv().wait_until(lk, deadline) == std::cv_status::timeout && s_->incoming.empty())
      return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
  }
}

Result<std::size_t> Connection::write(std::int64_t stream, std::span<const std::uint8_t> data,
                                      bool fin) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::lock_guard lk(ep->mu());
  if (!usable(*s_)) return std::unexpected(closed_error(*s_));
  auto it = s_->streams.find(stream);
  if (it == s_->streams.end() || !it->second.can_send())
    return std::unexpected(Error{ErrorKind::StreamClosed, 0, {}});
  auto& s = it->second;
  // No writing after a FIN. A code left by the peer turns the error into a reset, so the caller
  // learns why the stream ended.
  if (s.write_closed || s.fin_requested)
    return std::unexpected(
        Error{s.stop_code ? ErrorKind::StreamReset : ErrorKind::StreamClosed, s.stop_code, {}});
  const std::size_t room =
      s.buffered() >= s_->max_stream_buffer ? 0 : s_->max_stream_buffer - s.buffered();
  // Takes what fits and returns the amount. With a buffer of 100 bytes, 90 of them in use, a call
  // with 25 bytes accepts 10, and the caller offers the remaining 15 later.
  const std::size_t n = std::min(room, data.size());
  if (n) {
    s.chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    s.written += n;
  }
  // The end is recorded only if all the data was taken; after a partial write the caller repeats
  // `fin` with the rest.
  if (fin && n == data.size()) s.fin_requested = true;
  if (n || s.fin_requested) ep->wake();
  return n;
}

Result<void> Connection::finish(std::int64_t stream) {
  // An empty write always counts as complete, so the end is accepted even when the send buffer is
  // full.
  auto r = write(stream, {}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Connection::reset(std::int64_t stream, std::uint64_t app_code) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::lock_guard lk(ep->mu());
  if (!usable(*s_)) return std::unexpected(closed_error(*s_));
  auto it = s_->streams.find(stream);
  if (it == s_->streams.end()) return std::unexpected(Error{ErrorKind::StreamClosed, 0, {}});
  // Keeps `pick_stream` from offering the remaining data, which the library would refuse after the
  // shutdown below.
  it->second.write_closed = true;
  ngtcp2_conn_shutdown_stream_write(s_->conn, stream, app_code);
  ep->wake();
  return {};
}

Result<void> Connection::stop_sending(std::int64_t stream, std::uint64_t app_code) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::lock_guard lk(ep->mu());
  if (!usable(*s_)) return std::unexpected(closed_error(*s_));
  auto it = s_->streams.find(stream);
  if (it == s_->streams.end()) return std::unexpected(Error{ErrorKind::StreamClosed, 0, {}});
  auto& s = it->second;
  s.read_stopped = true;
  // The front chunk may have been read in part, and `read` has already returned the credit for
  // those bytes, so they are subtracted from the sum.
  std::size_t pending = 0;
  for (auto& b : s.rx) pending += b.size();
  pending -= s.rx_offset;
  s.rx.clear();
  s.rx_offset = 0;
  if (pending) {
    // Discarded bytes count as consumed for both windows. Data arriving from now on is credited in
    // the receive callback.
    ngtcp2_conn_extend_max_stream_offset(s_->conn, stream, pending);
    ngtcp2_conn_extend_max_offset(s_->conn, pending);
  }
  ngtcp2_conn_shutdown_stream_read(s_->conn, stream, app_code);
  ep->wake();
  return {};
}

Result<StreamChunk> Connection::read(std::int64_t stream, std::size_t max_bytes,
                                     Clock::time_point deadline) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::unique_lock lk(ep->mu());
  for (;;) {
    // Looked up anew in each pass, because the lock was free during the wait. Data comes before
    // the end of the stream, and both come before a reset or a closed connection, so what has
    // arrived can be read after the close.
    auto it = s_->streams.find(stream);
    if (it == s_->streams.end() || !it->second.can_receive())
      return std::unexpected(Error{ErrorKind::StreamClosed, 0, {}});
    auto& s = it->second;
    if (!s.rx.empty()) {
      StreamChunk out;
      while (!s.rx.empty() && out.data.size() < max_bytes) {
        auto& front = s.rx.front();
        // May take part of a chunk: with 3000 bytes in front and `max_bytes` of 1000, three calls
        // empty it and `rx_offset` goes through 1000 and 2000.
        const std::size_t take = std::min(front.size() - s.rx_offset, max_bytes - out.data.size());
        out.data.insert(out.data.end(), front.begin() + static_cast<std::ptrdiff_t>(s.rx_offset),
                        front.begin() + static_cast<std::ptrdiff_t>(s.rx_offset + take));
        s.rx_offset += take;
        if (s.rx_offset == front.size()) {
          s.rx.pop_front();
          s.rx_offset = 0;
        }
      }
      // Reported together with the last bytes, so a reader usually needs no extra call to learn of
      // the end.
      out.fin = s.rx.empty() && s.rx_fin;
      if (out.fin && s.kind == StreamKind::Uni && s_->conn && !s_->close)
        credit_peer_stream(s_->conn, s);
      if (s_->conn && !s_->close) {
        // Credit is returned for what was handed over and not for what has arrived; the wake-up
        // lets the I/O thread send the new limits.
        ngtcp2_conn_extend_max_stream_offset(s_->conn, stream, out.data.size());
        ngtcp2_conn_extend_max_offset(s_->conn, out.data.size());
        ep->wake();
      }
      return out;
    }
    // The end came without data or was reported before; the result is an empty chunk with `fin`
    // set, as often as it is asked for.
    if (s.rx_fin) {
      if (s.kind == StreamKind::Uni && s_->conn && !s_->close) {
        credit_peer_stream(s_->conn, s);
        ep->wake();
      }
      return StreamChunk{{}, true};
    }
    if (s.rx_reset) return std::unexpected(Error{ErrorKind::StreamReset, s.reset_code, {}});
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    if (ep->cv().wait_until(lk, deadline) == std::cv_status::timeout) {
      // Data, the end or a reset may have come in just as the wait ran out, and then the next pass
      // returns it instead of the timeout.
      auto again = s_->streams.find(stream);
      if (again != s_->streams.end() && again->second.rx.empty() && !again->second.rx_fin &&
          !again->second.rx_reset)
        return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
    }
  }
}

Result<void> Connection::set_priority(std::int64_t stream, std::uint8_t level) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::lock_guard lk(ep->mu());
  auto it = s_->streams.find(stream);
  if (it == s_->streams.end() || it->second.closed)
    return std::unexpected(Error{ErrorKind::StreamClosed, 0, {}});
  // Takes effect at the next pick; a larger number is served first. Each level has its own cursor,
  // so the stream joins the rotation of its new level.
  it->second.priority = level;
  return {};
}

std::size_t Connection::stream_buffered(std::int64_t stream) const {
  auto ep = s_->ep;
  if (!ep) return 0;
  std::lock_guard lk(ep->mu());
  auto it = s_->streams.find(stream);
  return it == s_->streams.end() ? 0 : it->second.buffered();
}

Result<void> Connection::wait_writable(std::int64_t stream, Clock::time_point deadline) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::unique_lock lk(ep->mu());
  for (;;) {
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    auto it = s_->streams.find(stream);
    if (it == s_->streams.end() || it->second.write_closed)
      return std::unexpected(Error{ErrorKind::StreamClosed, 0, {}});
    // One free byte is enough, so the following `write` may still take less than it is given.
    if (it->second.buffered() < s_->max_stream_buffer) return {};
    if (ep->cv().wait_until(lk, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
      return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
  }
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> payload, std::uint64_t id) {
  auto& c = *s_;
  auto ep = c.ep;
  // Works without the endpoint lock, so sending does not wait for a running round of the I/O
  // thread; the flag and the limit it needs are atomics.
  if (!ep || ep->stopped()) return std::unexpected(Error{ErrorKind::EndpointClosed, 0, {}});
  const std::size_t max = c.max_dgram.load(std::memory_order_relaxed);
  if (max == 0) return std::unexpected(Error{ErrorKind::DatagramUnsupported, 0, {}});
  // The code of this error carries the allowed size, and the one for a full buffer below carries
  // the free space.
  if (payload.size() > max) return std::unexpected(Error{ErrorKind::DatagramTooLarge, max, {}});
  {
    std::lock_guard lk(c.dg_mu);
    // The lock keeps two senders from using the same space. The I/O thread may lower the count at
    // any moment without it, so the space found here can be too small but not too large.
    const std::size_t queued = c.dg_out_bytes.load(std::memory_order_relaxed);
    const std::size_t space = queued >= c.dg_send_buffer ? 0 : c.dg_send_buffer - queued;
    if (payload.size() > space)
      return std::unexpected(Error{ErrorKind::DatagramBufferFull, space, {}});
    c.dg_out.emplace_back(Bytes(payload.begin(), payload.end()), id);
    c.dg_out_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  ep->wake();
  return {};
}

Result<Bytes> Connection::recv_datagram(Clock::time_point deadline) {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::unique_lock lk(ep->mu());
  for (;;) {
    // Filled only while no handler is set; with one, datagrams go straight to it.
    if (!s_->dg_in.empty()) {
      Bytes b = std::move(s_->dg_in.front());
      s_->dg_in.pop_front();
      s_->dg_in_bytes -= b.size();
      return b;
    }
    if (!usable(*s_)) return std::unexpected(closed_error(*s_));
    if (ep->cv().wait_until(lk, deadline) == std::cv_status::timeout && s_->dg_in.empty())
      return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
  }
}

std::size_t Connection::max_datagram_size() const {
  // Zero until the handshake has completed, and also when the peer takes no datagrams. The value
  // can change while the connection runs.
  return s_->max_dgram.load(std::memory_order_relaxed);
}

std::size_t Connection::datagram_send_space() const {
  const std::size_t q = s_->dg_out_bytes.load(std::memory_order_relaxed);
  return q >= s_->dg_send_buffer ? 0 : s_->dg_send_buffer - q;
}

void Connection::set_datagram_handler(std::function<void(std::span<const std::uint8_t>)> handler) {
  auto ep = s_->ep;
  if (!ep) return;
  std::lock_guard lk(ep->mu());
  s_->dg_handler = std::move(handler);
  // The backlog is passed on in order of arrival, before the lock is released, so newer datagrams
  // cannot overtake it. The handler runs here on the caller's thread.
  while (s_->dg_handler && !s_->dg_in.empty()) {
    s_->dg_handler(s_->dg_in.front());
    s_->dg_in.pop_front();
  }
  s_->dg_in_bytes = 0;
}

Result<Bytes> Connection::export_keying_material(std::string_view label,
                                                 std::span<const std::uint8_t> context,
                                                 std::size_t length) const {
  auto ep = s_->ep;
  if (!ep) return std::unexpected(closed_error(*s_));
  std::lock_guard lk(ep->mu());
  // The exported value depends on the finished handshake, so an earlier call is refused.
  if (!s_->tls || !s_->conn || !ngtcp2_conn_get_handshake_completed(s_->conn))
    return std::unexpected(Error{ErrorKind::InvalidArgument, 0, "рукопожатие не завершено"});
  Bytes out(length);
  const int rv = gnutls_prf_rfc5705(s_->tls, label.size(), label.data(), context.size(),
                                    reinterpret_cast<const char*>(context.data()), length,
                                    reinterpret_cast<char*>(out.data()));
  if (rv != 0)
    return std::unexpected(
        Error{ErrorKind::Tls, static_cast<std::uint64_t>(-rv), gnutls_strerror(rv)});
  return out;
}

std::vector<Bytes> Connection::peer_certificates() const {
  std::vector<Bytes> out;
  auto ep = s_->ep;
  if (!ep) return out;
  std::lock_guard lk(ep->mu());
  if (!s_->tls) return out;
  unsigned n = 0;
  // The list belongs to the TLS session, so the certificates are copied out while the lock is
  // held. Without any the pointer is null and the result stays empty.
  const gnutls_datum_t* list = gnutls_certificate_get_peers(s_->tls, &n);
  for (unsigned i = 0; list && i < n; ++i)
    out.emplace_back(list[i].data, list[i].data + list[i].size);
  return out;
}

bool Connection::peer_uses_raw_public_key() const {
  auto ep = s_->ep;
  if (!ep) return false;
  std::lock_guard lk(ep->mu());
  return s_->tls && gnutls_certificate_type_get2(s_->tls, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK;
}

std::string Connection::alpn() const {
  auto ep = s_->ep;
  if (!ep) return {};
  std::lock_guard lk(ep->mu());
  gnutls_datum_t d{};
  if (!s_->tls || gnutls_alpn_get_selected_protocol(s_->tls, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

PathStats Connection::path_stats() const {
  PathStats p;
  auto ep = s_->ep;
  if (!ep) return p;
  std::lock_guard lk(ep->mu());
  if (!s_->conn) return p;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(s_->conn, &st);
  p.latest_rtt = std::chrono::nanoseconds(st.latest_rtt);
  p.min_rtt = std::chrono::nanoseconds(st.min_rtt);
  p.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  p.rttvar = std::chrono::nanoseconds(st.rttvar);
  p.cwnd = st.cwnd;
  p.bytes_in_flight = st.bytes_in_flight;
  // The library reports bytes per second and the field holds bits: 1000000 becomes 8000000.
  p.delivery_rate_bps = st.delivery_rate_sec * 8;
  p.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(s_->conn);
  return p;
}

const CongestionController* Connection::congestion_controller() const {
  auto ep = s_->ep;
  if (!ep) return nullptr;
  std::lock_guard lk(ep->mu());
  return s_->cc ? &s_->cc->controller() : nullptr;
}

void Connection::close(std::uint64_t app_code, std::string_view reason) {
  auto ep = s_->ep;
  if (!ep) return;
  std::lock_guard lk(ep->mu());
  if (!s_->conn || s_->close) return;
  // The close packet is sent from this thread. The wake-up makes the I/O thread compute its next
  // deadline again, which now includes the end of the closing phase.
  ep->close_conn(*s_, true, app_code, reason, ErrorKind::LocallyClosed);
  ep->wake();
}

Result<void> Connection::wait_closed(Clock::time_point deadline) const {
  auto ep = s_->ep;
  if (!ep) return {};
  std::unique_lock lk(ep->mu());
  // Returns once a close reason exists, which is at the start of the closing phase and not after
  // its three probe timeouts.
  if (!ep->cv().wait_until(lk, deadline, [&] { return s_->close.has_value() || ep->stopped(); }))
    return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
  return {};
}

// ---------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
Endpoint::~Endpoint() {
  // Waits for the I/O thread as well, so nothing runs on it for this endpoint once the destructor
  // has returned on another thread. Open connections are closed with code 0.
  impl_->shutdown(0, false);
}

Result<std::shared_ptr<Endpoint>> Endpoint::adopt(int fd, EndpointOptions options) {
  const int fl = fcntl(fd, F_GETFL);
  // The descriptor belongs to the endpoint from the call on: it is closed here when the setup
  // fails and by the endpoint otherwise, so the caller must not close it.
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(Error{ErrorKind::Io, static_cast<std::uint64_t>(e), std::strerror(e)});
  }
  auto impl = std::make_shared<EndpointImpl>(fd, std::move(options));
  // The object has to be owned by a shared pointer before this call, as the thread takes its own
  // reference from it.
  impl->start();
  return std::make_shared<Endpoint>(std::move(impl));
}

Result<std::shared_ptr<Endpoint>> Endpoint::over_socket(std::shared_ptr<EndpointSocket> socket,
                                                        EndpointOptions options) {
  if (!socket) return std::unexpected(Error{ErrorKind::InvalidArgument, 0, "нет сокета"});
  auto impl = std::make_shared<EndpointImpl>(std::move(socket), std::move(options));
  impl->start();
  return std::make_shared<Endpoint>(std::move(impl));
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(const sockaddr_storage& local,
                                                 EndpointOptions options) {
  const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return std::unexpected(
        Error{ErrorKind::Io, static_cast<std::uint64_t>(errno), std::strerror(errno)});
  if (local.ss_family == AF_INET6) {
    int off = 0;
    // Lets an IPv6 socket carry IPv4 traffic too. The result is not checked, so where the system
    // refuses, the socket serves IPv6 alone.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), addr_len(local)) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(Error{ErrorKind::Io, static_cast<std::uint64_t>(e), std::strerror(e)});
  }
  return adopt(fd, std::move(options));
}

sockaddr_storage Endpoint::local_address() const {
  return impl_->local();
}
Result<Connection> Endpoint::accept(Clock::time_point deadline) {
  return impl_->accept(deadline);
}
Result<Connection> Endpoint::connect(const sockaddr_storage& remote, Clock::time_point deadline,
                                     std::shared_ptr<const TlsEndpointConfig> tls,
                                     std::string_view server_name) {
  return impl_->connect(remote, deadline, std::move(tls), server_name);
}
std::size_t Endpoint::connection_count() const {
  return impl_->connection_count();
}
bool Endpoint::wait_idle(Clock::time_point deadline) const {
  return impl_->wait_idle(deadline);
}
void Endpoint::shutdown(std::uint64_t app_code, bool silent) {
  impl_->shutdown(app_code, silent);
}
const std::shared_ptr<EndpointCounters>& Endpoint::counters() const {
  return impl_->counters();
}
bool Endpoint::gso_enabled() const {
  return impl_->gso();
}

// ---------------------------------------------------------------------------

sockaddr_storage make_address(std::string_view ip, std::uint16_t port) {
  sockaddr_storage ss{};
  // `inet_pton` needs a terminated string, which a string view does not promise.
  const std::string s(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  // IPv4 is tried first, then IPv6. If neither parses, the zeroed result with family 0 is
  // returned, and the caller recognises the failure by that.
  if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return ss;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  }
  return ss;
}

// Converts from network byte order; a family that is neither IPv4 nor IPv6 yields 0.
std::uint16_t address_port(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

std::string address_text(const sockaddr_storage& a) {
  // Large enough for the longest IPv6 text, so it serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, address_port(a));
  }
  if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, buf, sizeof(buf));
    // The brackets separate the port from the colons inside an IPv6 address.
    return fmt::format("[{}]:{}", buf, address_port(a));
  }
  return "?";
}

}  // namespace zv::transport::quic

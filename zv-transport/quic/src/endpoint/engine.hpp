#pragma once
// The inner parts of the QUIC endpoint, shared by its source files:
//   connection_core.cpp   a connection driven by bytes and time: the library's callbacks,
//                         packets in, timers, the write loop, closing and draining
//   stream_scheduler.cpp  which stream writes next (stream_scheduler.hpp)
//   gso_batcher.cpp       packets into batches of equal-size segments, through the socket
//                         layer (gso_batcher.hpp)
//   cid_dispatcher.cpp    connection IDs, and each received datagram to its connection, a
//                         new connection, version negotiation or a stateless reset
//   io_loop.cpp           the I/O thread: polls the socket layer, runs a turn, delivers
//                         the events
//   connection.cpp        the public connection handle
//   endpoint.cpp          the public endpoint: bind, accept, connect, shutdown
// Everything below is guarded by the endpoint's lock unless a field says otherwise.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "endpoint/cid_dispatcher.hpp"
#include "endpoint/congestion_feed.hpp"
#include "endpoint/gso_batcher.hpp"
#include "endpoint/stream_scheduler.hpp"
#include "tls/gnutls_session.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/transport/quic.hpp"

namespace zv::transport::quic {

inline constexpr const char* kLog = "zv_transport::endpoint";
inline constexpr std::size_t kCidLen = 18;
inline constexpr std::size_t kMaxPacket = 1452;  // largest packet we ever write (discovery bound)
inline constexpr std::size_t kRecvBuffer = 65536;
inline constexpr std::size_t kRecvBuffers = 8;  // per receive call through the socket layer
inline constexpr std::uint64_t kMaxDatagramFrame = 65535;
// Short header: flags + longest connection ID + longest packet number + AEAD tag, and a
// DATAGRAM frame with a two-byte length.
inline constexpr std::size_t kDatagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;

ngtcp2_tstamp to_ts(Clock::time_point t);
Clock::time_point from_ts(ngtcp2_tstamp t);
ngtcp2_tstamp now_ts();
void random_bytes(std::uint8_t* p, std::size_t n);
socklen_t addr_len(const sockaddr_storage& a);

struct StreamState {
  std::int64_t id = 0;
  StreamKind kind = StreamKind::Bidi;
  bool local = false;
  std::uint8_t priority = 0;
  // Send side: chunks from offset `send_base`; bytes before `acked` are gone.
  std::deque<Bytes> chunks;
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
  // An event of this kind is already waiting for delivery in this turn.
  bool readable_event = false, writable_event = false;

  bool can_send() const { return kind == StreamKind::Bidi || local; }
  bool can_receive() const { return kind == StreamKind::Bidi || !local; }
  bool has_data() const {
    return !write_closed && !blocked && (sent < written || (fin_requested && !fin_sent));
  }
  std::size_t buffered() const { return static_cast<std::size_t>(written - acked); }
};

enum class Phase : std::uint8_t { Handshaking, Open, Closing, Draining, Closed };

// One event waiting to be delivered to the layer above.
struct PendingEvent {
  enum class Kind : std::uint8_t {
    Readable,
    StreamOpened,
    Writable,
    StreamCredit,
    Established,
    Confirmed,
    Alarm,
    Datagram,
    Closed
  };
  Kind kind;
  std::int64_t stream = -1;
  Bytes datagram;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  std::shared_ptr<EndpointImpl> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  tls_detail::SessionRef ref;
  std::shared_ptr<const TlsEndpointConfig> tls_cfg;
  bool server = false;
  sockaddr_storage local{}, remote{};
  Phase phase = Phase::Handshaking;
  Clock::time_point phase_deadline{};
  Bytes close_packet;
  std::optional<CloseInfo> close;
  bool got_stateless_reset = false;
  bool refuse = false;
  // The library has taken a packet of this connection (read it, or refused what it said):
  // until then a server connection is a first datagram that may be forged or stray, not yet
  // a handshake attempt.
  bool read_any = false;
  std::vector<std::string> cids;  // routing keys of this connection

  std::map<std::int64_t, StreamState> streams;
  std::deque<std::pair<std::int64_t, StreamKind>> incoming;
  StreamScheduler scheduler;

  // Datagrams out: own lock, so that senders never take the endpoint lock.
  std::mutex dg_mu;
  std::deque<std::pair<Bytes, std::uint64_t>> dg_out;
  // When the datagrams queued with an id left, until their sender takes them (under dg_mu).
  std::deque<DatagramDeparture> dg_departed;
  static constexpr std::size_t kMaxDepartures = 16384;
  std::atomic<std::size_t> dg_out_bytes{0};
  std::atomic<std::size_t> max_dgram{0};
  std::size_t dg_send_buffer = 32768;
  // Datagrams in, while no handler takes them.
  std::deque<Bytes> dg_in;
  std::size_t dg_in_bytes = 0, dg_in_cap = 2u << 20;
  bool dg_handler = false;

  // The library's path figures as of the end of the endpoint's latest turn (and of the
  // handshake), for `path_stats` callers that must not wait for the endpoint's lock: a turn
  // holds it for as long as it receives, runs timers and writes, and the pacing thread asks
  // for the round-trip time every few tens of milliseconds. Each field is written alone, so
  // one read may combine two neighbouring turns.
  struct PublishedPath {
    std::atomic<std::int64_t> latest_rtt_ns{0}, min_rtt_ns{0}, smoothed_rtt_ns{0}, rttvar_ns{0};
    std::atomic<std::uint64_t> cwnd{0}, bytes_in_flight{0}, delivery_rate_bps{0};
    std::atomic<std::size_t> max_udp_payload{0};
  } path;

  // The connection's own congestion controller, fed from the library's records. Set when
  // the state is made and never replaced, so it is read without the endpoint's lock.
  std::unique_ptr<CongestionFeed> cc;
  bool app_limited = false;  // the last write stopped for want of data
  std::size_t max_stream_buffer = 8u << 20;

  // Delivery to the layer above. `pending` and `signalled` are the endpoint lock's; the
  // callbacks are `callbacks_mu`'s, held while one runs; `changed` has its own lock and
  // wakes the blocking wrappers waiting on this connection.
  std::vector<PendingEvent> pending;
  bool signalled = false;  // in the endpoint's list of connections to deliver to
  std::optional<Clock::time_point> alarm;
  // An `alarm_soon` waits for the next turn (any thread sets it, the turn clears it), and
  // whether `close` is set, for `alarm_soon`'s callers that do not take the lock.
  std::atomic<bool> alarm_soon{false};
  std::atomic<bool> ended{false};
  std::mutex callbacks_mu;
  std::shared_ptr<const ConnectionEvents> events;
  std::shared_ptr<const DatagramEvents> datagrams;
  Notifier changed;
  // Set (and `changed` notified) the moment the handshake completes, still inside the
  // turn: the connecting thread returns without waiting for the endpoint's lock, so its
  // wake-up overlaps the rest of the turn instead of following it.
  std::atomic<bool> established{false};
  // A client connection received the server's HANDSHAKE_DONE.
  std::atomic<bool> confirmed{false};

  ~ConnState() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

// Gives the peer its stream credit back for a stream of its own that has ended.
void credit_stream(ConnState& c, StreamState& s);
// Whether anything waits to be written (the write loop stopped for another reason).
bool has_pending_data(ConnState& c);

// The events of one turn for one connection, taken out under the lock and delivered
// outside it.
struct Delivery {
  std::shared_ptr<ConnState> conn;
  std::vector<PendingEvent> events;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(std::shared_ptr<EndpointSocket> socket, EndpointOptions opts);
  ~EndpointImpl();
  EndpointImpl(const EndpointImpl&) = delete;
  EndpointImpl& operator=(const EndpointImpl&) = delete;

  // Starts the I/O thread (endpoint.cpp).
  Result<void> start();

  // ---- public operations (any thread; endpoint.cpp) ----
  Result<std::optional<Connection>> try_accept();
  Result<Connection> accept(Clock::time_point deadline);
  Result<Connection> start_connect(const sockaddr_storage& remote,
                                   std::shared_ptr<const TlsEndpointConfig> tls,
                                   std::string_view server_name);
  Result<Connection> connect(const sockaddr_storage& remote, Clock::time_point deadline,
                             std::shared_ptr<const TlsEndpointConfig> tls,
                             std::string_view server_name);
  std::size_t connection_count() const;
  bool wait_idle(Clock::time_point deadline) const;
  void shutdown(std::uint64_t code, bool silent);

  const sockaddr_storage& local() const { return local_; }
  const std::shared_ptr<EndpointCounters>& counters() const { return counters_; }
  bool gso() const { return batcher_.gso(); }
  std::mutex& mu() const { return mu_; }
  const EndpointOptions& options() const { return opts_; }
  const Notifier& accept_ready() const { return accept_ready_; }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Whether the calling thread is this endpoint's I/O thread (where callbacks run).
  bool on_io_thread() const;
  // Under the lock: the I/O thread has delivered its last events and ended.
  bool io_done() const { return io_done_; }

  // Wakes the I/O thread for a turn (any thread).
  void wake();

  // ---- the connection core (lock held; connection_core.cpp) ----
  void close_conn(ConnState& c, bool application, std::uint64_t code, std::string_view reason,
                  ErrorKind kind);
  StreamState& stream_for(ConnState& c, std::int64_t id);
  // Writes whatever the connection has to send. Returns false when the connection died.
  bool flush(ConnState& c, ngtcp2_tstamp ts);
  void note_departure(ConnState& c, std::uint64_t id, std::size_t size, bool sent);
  void flush_now(ConnState& c);
  void remove_dead(ConnState& c) { finish_conn(c, c.close.value_or(CloseInfo{})); }

  // Records an event for the layer above (once per stream and kind in a turn), and marks
  // the connection for delivery, which also wakes its blocking waiters.
  void post_event(ConnState& c, PendingEvent::Kind kind, std::int64_t stream = -1);
  void post_datagram(ConnState& c, Bytes datagram);
  void signal(ConnState& c);

  // Waits on the connection's signal until `done` holds or the deadline passes; false when
  // it passed (or when called on the I/O thread, which must not wait). Lock held.
  template <typename Pred>
  bool wait_conn(ConnState& c, std::unique_lock<std::mutex>& lk, Clock::time_point deadline,
                 Pred done) {
    while (!done()) {
      if (on_io_thread() || Clock::now() >= deadline) return false;
      const auto seen = c.changed.generation();
      lk.unlock();
      c.changed.wait_until(seen, deadline);
      lk.lock();
    }
    return true;
  }

  static ConnState& cs(void* user) { return *static_cast<ConnState*>(user); }

 private:
  friend class CidDispatcher;

  std::vector<std::shared_ptr<ConnState>> all_conns();

  // connection_core.cpp
  void setup_callbacks();
  void fill_settings(ngtcp2_settings& st, ngtcp2_tstamp ts) const;
  void enable_qlog(const ConnState& c, ngtcp2_settings& st) const;
  void feed_congestion(ConnState& c, ngtcp2_tstamp ts);
  // Copies the library's path figures of `c` into its published ones (under the lock).
  void publish_path(ConnState& c);
  void fill_params(ngtcp2_transport_params& p) const;
  std::shared_ptr<ConnState> make_state(bool server, const sockaddr_storage& remote,
                                        std::shared_ptr<const TlsEndpointConfig> tls);
  ngtcp2_path path_of(ConnState& c);
  Result<std::shared_ptr<ConnState>> attach_tls(std::shared_ptr<ConnState> c,
                                                std::string_view server_name);
  Result<std::shared_ptr<ConnState>> new_client_conn(const sockaddr_storage& remote,
                                                     std::shared_ptr<const TlsEndpointConfig> tls,
                                                     std::string_view server_name);
  void accept_new(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                  ngtcp2_tstamp ts);
  void update_datagram_limit(ConnState& c);
  void on_handshake_completed(ConnState& c);
  bool write_stream(ConnState& c, StreamState& s, std::uint8_t* dest, ngtcp2_path_storage& ps,
                    ngtcp2_pkt_info& pi, ngtcp2_ssize& nwrite, ngtcp2_tstamp ts);
  bool fail_conn(ConnState& c, int liberr);
  void report_failed_attempt(const ConnState& c, const CloseInfo& info);
  void set_closed(ConnState& c, CloseInfo info);
  void write_close(ConnState& c, const ngtcp2_connection_close_error& ccerr, CloseInfo info);
  void enter_draining(ConnState& c, CloseInfo info);
  void finish_conn(ConnState& c, CloseInfo info);
  CloseInfo peer_close_info(ConnState& c);
  void conn_read(ConnState& c, const std::uint8_t* data, std::size_t len,
                 const sockaddr_storage& from, ngtcp2_tstamp ts);
  void handle_timers(ngtcp2_tstamp ts);
  ngtcp2_tstamp next_deadline();
  void reap();

  // io_loop.cpp
  void run(std::stop_token stop);
  void receive(PollContext& cx);
  std::vector<Delivery> take_deliveries();
  void deliver(std::vector<Delivery>& batch);

  std::shared_ptr<EndpointSocket> sock_;
  EndpointOptions opts_;
  Bytes secret_;
  sockaddr_storage local_{};
  std::shared_ptr<EndpointCounters> counters_;
  ngtcp2_callbacks cb_{};

  mutable std::mutex mu_;
  std::atomic<bool> stopped_{false};
  bool shutting_down_ = false;
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns_;
  // Connection states freed since the heap last gave its free pages back (reap()).
  std::size_t freed_since_trim_ = 0;
  Clock::time_point last_trim_{};
  CidDispatcher dispatcher_;
  GsoBatcher batcher_;
  // Completed connections waiting for `accept`, and failed attempts when they are reported.
  // The queue has its own lock, taken inside the endpoint's and never around it: an
  // acceptor woken in the middle of a turn takes its connection at once instead of
  // sleeping again on the endpoint's lock until the turn ends.
  struct Incoming {
    std::shared_ptr<ConnState> conn;
    std::optional<Error> failure;
  };
  mutable std::mutex accept_mu_;
  std::deque<Incoming> accept_q_;
  Notifier accept_ready_;
  mutable Notifier idle_;
  // Connections with events or waiters to wake at the end of this turn.
  std::vector<std::shared_ptr<ConnState>> signalled_;
  // The I/O thread is inside a turn (between taking the lock and taking out the events).
  bool in_turn_ = false;
  // The I/O thread has delivered its last events: nothing is queued for it any more (a
  // connection kept in `signalled_` would keep the endpoint alive through its `ep`).
  bool io_done_ = false;

  // The I/O thread and its wake-up.
  int wake_fd_ = -1;
  std::atomic<bool> wake_pending_{false};
  std::atomic<std::uint64_t> io_thread_id_{0};  // pthread id of the I/O thread while it runs
  runtime::EdgeThread thread_;
};

}  // namespace zv::transport::quic

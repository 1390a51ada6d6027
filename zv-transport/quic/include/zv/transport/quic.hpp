#pragma once
// The QUIC connection engine: our own UDP endpoint around the sans-I/O ngtcp2 library,
// with TLS 1.3 through GnuTLS. One endpoint owns one socket layer (`EndpointSocket`) and one
// I/O thread, an edge thread named "zv-quic-io", that routes packets by connection ID,
// accepts new connections, answers unknown versions and unknown connections, runs every
// connection's timers and writes its packets.
//
// Every call on an endpoint or connection handle is thread-safe and, except the blocking
// wrappers named below, never waits on the network.
//
// How the layer above learns what happens: per-connection callbacks (`set_events`,
// `set_datagram_handler`). They run on the I/O thread, outside the engine's lock, one at a
// time, in the order of the events. A callback may call any non-blocking operation of any
// connection (`try_read`, `write`, `try_accept_stream`, `send_datagram`, `close`, …) and
// should do little else: post to a strand, push into a bounded `zv::Channel`, move a small
// state machine. The events are hints to look again, level-triggered: register first, then
// look with the `try_` operations; what had arrived before the registration raises no event.
//
//   conn.set_events({.readable = [ch](std::int64_t id) { ch->data_ready(id); },
//                    .closed = [ch](const quic::CloseInfo&) { ch->ended(); }});
//   while (auto chunk = conn.try_read(id, 65536)) { ... }  // then wait for `readable`
//
// The blocking wrappers (`accept`, `connect`, `read`, `accept_stream`, `open_stream` with a
// deadline, `wait_writable`, `recv_datagram`, `wait_closed`, `wait_idle`) are for tools and
// tests: each takes a deadline and waits on its own connection's (or endpoint's) signal.
// Called on the I/O thread (inside a callback) they do not wait: they answer at once, as if
// their deadline had passed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "zv/transport/channel_id.hpp"
#include "zv/transport/congestion_controller.hpp"
#include "zv/transport/endpoint_socket.hpp"
#include "zv/transport/error.hpp"
#include "zv/transport/notifier.hpp"
#include "zv/transport/tls_config.hpp"
#include "zv/transport/transport_settings.hpp"

namespace zv::transport::quic {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// What went wrong in the engine. `code` carries the QUIC or TLS code where one exists.
enum class ErrorKind : std::uint8_t {
  Io,                   // socket creation, bind or send failed (code: errno)
  Tls,                  // the TLS library refused the configuration (code: GnuTLS error)
  Handshake,            // the handshake failed (code: QUIC transport error, 0x1xx = TLS alert)
  HandshakeTimeout,     // the handshake did not finish before its own deadline
  IdleTimeout,          // no packet from the peer within the idle time-out
  PeerClosed,           // the peer closed with a transport error (code)
  ApplicationClosed,    // the peer closed with an application error (code)
  LocallyClosed,        // this side closed the connection (code: the code it sent)
  StatelessReset,       // the peer answered with a stateless reset
  Internal,             // a fatal library error (code: ngtcp2 error); the connection is closed
  EndpointClosed,       // the endpoint is shut down
  TimedOut,             // the caller's deadline passed; nothing else changed
  StreamClosed,         // the stream is finished, reset or unknown
  StreamReset,          // the peer reset the stream (code: its application code)
  StreamLimit,          // the peer's stream credit is used up for now
  DatagramUnsupported,  // the peer did not offer datagrams
  DatagramTooLarge,     // the payload exceeds the current maximum datagram size (code: max)
  DatagramBufferFull,   // the send queue lacks room (code: free bytes)
  InvalidArgument,
};

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::uint64_t code = 0;
  std::string reason;
  std::string message() const;  // one line, for logs
};

template <class T>
using Result = std::expected<T, Error>;

// The engine's error as the library error that a TransportError wraps (Connect,
// Connection, Write, Read, SendDatagram).
LibraryError library_error(const Error& e);

// How a connection ended (`Connection::close_info`).
struct CloseInfo {
  ErrorKind kind = ErrorKind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
};

// When a datagram queued with a non-zero id left the connection: the moment it was written
// into a packet, or that it was dropped unsent (larger than the peer takes). The library's own
// congestion window can hold queued datagrams back, so this may come well after the queueing.
struct DatagramDeparture {
  std::uint64_t id = 0;
  Clock::time_point at{};
  std::size_t size = 0;
  bool sent = true;
};

// The library's view of the path: round-trip times, window, bytes in flight.
struct PathStats {
  Clock::duration latest_rtt{}, min_rtt{}, smoothed_rtt{}, rttvar{};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t delivery_rate_bps = 0;
  std::size_t max_udp_payload = 0;
};

enum class StreamKind : std::uint8_t { Bidi, Uni };

// One piece of received stream data. An empty chunk with `fin` ends the stream.
struct StreamChunk {
  Bytes data;
  bool fin = false;
};

struct EndpointCounters {
  std::atomic<std::uint64_t> packets_received{0}, packets_sent{0}, bytes_received{0}, bytes_sent{0};
  std::atomic<std::uint64_t> send_errors{0}, receive_errors{0};
  std::atomic<std::uint64_t> version_negotiations_sent{0}, stateless_resets_sent{0};
  std::atomic<std::uint64_t> packets_dropped{0}, handshakes_failed{0}, gso_batches{0};
};

// What happens on one connection, as `set_events` delivers it (see the top of this file).
// Every member may be left empty.
struct ConnectionEvents {
  // Data, the end or a reset of the stream can be read (`try_read`).
  std::function<void(std::int64_t stream)> readable;
  // A stream the peer opened waits for `try_accept_stream`.
  std::function<void()> stream_opened;
  // Bytes of the stream were acknowledged (its send buffer has room again), or its sending
  // side ended (the next `write` says how).
  std::function<void(std::int64_t stream)> writable;
  // The peer granted stream credit: `open_stream` may succeed now.
  std::function<void()> stream_credit;
  // A client connection's handshake completed.
  std::function<void()> established;
  // A client connection received the server's HANDSHAKE_DONE: the server has its 1-RTT keys
  // and speaks on the connection.
  std::function<void()> confirmed;
  // The time asked for with `wake_at` has come.
  std::function<void()> alarm;
  // The connection ended (once; nothing follows it).
  std::function<void(const CloseInfo&)> closed;
};

// Received datagrams, as `set_datagram_handler` delivers them: each one as it arrived (the
// handler takes the bytes), then `ended` once when the connection has ended.
struct DatagramEvents {
  std::function<void(Bytes)> datagram;
  std::function<void(const CloseInfo&)> ended;
};

class EndpointImpl;
struct ConnState;

// Write-scheduler levels: higher goes first, round-robin within one level. The channels'
// levels are those of their rows in channels.def.
inline constexpr std::uint8_t kPriorityInput = channel_info(Channel::Input)->priority;
inline constexpr std::uint8_t kPriorityCursorShape = channel_info(Channel::CursorShape)->priority;
inline constexpr std::uint8_t kPriorityClipboard = channel_info(Channel::Clipboard)->priority;
inline constexpr std::uint8_t kPriorityFiles = channel_info(Channel::Files)->priority;

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  explicit operator bool() const { return s_ != nullptr; }

  bool is_server() const;
  bool is_closed() const;
  // A client connection whose handshake has completed.
  bool is_established() const;
  // A client connection that has received the server's HANDSHAKE_DONE.
  bool handshake_confirmed() const;
  std::optional<CloseInfo> close_info() const;
  sockaddr_storage remote_address() const;

  // Events. Each setter replaces what was set before; once it returns, no callback of the
  // previous set runs any more (unless it is called from a callback, which finishes). An
  // empty set stops the events. A connection that has already ended gets its `closed`
  // (and `ended`) at once on the I/O thread.
  void set_events(ConnectionEvents events);
  // Datagrams queued before the handler was set are handed to it first, in order; while no
  // handler is set they wait for `recv_datagram` (at most the datagram receive buffer).
  void set_datagram_handler(DatagramEvents events);
  void clear_events();
  // Asks for one `alarm` event at `at` (the earliest of the times asked for is kept).
  void wake_at(Clock::time_point at);
  // Asks for one `alarm` event in the I/O thread's next turn, without taking the endpoint's
  // lock: for a thread that must not wait for a turn in progress (it never waits). False
  // once the endpoint has stopped, when no event would come.
  bool alarm_soon();

  // Streams. Writes copy the bytes into the stream's send buffer and never wait; the
  // buffer is bounded by `max_stream_buffer` (a full buffer accepts fewer bytes, reported
  // by the return value; the `writable` event tells when there is room again).
  // Opens a stream; without a deadline a lack of stream credit is `StreamLimit` at once.
  Result<std::int64_t> open_stream(StreamKind kind,
                                   std::optional<Clock::time_point> deadline = std::nullopt);
  // The next stream the peer opened; none while there is none.
  Result<std::optional<std::pair<std::int64_t, StreamKind>>> try_accept_stream();
  Result<std::pair<std::int64_t, StreamKind>> accept_stream(Clock::time_point deadline);
  Result<std::size_t> write(std::int64_t stream, std::span<const std::uint8_t> data,
                            bool fin = false);
  Result<void> finish(std::int64_t stream);
  Result<void> reset(std::int64_t stream, std::uint64_t app_code);         // stop sending
  Result<void> stop_sending(std::int64_t stream, std::uint64_t app_code);  // stop receiving
  // Up to `max_bytes` of what the stream received, with `fin` at its end; none while
  // nothing waits; `StreamReset` once the peer's reset is reached.
  Result<std::optional<StreamChunk>> try_read(std::int64_t stream, std::size_t max_bytes);
  Result<StreamChunk> read(std::int64_t stream, std::size_t max_bytes, Clock::time_point deadline);
  Result<void> set_priority(std::int64_t stream, std::uint8_t level);
  // Bytes written to the stream and not yet acknowledged by the peer.
  std::size_t stream_buffered(std::int64_t stream) const;
  // Waits until the stream's buffer has room (or the stream/connection ends).
  Result<void> wait_writable(std::int64_t stream, Clock::time_point deadline);

  // Unreliable datagrams. `send_datagram` only queues; the I/O thread writes it out.
  // It takes no endpoint lock, so the pacing thread can call it freely.
  // A datagram with a non-zero `id` is reported by `take_datagram_departures` once it left.
  Result<void> send_datagram(std::span<const std::uint8_t> payload, std::uint64_t id = 0);
  // Appends the departures since the last call to `out`, in the order the datagrams left
  // (at most the newest 16384 are kept for a caller that takes them late).
  void take_datagram_departures(std::vector<DatagramDeparture>& out);
  Result<Bytes> recv_datagram(Clock::time_point deadline);
  std::size_t max_datagram_size() const;    // 0 while the peer offers none
  std::size_t datagram_send_space() const;  // free bytes of the datagram send buffer

  // The transport parameters the peer announced (none before it has), as the library read
  // them: what the peer's settings became on the wire.
  struct PeerTransportParams {
    std::chrono::nanoseconds max_idle_timeout{0};
    std::uint64_t max_streams_bidi = 0;
    std::uint64_t max_streams_uni = 0;
    std::uint64_t max_stream_data_bidi_local = 0;
    std::uint64_t max_stream_data_bidi_remote = 0;
    std::uint64_t max_stream_data_uni = 0;
    std::uint64_t max_data = 0;
    std::uint64_t max_datagram_frame_size = 0;
    std::chrono::nanoseconds max_ack_delay{0};
    std::uint64_t max_udp_payload_size = 0;
  };
  std::optional<PeerTransportParams> peer_transport_params() const;
  // The initial RTT this side's settings gave the connection.
  std::chrono::nanoseconds initial_rtt() const;
  // Packets the library declared lost so far; counted only for a connection with a
  // congestion controller from its settings (0 without one).
  std::uint64_t lost_packets() const;

  // TLS facts of the established connection.
  Result<Bytes> export_keying_material(std::string_view label,
                                       std::span<const std::uint8_t> context,
                                       std::size_t length) const;
  std::vector<Bytes> peer_certificates() const;  // DER entries as presented
  bool peer_uses_raw_public_key() const;
  std::string alpn() const;

  // The path as of the end of the endpoint's latest turn; never waits for the endpoint's
  // lock, so a sender's thread may ask as often as it likes.
  PathStats path_stats() const;
  // The controller built for this connection by the settings' factory (none without
  // one). It lives as long as this handle; its hooks run on the endpoint's thread.
  const CongestionController* congestion_controller() const;

  // Closes with an application error code; the close packet leaves at once.
  void close(std::uint64_t app_code = 0, std::string_view reason = {});
  Result<void> wait_closed(Clock::time_point deadline) const;

  const std::shared_ptr<ConnState>& state() const { return s_; }

 private:
  std::shared_ptr<ConnState> s_;
};

using zv::transport::TlsEndpointConfig;

struct EndpointOptions {
  TransportSettings settings = make_transport_config();
  // The TLS side: the server configuration for listening endpoints, the client one for
  // `connect` (both may be set).
  std::shared_ptr<const TlsEndpointConfig> tls_server;
  std::shared_ptr<const TlsEndpointConfig> tls_client;
  // Key for stateless-reset tokens; random when empty. An endpoint restarted with the
  // same key can reset connections it has forgotten.
  Bytes static_secret;
  Clock::duration handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds stateless_reset_interval{20};
  // Keep bit 0x40 set on every packet: the peer's grease_quic_bit parameter is ignored.
  bool keep_fixed_bit = false;
  bool use_gso = true;
  std::size_t max_stream_buffer = 8u << 20;
  // Bound on half-open handshakes, and on completed connections waiting for `accept`.
  std::size_t max_pending_handshakes = 256;
  // A server handshake that fails reaches `accept` as its error, in arrival order with the
  // completed connections (at most `max_pending_handshakes` such reports wait; the oldest
  // goes first). Off: failed attempts are only counted.
  bool report_failed_handshakes = false;
  // Receives every qlog record the library writes, on the I/O thread (a tool's qlog file).
  std::function<void(std::string_view)> qlog;
};

class Endpoint {
 public:
  // Binds a UDP socket (the socket layer's `RawUdpSocket`) and starts the endpoint's thread.
  static Result<std::shared_ptr<Endpoint>> bind(const sockaddr_storage& local,
                                                EndpointOptions options);
  // Takes over a bound UDP socket (non-blocking is set here; closed on failure).
  static Result<std::shared_ptr<Endpoint>> adopt(int fd, EndpointOptions options);
  // Runs over a supplied socket layer (for instance one that is not a plain UDP socket);
  // the endpoint holds it until it is shut down.
  static Result<std::shared_ptr<Endpoint>> over_socket(std::shared_ptr<EndpointSocket> socket,
                                                       EndpointOptions options);
  ~Endpoint();

  sockaddr_storage local_address() const;
  // The next connection whose handshake completed (or, with `report_failed_handshakes`, a
  // failed attempt as its error); none while there is none. `EndpointClosed` after
  // shutdown.
  Result<std::optional<Connection>> try_accept();
  // Notified whenever `try_accept` may give something new (and at shutdown).
  const Notifier& accept_ready() const;
  Result<Connection> accept(Clock::time_point deadline);
  // Starts a client connection; it is handshaking until its `established` event (or its
  // `closed` one). `tls` overrides the endpoint's client configuration for this attempt
  // (one host-key observer per attempt).
  Result<Connection> start_connect(const sockaddr_storage& remote,
                                   std::shared_ptr<const TlsEndpointConfig> tls = nullptr,
                                   std::string_view server_name = "zv-device");
  // Starts a client connection and waits for its handshake (or its failure); at the
  // deadline the attempt is closed.
  Result<Connection> connect(const sockaddr_storage& remote, Clock::time_point deadline,
                             std::shared_ptr<const TlsEndpointConfig> tls = nullptr,
                             std::string_view server_name = "zv-device");
  // Connections still alive (handshaking, open, closing or draining).
  std::size_t connection_count() const;
  bool wait_idle(Clock::time_point deadline) const;
  // Closes every connection (with `app_code`) and stops the thread; `silent` drops them
  // without a word, as a crash would. Every connection's `closed` event is delivered first.
  void shutdown(std::uint64_t app_code = 0, bool silent = false);
  const std::shared_ptr<EndpointCounters>& counters() const;
  bool gso_enabled() const;

  explicit Endpoint(std::shared_ptr<EndpointImpl> impl);

 private:
  std::shared_ptr<EndpointImpl> impl_;
};

// Helpers for socket addresses.
sockaddr_storage make_address(std::string_view ip, std::uint16_t port);
std::uint16_t address_port(const sockaddr_storage& a);
std::string address_text(const sockaddr_storage& a);

}  // namespace zv::transport::quic

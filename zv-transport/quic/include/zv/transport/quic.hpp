#pragma once
// The QUIC connection engine: our own UDP endpoint around the sans-I/O ngtcp2 library,
// with TLS 1.3 through GnuTLS. One endpoint owns one UDP socket and one I/O thread that
// routes packets by connection ID, accepts new connections, answers unknown versions
// and unknown connections, runs every connection's timers and writes its packets.
//
// Every call on an endpoint or connection handle is thread-safe. Calls never wait on
// the network except the ones that say so (`accept`, `connect`, `read`, `accept_stream`,
// `recv_datagram`, `wait_closed`, `wait_idle`) and those take a deadline.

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
  std::optional<CloseInfo> close_info() const;
  sockaddr_storage remote_address() const;

  // Streams. Writes copy the bytes into the stream's send buffer and never wait; the
  // buffer is bounded by `max_stream_buffer` (ErrorKind::DatagramBufferFull is not used
  // here: a full buffer accepts fewer bytes, reported by the return value).
  // Opens a stream; waits up to `deadline` for stream credit (default: no wait).
  Result<std::int64_t> open_stream(StreamKind kind,
                                   std::optional<Clock::time_point> deadline = std::nullopt);
  Result<std::pair<std::int64_t, StreamKind>> accept_stream(Clock::time_point deadline);
  Result<std::size_t> write(std::int64_t stream, std::span<const std::uint8_t> data,
                            bool fin = false);
  Result<void> finish(std::int64_t stream);
  Result<void> reset(std::int64_t stream, std::uint64_t app_code);         // stop sending
  Result<void> stop_sending(std::int64_t stream, std::uint64_t app_code);  // stop receiving
  Result<StreamChunk> read(std::int64_t stream, std::size_t max_bytes, Clock::time_point deadline);
  Result<void> set_priority(std::int64_t stream, std::uint8_t level);
  // Bytes written to the stream and not yet acknowledged by the peer.
  std::size_t stream_buffered(std::int64_t stream) const;
  // Waits until the stream's buffer has room (or the stream/connection ends).
  Result<void> wait_writable(std::int64_t stream, Clock::time_point deadline);

  // Unreliable datagrams. `send_datagram` only queues; the I/O thread writes it out.
  // It takes no connection lock, so the pacing thread can call it freely.
  Result<void> send_datagram(std::span<const std::uint8_t> payload, std::uint64_t id = 0);
  Result<Bytes> recv_datagram(Clock::time_point deadline);
  std::size_t max_datagram_size() const;    // 0 while the peer offers none
  std::size_t datagram_send_space() const;  // free bytes of the datagram send buffer
  void set_datagram_handler(std::function<void(std::span<const std::uint8_t>)> handler);

  // TLS facts of the established connection.
  Result<Bytes> export_keying_material(std::string_view label,
                                       std::span<const std::uint8_t> context,
                                       std::size_t length) const;
  std::vector<Bytes> peer_certificates() const;  // DER entries as presented
  bool peer_uses_raw_public_key() const;
  std::string alpn() const;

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
};

class Endpoint {
 public:
  // Binds a UDP socket and starts the endpoint's thread.
  static Result<std::shared_ptr<Endpoint>> bind(const sockaddr_storage& local,
                                                EndpointOptions options);
  // Takes over a bound UDP socket (non-blocking is set here).
  static Result<std::shared_ptr<Endpoint>> adopt(int fd, EndpointOptions options);
  // Runs over a supplied socket layer (for instance one that is not a plain UDP socket);
  // the endpoint holds it until it is shut down.
  static Result<std::shared_ptr<Endpoint>> over_socket(std::shared_ptr<EndpointSocket> socket,
                                                       EndpointOptions options);
  ~Endpoint();

  sockaddr_storage local_address() const;
  // Next connection whose handshake completed. Failed handshakes appear here only with
  // `report_failed_handshakes`.
  Result<Connection> accept(Clock::time_point deadline);
  // Starts a client connection and waits for its handshake (or its failure).
  // `tls` overrides the endpoint's client configuration for this attempt (one host-key
  // observer per attempt).
  Result<Connection> connect(const sockaddr_storage& remote, Clock::time_point deadline,
                             std::shared_ptr<const TlsEndpointConfig> tls = nullptr,
                             std::string_view server_name = "zv-device");
  // Connections still alive (handshaking, open, closing or draining).
  std::size_t connection_count() const;
  bool wait_idle(Clock::time_point deadline) const;
  // Closes every connection (with `app_code`) and stops the thread; `silent` drops them
  // without a word, as a crash would.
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

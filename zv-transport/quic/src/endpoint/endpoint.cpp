// The public endpoint: made over the socket layer (a plain UDP socket is the socket layer's
// RawUdpSocket), accept, connect, shutdown, and the errors' and addresses' texts.

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "endpoint/engine.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport::quic {

// Turns the engine's state into what callers see: error texts, connection handles and socket
// addresses. An Endpoint is built in order from a socket, an EndpointImpl and a started I/O
// thread, and forwards its calls to that EndpointImpl. Connections live in conns_ under mu_, while
// finished handshakes pass to acceptors through accept_q_ under its own lock. Blocking calls share
// one pattern: read a notifier's generation, test the condition, then wait for that generation to
// change. Shutdown closes and finishes the connections, marks the endpoint stopped, wakes the
// waiters and then ends the thread.
LibraryError library_error(const Error& e) {
  return LibraryError{"QuicError", static_cast<std::int64_t>(e.code), e.message()};
}

// Builds the text from up to three parts. With names index 5, code 26 and reason "bye" it gives
// "peer-closed (0x1a): bye"; a zero code or an empty reason is left out.
std::string Error::message() const {
  // Indexed by the numeric value of ErrorKind, so the order here must follow that enum: a kind
  // added or moved there needs the same change in this table.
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
  if (code) s += fmt::format(" (0x{:x})", code);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

namespace {

Error io_error(const std::error_code& ec) {
  return Error{ErrorKind::Io, static_cast<std::uint64_t>(ec.value()), ec.message()};
}

Error endpoint_closed() {
  return Error{ErrorKind::EndpointClosed, 0, {}};
}

}  // namespace

EndpointImpl::EndpointImpl(std::shared_ptr<EndpointSocket> socket, EndpointOptions opts)
    : sock_(std::move(socket)),
      opts_(std::move(opts)),
      counters_(std::make_shared<EndpointCounters>()),
      dispatcher_(*this),
      batcher_(kMaxPacket) {
  // Without a configured secret each endpoint fills 32 bytes of its own; a configured one is taken
  // as it is, whatever its length.
  if (opts_.static_secret.empty()) {
    secret_.resize(32);
    random_bytes(secret_.data(), secret_.size());
  } else {
    secret_ = opts_.static_secret;
  }
  // When the socket cannot tell its address, local_ stays all zero, which address_text shows as
  // "?" and address_port as 0.
  if (auto a = sock_->local_address()) local_ = *a;
  // The batcher gets a plain pointer to the counters; counters_ owns them and is declared before
  // batcher_, so they outlive it. Segmentation offload needs both options to be on.
  batcher_.attach(sock_, counters_.get(),
                  opts_.use_gso && opts_.settings.enable_segmentation_offload);
  // A constructor cannot return a Result, so a failed descriptor stays negative here and start()
  // reports it.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  setup_callbacks();
}

EndpointImpl::~EndpointImpl() {
  // The thread goes first because it may still use wake_fd_; closing the descriptor earlier could
  // leave it working on a number reused for another file.
  thread_ = {};  // stopped and joined (released by itself when this ends on it)
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Must run after the object is owned by a shared_ptr, since shared_from_this() needs an owner;
// that is why the constructor does not start the thread. The thread's function holds such a
// reference, so the endpoint cannot be destroyed under a running loop.
Result<void> EndpointImpl::start() {
  if (wake_fd_ < 0) return std::unexpected(io_error({errno, std::system_category()}));
  auto t = runtime::EdgeThread::start(
      {.name = "zv-quic-io", .priority = runtime::ThreadPriority::highest},
      [self = shared_from_this()](std::stop_token stop) { self->run(stop); });
  if (!t)
    return std::unexpected(Error{ErrorKind::Io, static_cast<std::uint64_t>(t.error().code.value()),
                                 t.error().message()});
  thread_ = std::move(*t);
  return {};
}

// A snapshot with shared ownership: the caller can finish connections while walking it, without
// depending on conns_ staying unchanged or on the map to keep a state alive. The caller holds mu_.
std::vector<std::shared_ptr<ConnState>> EndpointImpl::all_conns() {
  std::vector<std::shared_ptr<ConnState>> v;
  v.reserve(conns_.size());
  for (auto& [p, c] : conns_) v.push_back(c);
  return v;
}

// Has three outcomes: a connection, an error, or an empty optional when nothing waits yet. It
// takes only accept_mu_, so a turn holding mu_ does not delay it.
Result<std::optional<Connection>> EndpointImpl::try_accept() {
  std::lock_guard lk(accept_mu_);
  if (!accept_q_.empty()) {
    auto item = std::move(accept_q_.front());
    accept_q_.pop_front();
    // A reported failure uses up its queue entry, so the next call moves on to the following one.
    // It does not mean that the endpoint has stopped.
    if (item.failure) return std::unexpected(std::move(*item.failure));
    return std::optional(Connection(std::move(item.conn)));
  }
  // Looked at only once the queue is empty, so connections completed before a shutdown can still
  // be taken out after it.
  if (stopped()) return std::unexpected(endpoint_closed());
  return std::optional<Connection>{};
}

Result<Connection> EndpointImpl::accept(Clock::time_point deadline) {
  for (;;) {
    // Read before the queue is tried: an entry arriving between the try and the wait changes the
    // generation, and the wait returns at once instead of missing it.
    const auto seen = accept_ready_.generation();
    auto r = try_accept();
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return std::move(**r);
    // The queue is always tried once, even with a deadline already past. The I/O thread must not
    // sleep here, as it is the one that completes handshakes, so it gets TimedOut at once.
    if (on_io_thread() || Clock::now() >= deadline)
      return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
    accept_ready_.wait_until(seen, deadline);
  }
}

Result<Connection> EndpointImpl::start_connect(const sockaddr_storage& remote,
                                               std::shared_ptr<const TlsEndpointConfig> tls,
                                               std::string_view server_name) {
  // A null configuration means the endpoint's default client one; having neither, or passing a
  // server configuration, is refused before any state is made.
  if (!tls) tls = opts_.tls_client;
  if (!tls || tls->server)
    return std::unexpected(Error{ErrorKind::InvalidArgument, 0, "нет клиентской конфигурации TLS"});
  std::lock_guard lk(mu_);
  // Checked under mu_, which shutdown() holds while it empties conns_ and sets stopped_, so no
  // connection can be added behind a finished shutdown.
  if (stopped()) return std::unexpected(endpoint_closed());
  auto made = new_client_conn(remote, std::move(tls), server_name);
  if (!made) return std::unexpected(made.error());
  // The first handshake packets are written on the calling thread rather than waiting for the I/O
  // thread's next turn. The handle returned below is still handshaking.
  flush_now(**made);
  wake();  // its timers are the I/O thread's from now on
  return Connection(std::move(*made));
}

Result<Connection> EndpointImpl::connect(const sockaddr_storage& remote, Clock::time_point deadline,
                                         std::shared_ptr<const TlsEndpointConfig> tls,
                                         std::string_view server_name) {
  auto conn = start_connect(remote, std::move(tls), server_name);
  if (!conn) return conn;
  auto& c = *conn->state();
  // The completed handshake is seen without the endpoint's lock (the I/O thread holds it
  // for the rest of its turn); a failure or the deadline is looked at under it.
  for (;;) {
    // Taken before both checks below, so a change of state after them ends the wait immediately.
    const auto seen = c.changed.generation();
    if (c.established.load(std::memory_order_acquire)) return conn;
    {
      std::lock_guard lk(mu_);
      if (c.phase == Phase::Open) return conn;
      // The connection ended before opening. Its recorded close reason becomes the error, or
      // Internal when none was recorded.
      if (c.phase != Phase::Handshaking) {
        auto info = c.close.value_or(CloseInfo{ErrorKind::Internal, 0, {}});
        return std::unexpected(Error{info.kind, info.code, info.reason});
      }
      if (on_io_thread() || Clock::now() >= deadline) {
        // An attempt that runs out of time is closed, not left handshaking in the background. The
        // flush then pushes out what the batcher holds before the lock is released.
        close_conn(c, false, 0, "истёк срок подключения", ErrorKind::TimedOut);
        batcher_.flush();
        return std::unexpected(Error{ErrorKind::TimedOut, 0, {}});
      }
    }
    c.changed.wait_until(seen, deadline);
  }
}

std::size_t EndpointImpl::connection_count() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// True once no connection is left, including when shutdown() clears them; false at the deadline.
// On the I/O thread it only tests, since waiting there would stop the work that ends connections.
bool EndpointImpl::wait_idle(Clock::time_point deadline) const {
  for (;;) {
    const auto seen = idle_.generation();
    {
      std::lock_guard lk(mu_);
      if (conns_.empty()) return true;
    }
    if (on_io_thread() || Clock::now() >= deadline) return false;
    idle_.wait_until(seen, deadline);
  }
}

// Can be called again, as the destructor of Endpoint does after an explicit shutdown: the closing
// block is then skipped, and only the wake-ups and the thread's stop and join are repeated.
void EndpointImpl::shutdown(std::uint64_t code, bool silent) {
  {
    std::lock_guard lk(mu_);
    if (!stopped()) {
      shutting_down_ = true;
      for (auto& c : all_conns()) {
        // Connections already closing or draining are left to the second pass, so their first
        // close reason is kept. A silent shutdown goes straight to finish_conn, without
        // close_conn.
        if (c->phase == Phase::Open || c->phase == Phase::Handshaking) {
          if (silent)
            finish_conn(*c, CloseInfo{ErrorKind::LocallyClosed, code, "эндпоинт остановлен"});
          else
            close_conn(*c, true, code, "эндпоинт остановлен", ErrorKind::LocallyClosed);
        }
      }
      // Has to come before the second pass, so that batched packets leave while their connections
      // still exist.
      batcher_.flush();
      for (auto& c : all_conns())
        finish_conn(*c, c->close.value_or(CloseInfo{ErrorKind::LocallyClosed, code, {}}));
      {
        std::lock_guard alk(accept_mu_);
        // Failed attempts nobody collected are dropped, so acceptors see endpoint-closed instead;
        // completed connections stay in the queue.
        std::erase_if(accept_q_, [](const Incoming& i) { return i.failure.has_value(); });
      }
      conns_.clear();
      dispatcher_.clear();
      // Stored last, with release order: a thread that reads true without the lock also sees the
      // emptied queue and tables.
      stopped_.store(true, std::memory_order_release);
    }
  }
  // Sent after stopped_ is set and mu_ is released, so woken waiters find the final state and can
  // take the lock at once.
  accept_ready_.notify_waiters();
  idle_.notify_waiters();
  // The thread delivers the connections' last events and lets the socket layer go; from
  // its own thread (a callback) it does so once the callback returns.
  thread_.request_stop();
  // A thread cannot join itself, so a shutdown from a callback only requests the stop and returns.
  if (!on_io_thread()) thread_.join();
}

// ---------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
Endpoint::~Endpoint() {
  // Needed because the I/O thread holds its own reference to the implementation: dropping impl_
  // alone would leave the loop running.
  impl_->shutdown(0, false);
}

Result<std::shared_ptr<Endpoint>> Endpoint::over_socket(std::shared_ptr<EndpointSocket> socket,
                                                        EndpointOptions options) {
  if (!socket) return std::unexpected(Error{ErrorKind::InvalidArgument, 0, "нет сокета"});
  auto impl = std::make_shared<EndpointImpl>(std::move(socket), std::move(options));
  // The public object is made only around a running thread; on failure the implementation is
  // released here along with its hold on the socket.
  if (auto started = impl->start(); !started) return std::unexpected(started.error());
  return std::make_shared<Endpoint>(std::move(impl));
}

Result<std::shared_ptr<Endpoint>> Endpoint::adopt(int fd, EndpointOptions options) {
  auto sock = udp::RawUdpSocket::adopt(fd);
  if (!sock) return std::unexpected(io_error(sock.error()));
  return over_socket(std::move(*sock), std::move(options));
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(const sockaddr_storage& local,
                                                 EndpointOptions options) {
  auto sock = udp::RawUdpSocket::bind(local);
  if (!sock) return std::unexpected(io_error(sock.error()));
  return over_socket(std::move(*sock), std::move(options));
}

sockaddr_storage Endpoint::local_address() const {
  return impl_->local();
}
Result<std::optional<Connection>> Endpoint::try_accept() {
  return impl_->try_accept();
}
const Notifier& Endpoint::accept_ready() const {
  return impl_->accept_ready();
}
Result<Connection> Endpoint::accept(Clock::time_point deadline) {
  return impl_->accept(deadline);
}
Result<Connection> Endpoint::start_connect(const sockaddr_storage& remote,
                                           std::shared_ptr<const TlsEndpointConfig> tls,
                                           std::string_view server_name) {
  return impl_->start_connect(remote, std::move(tls), server_name);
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
  // Zeroed so that text which is neither IPv4 nor IPv6 comes back with family AF_UNSPEC. That is
  // the only sign of failure, so callers must check ss_family.
  sockaddr_storage ss{};
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string s(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // Ports are stored in network order: 4433 (0x1151) becomes the bytes 11 51.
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

std::uint16_t address_port(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  // An unknown family gives 0, the same as an address whose port is really 0.
  return 0;
}

std::string address_text(const sockaddr_storage& a) {
  // INET6_ADDRSTRLEN covers the longest text of either family with its terminating zero.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, address_port(a));
  }
  if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, buf, sizeof(buf));
    // Brackets keep the port apart from the address's own colons: ::1 with port 443 gives
    // "[::1]:443".
    return fmt::format("[{}]:{}", buf, address_port(a));
  }
  return "?";
}

}  // namespace zv::transport::quic

#pragma once
// A viewer for the host's tests: its own key, a QUIC connection to the host, a Control stream
// and the session state machine's viewer role (with the PIN responder) driven by a thread of
// its own. It reaches active against a host that admits it, and reports how the host closed
// the connection.
//
//   testing::Viewer v(host_address, "2468");
//   v.start();
//   ASSERT_TRUE(v.active());
//   auto close = v.closed();   // code and reason of the host's close

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "service/control/framing.hpp"
#include "zv/base/clock.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/session/fsm.hpp"
#include "zv/session/pin_responder.hpp"

namespace zv::host::service::testing {

inline session::Bytes bytes_of(std::string_view s) {
  return session::Bytes(s.begin(), s.end());
}

inline proto::CodecProfile h264() {
  proto::CodecProfile p;
  p.codec = static_cast<proto::CodecKind>(1);
  p.chroma = static_cast<proto::ChromaFormat>(1);
  return p;
}

inline session::SessionSettings announcement(std::string_view name, bool host) {
  session::SessionSettings s;
  s.device_id = bytes_of(name);
  s.name = std::string(name);
  s.version = "1.0.0";
  s.os = "linux";
  (host ? s.encode : s.decode) = {h264()};
  s.nonce = bytes_of("viewer-nonce-987654321");
  s.features = session::kMandatoryFeatures;
  s.proto_version = 0x0101;
  return s;
}

// A viewer's device key: its TLS identity and the public key its Hello carries. Two viewers
// with the same `fill` present the same key.
struct ViewerKey {
  transport::EndpointIdentity tls;
  session::Bytes device_id;
};
inline ViewerKey viewer_key(std::uint8_t fill) {
  identity::Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed.data()[i] = static_cast<std::uint8_t>(fill + i);
  auto tls = transport::generate_self_signed_identity(
      transport::wrap_ed25519_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)), false);
  EXPECT_TRUE(tls) << (tls ? "" : tls.error().message());
  const auto pk = identity::public_key_of_seed(seed);
  return ViewerKey{*tls, session::Bytes(pk.begin(), pk.end())};
}

// A viewer: its own key, a QUIC connection to the host, a Control stream and a state machine
// driven by a thread of the test.
class Viewer {
 public:
  Viewer(const sockaddr_storage& host, std::optional<std::string> pin, const ViewerKey& key)
      : Viewer(host, std::move(pin), key.tls, key.device_id) {}
  Viewer(const sockaddr_storage& host, std::optional<std::string> pin,
         transport::EndpointIdentity id = fresh_identity(),
         std::optional<session::Bytes> device_id = std::nullopt)
      : id_(std::move(id)) {
    quic::EndpointOptions v;
    v.tls_client = *transport::build_unpinned_client_config(
        id_, std::make_shared<transport::HostKeyObserver>(), transport::kSessionAlpn);
    endpoint_ = bind_loopback(std::move(v));
    auto c = endpoint_->connect(host, Clock::now() + 5s);
    if (!c && c.error().kind == quic::ErrorKind::ApplicationClosed) {
      // The host closed it (busy, for one) before the handshake was over on this side.
      early_close_ = quic::CloseInfo{c.error().kind, c.error().code, c.error().reason};
      return;
    }
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return;
    quic_ = *c;
    conn_ = transport::new_transport_connection(quic_, true,
                                                std::make_shared<transport::TransportCounters>());
    std::unique_ptr<session::Authenticator> auth;
    if (pin)
      auth = std::make_unique<session::PinResponder>(*pin);
    else
      auth = std::make_unique<session::NoAuth>();
    auto settings = announcement("viewer", false);
    if (device_id) settings.device_id = *device_id;
    fsm_.emplace(session::new_client_fsm(std::move(settings), std::move(auth)));
  }
  ~Viewer() {
    thread_ = {};
    if (quic_) quic_.close();
  }
  const transport::EndpointIdentity& identity() const { return id_; }

  // Opens the Control stream and starts the handshake.
  void start() {
    ASSERT_TRUE(conn_) << "not connected";
    auto s = transport::open_stream_channel(*conn_, transport::Channel::Control);
    ASSERT_TRUE(s) << s.error().message();
    control_.emplace(std::move(*s));
    {
      std::lock_guard lock(mutex_);
      send(fsm_->step(session::event::Tick{zv::mono_now_ns()}));
      send(fsm_->step(session::event::Start{}));
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  session::SessionState state() {
    std::lock_guard lock(mutex_);
    return fsm_->state();
  }
  bool active(std::chrono::milliseconds limit = 5000ms) {
    return eventually([&] { return state() == session::SessionState::ClientActive; }, limit);
  }
  std::optional<proto::AuthResult> auth_result() {
    std::lock_guard lock(mutex_);
    return fsm_->auth_result();
  }
  // The host's Capabilities, once they have come.
  std::optional<proto::Capabilities> host_capabilities() {
    std::lock_guard lock(mutex_);
    return fsm_->peer_capabilities();
  }
  std::optional<proto::Error> peer_error() {
    std::lock_guard lock(mutex_);
    return fsm_->peer_error();
  }
  std::optional<quic::CloseInfo> closed(std::chrono::milliseconds limit = 5000ms) {
    if (early_close_) return early_close_;
    if (!quic_) return std::nullopt;
    (void)quic_.wait_closed(Clock::now() + limit);
    return quic_.close_info();
  }
  void leave() {
    if (quic_) quic_.close(0, "bye");
  }
  // Opens the Control stream without starting the handshake.
  void open_control() {
    auto s = transport::open_stream_channel(*conn_, transport::Channel::Control);
    ASSERT_TRUE(s) << s.error().message();
    control_.emplace(std::move(*s));
  }
  // Bytes on the Control stream as they are, outside the state machine.
  void send_raw(session::Bytes bytes) {
    std::lock_guard lock(mutex_);
    (void)transport::send_on_stream_channel(
        *control_,
        {transport::MessageKind::Stream, std::make_shared<const quic::Bytes>(std::move(bytes))});
  }

 private:
  void send(const session::FsmActions& actions) {
    for (const auto& a : actions)
      if (const auto* s = std::get_if<session::action::Send>(&a))
        (void)transport::send_on_stream_channel(
            *control_,
            {transport::MessageKind::Stream, std::make_shared<const quic::Bytes>(s->bytes)});
  }
  void run(std::stop_token stop) {
    std::vector<std::uint8_t> buffer;
    while (!stop.stop_requested()) {
      auto r = transport::recv_on_stream_channel(*control_, Clock::now() + 20ms);
      std::lock_guard lock(mutex_);
      send(fsm_->step(session::event::Tick{zv::mono_now_ns()}));
      if (!r) return;
      if (!*r) continue;
      buffer.insert(buffer.end(), (*r)->begin(), (*r)->end());
      for (;;) {
        auto cut = control::cut_control_frame(buffer);
        auto* whole = std::get_if<control::frame::Complete>(&cut);
        if (!whole) break;
        const std::size_t n = whole->length;
        auto ev = session::event_from_frame(std::span(buffer.data(), n), zv::mono_now_ns());
        if (ev) send(fsm_->step(std::move(*ev)));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
  }

  transport::EndpointIdentity id_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  quic::Connection quic_;
  transport::TransportConnectionPtr conn_;
  std::optional<transport::StreamChannel> control_;
  std::mutex mutex_;
  std::optional<session::SessionFsm> fsm_;
  std::jthread thread_;
  std::optional<quic::CloseInfo> early_close_;
};

}  // namespace zv::host::service::testing

#pragma once
// Helpers for the state machine tests: settings of both ends, decoding of the frames the
// machines send, and a host and a viewer machine wired to each other in-process.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/session/fsm.hpp"
#include "zv/session/pin.hpp"
#include "zv/session/pin_responder.hpp"

namespace zv::session::testing {

inline Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline constexpr std::uint64_t kMs = 1'000'000;
inline constexpr std::uint64_t kSec = 1'000'000'000;
inline constexpr std::uint64_t kAllFeatures = kMandatoryFeatures | FEAT_LTR | FEAT_MULTI_DISPLAY |
                                              FEAT_EARLY_CONFIG | FEAT_BITRATE_HINT |
                                              FEAT_CLIPBOARD_FILE_LIMITS;

inline proto::CodecProfile profile(int codec, int chroma) {
  proto::CodecProfile p;
  p.codec = static_cast<proto::CodecKind>(codec);
  p.chroma = static_cast<proto::ChromaFormat>(chroma);
  return p;
}

inline SessionSettings host_settings() {
  SessionSettings s;
  s.device_id = bytes("host-device-key");
  s.name = "host-pc";
  s.version = "1.0.0";
  s.os = "windows";
  s.encode = {profile(1, 1), profile(2, 1)};
  s.nonce = bytes("host-nonce-0123456789");
  s.session_id = bytes("session-0001");
  s.features = kAllFeatures;
  s.proto_version = 0x0101;
  return s;
}

inline SessionSettings client_settings() {
  SessionSettings s;
  s.device_id = bytes("viewer-device-key");
  s.name = "viewer";
  s.version = "1.0.0";
  s.os = "linux";
  s.decode = {profile(2, 1), profile(1, 1)};
  s.nonce = bytes("viewer-nonce-987654321");
  s.features = kAllFeatures;
  s.proto_version = 0x0101;
  return s;
}

// The control message of a Send, or nothing when it is not one.
inline std::optional<proto::ControlMessage> message_of(const FsmAction& a) {
  const auto* send = std::get_if<action::Send>(&a);
  if (!send) return std::nullopt;
  auto view = proto::read_control_envelope(send->bytes);
  if (!view) return std::nullopt;
  auto m = proto::decode_control_envelope(view->msg_type, view->payload);
  if (!m) return std::nullopt;
  return std::move(*m);
}

template <class M>
M sent(const FsmAction& a) {
  auto m = message_of(a);
  EXPECT_TRUE(m && std::holds_alternative<M>(*m)) << "not the expected message";
  if (!m || !std::holds_alternative<M>(*m)) return M{};
  return std::get<M>(*m);
}

// Types of the actions as short words, for whole-sequence checks: "Send:Error",
// "Send:Ping", "Close:22:flow violation", "OpenStream:6", "Activated", ...
inline std::vector<std::string> describe(const FsmActions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    if (const auto* s = std::get_if<action::Send>(&a)) {
      if (!s->bytes.empty() && s->bytes[0] == kPingTag) {
        out.emplace_back("Send:Ping");
      } else if (!s->bytes.empty() && s->bytes[0] == kPongTag) {
        out.emplace_back("Send:Pong");
      } else {
        auto view = proto::read_control_envelope(s->bytes);
        out.push_back(view ? "Send:" + std::to_string(view->msg_type) : "Send:?");
      }
    } else if (const auto* o = std::get_if<action::OpenStream>(&a)) {
      out.push_back("OpenStream:" + std::to_string(o->channel));
    } else if (const auto* c = std::get_if<action::Close>(&a)) {
      out.push_back("Close:" + std::to_string(c->code) + ":" + c->reason);
    } else if (std::holds_alternative<action::Resumed>(a)) {
      out.emplace_back("Resumed");
    } else if (std::holds_alternative<action::Activated>(a)) {
      out.emplace_back("Activated");
    } else {
      out.emplace_back("Terminated");
    }
  }
  return out;
}

inline std::optional<action::Close> close_of(const FsmActions& actions) {
  for (const auto& a : actions) {
    if (const auto* c = std::get_if<action::Close>(&a)) return *c;
  }
  return std::nullopt;
}

// A host and a viewer machine exchanging real frames under one injected clock. The host's
// AuthResponse goes through the blocking PIN check first when the host uses a PinAuth,
// and is answered after the check's delay, as the host's control task does.
class Pair {
 public:
  Pair(SessionSettings host, std::unique_ptr<Authenticator> host_auth, SessionSettings client,
       std::unique_ptr<Authenticator> client_auth, std::uint64_t start_ns = 10 * kSec)
      : host_fsm(new_host_fsm(std::move(host), std::move(host_auth))),
        client_fsm(new_client_fsm(std::move(client), std::move(client_auth))),
        now(start_ns) {}

  // The PinAuth clone the host's control task checks responses with.
  void check_pins_with(PinAuth auth) { pin_check.emplace(std::move(auth)); }

  // Tick, Start on both machines, then exchange frames until both are quiet.
  void run() {
    feed_host(event::Tick{now});
    feed_client(event::Tick{now});
    feed_host(event::Start{});
    feed_client(event::Start{});
    pump();
  }

  void pump() {
    while (!to_host.empty() || !to_client.empty()) {
      if (!to_host.empty()) {
        Bytes frame = std::move(to_host.front());
        to_host.pop_front();
        deliver_to_host(frame);
      } else {
        Bytes frame = std::move(to_client.front());
        to_client.pop_front();
        auto ev = event_from_frame(frame, now);
        ASSERT_TRUE(ev.has_value()) << ev.error();
        feed_client(event::Tick{now});
        feed_client(std::move(*ev));
      }
    }
  }

  // Both machines see the time pass.
  void advance(std::uint64_t ns) {
    now += ns;
    feed_host(event::Tick{now});
    feed_client(event::Tick{now});
  }

  void feed_host(SessionEvent ev) { take(host_fsm.step(std::move(ev)), host_log, to_client); }
  void feed_client(SessionEvent ev) { take(client_fsm.step(std::move(ev)), client_log, to_host); }

  SessionFsm host_fsm;
  SessionFsm client_fsm;
  std::uint64_t now;
  FsmActions host_log;                          // every action of the host, in order
  FsmActions client_log;                        // every action of the viewer, in order
  std::vector<std::uint64_t> answer_delays_ns;  // delays of the PIN checks
  std::deque<Bytes> to_host;
  std::deque<Bytes> to_client;
  std::optional<PinAuth> pin_check;

 private:
  void deliver_to_host(const Bytes& frame) {
    auto ev = event_from_frame(frame, now);
    ASSERT_TRUE(ev.has_value()) << ev.error();
    if (auto* recv = std::get_if<event::Recv>(&*ev); recv && pin_check) {
      if (auto* resp = std::get_if<proto::AuthResponse>(&recv->message)) {
        ASSERT_TRUE(host_fsm.challenge().has_value());
        const auto at = Instant{} + std::chrono::nanoseconds(now);
        const Duration delay = check_pin_attempt(*pin_check, *host_fsm.challenge(), *resp,
                                                 pin_proof_binding(host_fsm), at);
        answer_delays_ns.push_back(static_cast<std::uint64_t>(delay.count()));
        now += static_cast<std::uint64_t>(delay.count());
      }
    }
    feed_host(event::Tick{now});
    feed_host(std::move(*ev));
  }

  static void take(FsmActions actions, FsmActions& log, std::deque<Bytes>& out) {
    for (auto& a : actions) {
      if (auto* s = std::get_if<action::Send>(&a)) out.push_back(s->bytes);
      log.push_back(std::move(a));
    }
  }
};

// Collects the log lines of one target for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter)
      : dispatch_(
            app::log::make_dispatcher(*app::log::Filter::parse(filter),
                                      [this](std::string_view l) { lines.emplace_back(l); })) {}
  std::vector<std::string> lines;

 private:
  app::log::ScopedDispatch dispatch_;
};

}  // namespace zv::session::testing

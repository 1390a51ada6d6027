// A host and a viewer machine run the whole handshake in-process over real envelope bytes.

#include <gtest/gtest.h>

#include "fsm_support.hpp"
#include "zv/identity/pin_record.hpp"

namespace zv::session {
namespace {

using namespace testing;

// The first number is the memory cost in KiB; it returns as `argon2_m_kib` in the challenge below.
constexpr identity::PinParams kCheap{256, 1, 1};

// Each call makes a new state with its own attempt limiter. A test whose attempts must add up has
// to pass one state to all its sessions.
SharedAuthState state_for(std::string_view pin) {
  auto record = identity::hash_pin_record(pin, kCheap);
  EXPECT_TRUE(record.has_value());
  return new_auth_state(std::move(*record));
}

// The same key for every session, so the limiter counts separate connections as attempts of one
// viewer.
AttemptKey viewer_key() {
  return AttemptKey{bytes("viewer-fingerprint-20"), *IpAddress::parse("192.0.2.7")};
}

// A host with a PIN and a viewer that answers with `pin`.
Pair pin_pair(const SharedAuthState& state, std::string_view pin,
              std::uint64_t start_ns = 10 * kSec) {
  // The clock given here stands still at `Instant{}`. Wrong attempts therefore never age out of
  // the limiter's window, however far `start_ns` moves between sessions.
  PinAuth auth(state, viewer_key(), [] { return Instant{}; });
  // The host machine gets a copy of `auth` and the pair checks PINs with the original; both work
  // on the same `state`, so the attempt count is common to them.
  Pair pair(host_settings(), std::make_unique<PinAuth>(auth), client_settings(),
            std::make_unique<PinResponder>(pin), start_ns);
  pair.check_pins_with(auth);
  return pair;
}

TEST(Handshake, RightPinReachesActiveOnBothSides) {
  auto state = state_for("246810");
  Pair pair = pin_pair(state, "246810");
  proto::DisplayList displays;
  displays.generation = 3;
  displays.displays.push_back(
      proto::DisplayInfo{.display_id = 1, .width = 2560, .height = 1440, .primary = true});
  // Set before the run, because the host sends the list straight after AuthResult; the viewer must
  // end up with an equal one.
  pair.host_fsm.set_display_list(displays);
  // The host's limits come back in SessionConfig as the bitrate and frame rate, the viewer's
  // request as the display and the channels.
  pair.host_fsm.limits().max_bitrate_bps = 30'000'000;
  pair.host_fsm.limits().max_fps = 120;
  pair.client_fsm.limits().config_request.display_id = 1;
  pair.client_fsm.limits().config_request.channels_wanted = 0x3f;
  pair.run();

  EXPECT_EQ(pair.host_fsm.state(), SessionState::HostActive);
  EXPECT_EQ(pair.client_fsm.state(), SessionState::ClientActive);
  // Host: HelloAck, Capabilities, AuthChallenge; AuthResult, DisplayList; SessionConfig.
  EXPECT_EQ(describe(pair.host_log),
            (std::vector<std::string>{"Send:2", "Send:3", "Send:4", "Send:6", "Send:9", "Send:8",
                                      "OpenStream:6", "Activated"}));
  // Viewer: Hello, Capabilities; AuthResponse; SessionConfigRequest; Input stream.
  EXPECT_EQ(describe(pair.client_log),
            (std::vector<std::string>{"Send:1", "Send:3", "Send:5", "Send:7", "OpenStream:1",
                                      "Activated"}));
  // One PIN was checked, and the right one is answered without delay.
  EXPECT_EQ(pair.answer_delays_ns, std::vector<std::uint64_t>{0});

  // The challenge carried the record's salt and costs and five attempts.
  const auto challenge = sent<proto::AuthChallenge>(pair.host_log[2]);
  EXPECT_EQ(challenge.methods, std::vector<std::int32_t>{METHOD_PIN});
  EXPECT_EQ(challenge.salt, state->pin_record.salt);
  EXPECT_EQ(challenge.argon2_m_kib, 256u);
  EXPECT_EQ(challenge.attempts_left, 5u);

  // Both sides bound the proof to the same values.
  const PinProofBinding hb = pin_proof_binding(pair.host_fsm);
  const PinProofBinding cb = pin_proof_binding(pair.client_fsm);
  EXPECT_EQ(hb.client_nonce, cb.client_nonce);
  EXPECT_EQ(hb.host_nonce, cb.host_nonce);
  EXPECT_EQ(hb.client_device_id, cb.client_device_id);
  EXPECT_EQ(hb.host_device_id, cb.host_device_id);
  EXPECT_EQ(hb.session_id, bytes("session-0001"));
  EXPECT_EQ(cb.session_id, bytes("session-0001"));
  EXPECT_EQ(pair.client_fsm.received_session_id(), bytes("session-0001"));

  const auto result = sent<proto::AuthResult>(pair.host_log[3]);
  EXPECT_TRUE(result.ok);
  // All 64 permission bits are set, and the viewer takes them over unchanged.
  EXPECT_EQ(result.permissions, ~std::uint64_t{0});
  EXPECT_EQ(pair.client_fsm.permissions(), ~std::uint64_t{0});
  EXPECT_EQ(pair.client_fsm.display_list(), displays);

  // The configuration both sides now hold.
  const auto config = sent<proto::SessionConfig>(pair.host_log[5]);
  // The epoch is the host's clock when it sends the config. Nothing was delayed in this run, so
  // the pair's clock still shows that time.
  EXPECT_EQ(config.epoch_ns, pair.now);
  EXPECT_EQ(pair.host_fsm.epoch_ns(), pair.now);
  EXPECT_EQ(pair.client_fsm.epoch_ns(), pair.now);
  EXPECT_EQ(config.display_id, 1u);
  EXPECT_EQ(config.chosen, profile(2, 1));
  EXPECT_EQ(config.fps, 120u);
  EXPECT_EQ(config.target_bitrate_bps, 30'000'000u);
  EXPECT_EQ(config.channels_enabled, 0x3fu);
  EXPECT_EQ(config.ltr_slots, 2u);  // HEVC with LTR common at minor 1
  EXPECT_EQ(pair.client_fsm.session_config(), config);
  EXPECT_EQ(pair.host_fsm.negotiated_minor(), 1);
  EXPECT_EQ(pair.host_fsm.common_features(), kAllFeatures);
  EXPECT_EQ(pair.client_fsm.common_features(), kAllFeatures);
}

TEST(Handshake, NoAuthSessionWithEarlyConfigRequest) {
  Pair pair(host_settings(), std::make_unique<NoAuth>(), client_settings(),
            std::make_unique<NoAuth>());
  // The Tick comes before Start so that both machines know the time when they begin.
  pair.feed_host(event::Tick{pair.now});
  pair.feed_client(event::Tick{pair.now});
  pair.feed_host(event::Start{});
  pair.feed_client(event::Start{});
  // Hello and Capabilities to the host; its answers to the viewer; stop once the viewer
  // has sent its AuthResponse, and send the configuration request right behind it.
  while (pair.client_fsm.state() != SessionState::ClientAwaitAuthResult) {
    // With both queues empty the state could no longer change; this ends the test instead of
    // reading from an empty queue.
    ASSERT_FALSE(pair.to_host.empty() && pair.to_client.empty());
    if (!pair.to_host.empty()) {
      auto ev = event_from_frame(pair.to_host.front(), pair.now);
      pair.to_host.pop_front();
      pair.feed_host(std::move(*ev));
    } else {
      auto ev = event_from_frame(pair.to_client.front(), pair.now);
      pair.to_client.pop_front();
      pair.feed_client(std::move(*ev));
    }
  }
  // The AuthResponse is still undelivered in `to_host`, so the request lines up right behind it.
  pair.feed_client(event::EarlyConfigRequest{});
  EXPECT_TRUE(pair.client_fsm.config_request_sent());
  // The second event is ignored, not treated as a violation: the viewer's log below has a single
  // "Send:7".
  pair.feed_client(event::EarlyConfigRequest{});  // only once
  // The host reads the request only after authentication: it waits behind the response.
  pair.pump();
  EXPECT_EQ(pair.host_fsm.state(), SessionState::HostActive);
  EXPECT_EQ(pair.client_fsm.state(), SessionState::ClientActive);
  EXPECT_EQ(describe(pair.client_log),
            (std::vector<std::string>{"Send:1", "Send:3", "Send:5", "Send:7", "OpenStream:1",
                                      "Activated"}));
}

TEST(Handshake, EarlyConfigRequestNeedsTheCommonFeature) {
  auto client = client_settings();
  // Clearing the bit on one side is enough, since the common features are the intersection of both
  // sets.
  client.features &= ~FEAT_EARLY_CONFIG;
  Pair pair(host_settings(), std::make_unique<NoAuth>(), client, std::make_unique<NoAuth>());
  pair.feed_client(event::Tick{pair.now});
  pair.feed_client(event::Start{});
  // The viewer is fed the host's messages directly and no host takes part. Version 0x0101 is major
  // 1, minor 1.
  pair.feed_client(event::Recv{proto::HelloAck{.proto_ver = 0x0101, .session_id = bytes("s")}});
  pair.feed_client(event::Recv{proto::Capabilities{.features = kAllFeatures}});
  pair.feed_client(event::Recv{proto::AuthChallenge{.methods = {METHOD_NONE}}});
  ASSERT_EQ(pair.client_fsm.state(), SessionState::ClientAwaitAuthResult);
  const auto before = pair.client_log.size();
  pair.feed_client(event::EarlyConfigRequest{});
  // Without the common feature the event yields no action at all, and the request stays unsent for
  // its normal place in the handshake.
  EXPECT_EQ(pair.client_log.size(), before);
  EXPECT_FALSE(pair.client_fsm.config_request_sent());
}

// Five wrong PINs are answered after 0.5, 1, 2, 4 and 8 s; the sixth is refused at once as
// a lockout.
TEST(Handshake, WrongPinIsAnsweredLateThenLockedOut) {
  // One state for all six sessions: the limiter inside it links them.
  auto state = state_for("246810");
  std::uint64_t start = 100 * kSec;
  // The delay doubles with each wrong attempt, from 0.5 s up to 8 s for the fifth.
  const std::vector<std::uint64_t> delays = {500 * kMs, 1 * kSec, 2 * kSec, 4 * kSec, 8 * kSec};
  for (std::size_t attempt = 0; attempt < delays.size(); ++attempt) {
    SCOPED_TRACE(attempt);
    // A wrong PIN ends the session, so each attempt needs a new pair.
    Pair pair = pin_pair(state, "111111", start);
    pair.run();
    EXPECT_EQ(pair.answer_delays_ns, std::vector<std::uint64_t>{delays[attempt]});
    EXPECT_EQ(pair.host_fsm.state(), SessionState::Closed);
    EXPECT_EQ(pair.client_fsm.state(), SessionState::Closed);
    EXPECT_EQ(describe(pair.host_log),
              (std::vector<std::string>{"Send:2", "Send:3", "Send:4", "Send:6",
                                        "Close:32:неверный PIN", "Terminated"}));
    // The challenge goes out before the attempt is counted: the first session reads 5 and the
    // fifth reads 1.
    EXPECT_EQ(sent<proto::AuthChallenge>(pair.host_log[2]).attempts_left, 5 - attempt);
    ASSERT_TRUE(pair.client_fsm.auth_result().has_value());
    EXPECT_FALSE(pair.client_fsm.auth_result()->ok);
    EXPECT_EQ(pair.client_fsm.auth_result()->code, 32u);
    EXPECT_EQ(pair.client_fsm.auth_result()->message, "неверный PIN");
    // The viewer has no Close of its own: it ends on the failed AuthResult and leaves closing the
    // connection to the host.
    EXPECT_EQ(describe(pair.client_log),
              (std::vector<std::string>{"Send:1", "Send:3", "Send:5", "Terminated"}));
    // `pair.now` already includes the answer's delay, so the next session starts one second after
    // this one ended.
    start = pair.now + kSec;
  }
  // Even the right PIN is now refused, without delay.
  Pair pair = pin_pair(state, "246810", start);
  pair.run();
  EXPECT_EQ(pair.answer_delays_ns, std::vector<std::uint64_t>{0});
  // The full 300 s remain because the limiter's clock has not moved since the first attempt. The
  // same time goes to the viewer as 300000 ms.
  const std::string text = "превышен лимит попыток PIN (5 за 300 с): повторите через 300 с";
  EXPECT_EQ(close_of(pair.host_log), (action::Close{34, text}));
  const auto result = sent<proto::AuthResult>(pair.host_log[3]);
  EXPECT_EQ(result, (proto::AuthResult{
                        .ok = false, .code = 34, .message = text, .retry_after_ms = 300000}));
  EXPECT_EQ(pair.client_fsm.auth_result(), result);
}

// A viewer that sends a message the host's state does not expect: the host answers with
// the flow-violation Error and closes; the viewer ends on that Error.
TEST(Handshake, MessageInTheWrongStateOverTheWire) {
  Pair pair(host_settings(), std::make_unique<NoAuth>(), client_settings(),
            std::make_unique<NoAuth>());
  pair.feed_host(event::Tick{pair.now});
  pair.feed_host(event::Start{});
  pair.feed_client(event::Tick{pair.now});
  pair.feed_client(event::Start{});
  // Behind Hello and Capabilities, a configuration request before any authentication.
  pair.to_host.push_back(
      *proto::encode_control_envelope(proto::SessionConfigRequest{.preferred = {profile(2, 1)}}));
  pair.pump();
  EXPECT_EQ(pair.host_fsm.state(), SessionState::Closed);
  // The last three actions; the host's regular answers to Hello and Capabilities come before them.
  const FsmActions tail(pair.host_log.end() - 3, pair.host_log.end());
  EXPECT_EQ(describe(tail),
            (std::vector<std::string>{"Send:15", "Close:22:flow violation", "Terminated"}));
  // The text names the kind of event, Recv, and not the message that came with it.
  EXPECT_EQ(sent<proto::Error>(tail[0]).message,
            "сообщение Recv недопустимо в состоянии HostAwaitAuthResponse");
  EXPECT_EQ(pair.client_fsm.state(), SessionState::Closed);
}

TEST(Handshake, DifferentMajorVersionIsRefusedByEitherSide) {
  // The host refuses a viewer of major 2.
  auto client = client_settings();
  // The high byte is the major version and the low byte the minor: 0x0200 is 2.0.
  client.proto_version = 0x0200;
  Pair pair(host_settings(), std::make_unique<NoAuth>(), client, std::make_unique<NoAuth>());
  pair.run();
  EXPECT_EQ(pair.host_fsm.state(), SessionState::Closed);
  EXPECT_EQ(describe(pair.host_log),
            (std::vector<std::string>{"Send:15", "Close:16:major version mismatch", "Terminated"}));
  // The Error is the host's first action: a viewer of another major gets no HelloAck.
  const auto error = sent<proto::Error>(pair.host_log[0]);
  EXPECT_EQ(error, (proto::Error{.code = 16,
                                 .message = "нет общей major-версии: локальная 1, у пира 2",
                                 .severity = 1,
                                 .min_supported_ver = 1,
                                 .max_supported_ver = 1,
                                 .detail_key = "version.unsupported"}));
  // The viewer got the Error in its first waiting state: that is a flow violation there,
  // not an answer it waits for; it keeps the host's Error for its user.
  EXPECT_EQ(pair.client_fsm.state(), SessionState::Closed);
  EXPECT_EQ(pair.client_fsm.peer_error(), error);

  // The viewer refuses a HelloAck of another major.
  auto viewer = new_client_fsm(client_settings(), std::make_unique<NoAuth>());
  viewer.step(event::Start{});
  // 0x0305 is major 3, minor 5; the major alone decides the refusal.
  const auto out = viewer.step(event::Recv{proto::HelloAck{.proto_ver = 0x0305}});
  EXPECT_EQ(describe(out),
            (std::vector<std::string>{"Send:15", "Close:16:major version mismatch", "Terminated"}));
  EXPECT_EQ(sent<proto::Error>(out[0]).message, "нет общей major-версии: локальная 1, у пира 3");
}

TEST(Handshake, MinorVersionsNegotiateDownAndDropLongTermReferences) {
  auto client = client_settings();
  // Major 1, minor 0 against the host's minor 1. The lower one is used, so the session runs at
  // minor 0.
  client.proto_version = 0x0100;
  Pair pair(host_settings(), std::make_unique<NoAuth>(), client, std::make_unique<NoAuth>());
  pair.run();
  ASSERT_EQ(pair.host_fsm.state(), SessionState::HostActive);
  EXPECT_EQ(pair.host_fsm.negotiated_minor(), 0);
  // Both sides still offer the bit by default; the negotiated minor takes it out of the common
  // set, and with it the reference slots, which are 2 at minor 1.
  EXPECT_EQ(pair.host_fsm.common_features() & FEAT_LTR, 0u);
  EXPECT_EQ(pair.host_fsm.ltr_slots(), 0u);
  EXPECT_EQ(sent<proto::HelloAck>(pair.host_log[0]).negotiated_minor, 0u);
  // A version above 16 bits is clamped: 0x1_0101 is read as 0xFFFF, major 255.
  auto host = new_host_fsm(host_settings(), std::make_unique<NoAuth>());
  host.step(event::Start{});
  // Clamping matters here: cutting the value to its low 16 bits would leave 0x0101, a version the
  // host accepts.
  const auto out = host.step(event::Recv{proto::Hello{.proto_ver = 0x10101}});
  EXPECT_EQ(sent<proto::Error>(out[0]).message, "нет общей major-версии: локальная 1, у пира 255");
}

TEST(Handshake, NoCommonVideoProfile) {
  auto host = host_settings();
  // The profiles agree in the second number, the chroma, and differ in the first, the codec. A
  // partial match is not enough.
  host.encode = {profile(1, 1)};
  auto client = client_settings();
  client.decode = {profile(2, 1)};
  Pair pair(host, std::make_unique<NoAuth>(), client, std::make_unique<NoAuth>());
  LogCapture log("zv_session::fsm=info");
  pair.run();
  EXPECT_EQ(pair.host_fsm.state(), SessionState::Closed);
  const FsmActions tail(pair.host_log.end() - 3, pair.host_log.end());
  EXPECT_EQ(describe(tail), (std::vector<std::string>{"Send:15", "Close:48:no common video profile",
                                                      "Terminated"}));
  // The refusal carries a text and a `detail_key`; the short reason in Close is a separate string.
  EXPECT_EQ(sent<proto::Error>(tail[0]), (proto::Error{.code = 48,
                                                       .message = "нет общего видеопрофиля",
                                                       .severity = 1,
                                                       .detail_key = "codec.no_common"}));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(
                "нет общего видеопрофиля (NO_COMMON_CODEC): хост (codec/chroma) против клиента "
                "offered=\"1/1\" announced=\"2/1\""),
            std::string::npos)
      << log.lines[0];
  // The viewer takes the host's Error (severity 1) in its waiting state as a violation and ends.
  EXPECT_EQ(pair.client_fsm.state(), SessionState::Closed);
  EXPECT_EQ(pair.client_fsm.peer_error()->code, 48u);
}

TEST(Handshake, MandatoryFeaturesMustBeCommon) {
  struct Case {
    std::uint64_t client_features;
    bool accepted;
    std::string text;
  };
  // 0x6b has bits 0, 1, 3, 5 and 6. 0x4b lacks bit 5 (0x20) and 0x6a lacks bit 0, so one missing
  // bit is enough for a refusal. The text shows the intersection, not the missing bits.
  const std::vector<Case> cases = {
      {0x6b, true, ""},
      {0x4b, false, "пересечение features не содержит все обязательные биты v1: 0x4b"},
      {0x6b & ~std::uint64_t{1}, false,
       "пересечение features не содержит все обязательные биты v1: 0x6a"},
      {0, false, "пересечение features не содержит все обязательные биты v1: 0x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_features);
    auto client = client_settings();
    client.features = c.client_features;
    Pair pair(host_settings(), std::make_unique<NoAuth>(), client, std::make_unique<NoAuth>());
    pair.run();
    if (c.accepted) {
      EXPECT_EQ(pair.host_fsm.state(), SessionState::HostActive);
      // The intersection equals the viewer's set, since the host offers all of these bits.
      EXPECT_EQ(pair.host_fsm.common_features(), 0x6bu);
      continue;
    }
    // There is no HelloAck before the Error: the features are already checked when Hello arrives.
    EXPECT_EQ(describe(pair.host_log),
              (std::vector<std::string>{"Send:15", "Close:16:missing mandatory v1 features",
                                        "Terminated"}));
    const auto error = sent<proto::Error>(pair.host_log[0]);
    EXPECT_EQ(error.message, c.text);
    EXPECT_EQ(error.detail_key, "features.mandatory_missing");
    EXPECT_EQ(error.code, 16u);
  }
}

TEST(Handshake, ResumptionComparesTheWholeToken) {
  const Bytes token = bytes("resume-token-0123456789abcdef0123");
  struct Case {
    const char* name;
    Bytes session_id;
    Bytes token;
    bool accepted;
  };
  Bytes last_byte = token;
  // Flips the lowest bit of the last byte, which a comparison that stops early would miss.
  last_byte.back() ^= 1;
  // A true prefix of the token: comparing just the bytes that were given would accept it.
  Bytes shorter(token.begin(), token.end() - 1);
  const std::vector<Case> cases = {
      {"same", bytes("session-0001"), token, true},
      {"last byte differs", bytes("session-0001"), last_byte, false},
      {"shorter token", bytes("session-0001"), shorter, false},
      {"other session", bytes("session-0002"), token, false},
      {"empty", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(host_settings(), std::make_unique<NoAuth>(), client_settings(),
              std::make_unique<NoAuth>());
    pair.run();
    ASSERT_EQ(pair.client_fsm.state(), SessionState::ClientActive);
    // The credentials are set by hand after the handshake; the attempt is compared with these.
    pair.client_fsm.set_resume(ResumeCredentials{bytes("session-0001"), token});
    // Losing the connection yields no actions: the machine only moves to the detached state and
    // waits.
    EXPECT_TRUE(pair.client_fsm.step(event::ConnectionLost{pair.now}).empty());
    EXPECT_EQ(pair.client_fsm.state(), SessionState::ClientDetached);
    LogCapture log("zv_session::fsm=warn");
    const auto out = pair.client_fsm.step(event::ResumeAttempt{c.session_id, c.token});
    if (c.accepted) {
      EXPECT_EQ(describe(out), (std::vector<std::string>{"Resumed", "Activated"}));
      EXPECT_EQ(pair.client_fsm.state(), SessionState::ClientActive);
      // A successful resumption uses up the credentials, so resuming again takes a new
      // `set_resume`. The detached timer is cleared as well.
      EXPECT_FALSE(pair.client_fsm.resume().has_value());
      EXPECT_FALSE(pair.client_fsm.timers().detached_at.has_value());
      EXPECT_TRUE(log.lines.empty());
      continue;
    }
    // A mismatch is final: the machine closes with code 33, sends no Error first, and cannot be
    // tried again with the right token.
    EXPECT_EQ(describe(out),
              (std::vector<std::string>{"Close:33:resume token mismatch", "Terminated"}));
    EXPECT_EQ(pair.client_fsm.state(), SessionState::Closed);
    ASSERT_EQ(log.lines.size(), 1u);
    // The record gives the lengths and not the values, so the token stays out of the log.
    EXPECT_NE(log.lines[0].find(fmt::format("resume без совпавшего токена — отказ "
                                            "session_id_len={} token_len={}",
                                            c.session_id.size(), c.token.size())),
              std::string::npos)
        << log.lines[0];
  }
  // The host side resumes too; a resumption in an active state is a violation.
  Pair pair(host_settings(), std::make_unique<NoAuth>(), client_settings(),
            std::make_unique<NoAuth>());
  pair.run();
  pair.host_fsm.set_resume(ResumeCredentials{bytes("session-0001"), token});
  pair.host_fsm.step(event::ConnectionLost{pair.now});
  EXPECT_EQ(describe(pair.host_fsm.step(event::ResumeAttempt{bytes("session-0001"), token})),
            (std::vector<std::string>{"Resumed", "Activated"}));
  EXPECT_EQ(pair.host_fsm.state(), SessionState::HostActive);
  // The state is checked before the token: although the credentials are used up by now, the answer
  // is the flow violation 22 and not the mismatch 33.
  const auto out = pair.host_fsm.step(event::ResumeAttempt{bytes("session-0001"), token});
  EXPECT_EQ(describe(out),
            (std::vector<std::string>{"Send:15", "Close:22:flow violation", "Terminated"}));
  EXPECT_EQ(sent<proto::Error>(out[0]).message,
            "сообщение ResumeAttempt недопустимо в состоянии HostActive");
}

}  // namespace
}  // namespace zv::session

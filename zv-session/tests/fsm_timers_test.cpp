// Timers, keep-alive, pings, connection loss, flow violations and close requests of the
// state machine, each at its time under an injected clock.

#include <gtest/gtest.h>

#include "fsm_support.hpp"

namespace zv::session {
namespace {

using namespace testing;

// A machine driven to `target` by hand with the messages of the other side, its clock at
// `t0` when the last message arrived.
SessionFsm machine_in(SessionState target, std::uint64_t t0) {
  // The side is picked by comparing enumerators, so this relies on the host states being declared
  // from HostAwaitHello onwards. Closed also compares as greater or equal but belongs to neither
  // side, so it is excluded by name. A new state inserted in the wrong half of the enum would
  // build the wrong kind of machine here.
  const bool host = target >= SessionState::HostAwaitHello && target != SessionState::Closed;
  SessionFsm fsm = host ? new_host_fsm(host_settings(), std::make_unique<NoAuth>())
                        : new_client_fsm(client_settings(), std::make_unique<NoAuth>());
  // The Tick comes before Start so that the start time and the first phase time are both `t0`.
  // Without it the machine would count from zero, and a large `t0` in a later Tick would look like
  // an expired handshake.
  fsm.step(event::Tick{t0});
  fsm.step(event::Start{});
  const auto feed = [&](proto::ControlMessage m) { fsm.step(event::Recv{std::move(m)}); };
  const proto::Capabilities caps{
      .features = kAllFeatures, .encode = {profile(2, 1)}, .decode = {profile(2, 1)}};
  // Each pass feeds the one message the current state waits for and then looks at the state again,
  // so the path follows the machine's own transitions. Idle cannot be a target, since Start has
  // already left it; tests that need Idle build the machine directly.
  while (fsm.state() != target) {
    switch (fsm.state()) {
      case SessionState::ClientAwaitHelloAck:
        feed(proto::HelloAck{.proto_ver = 0x0101,
                             .session_id = bytes("s1"),
                             .host_device_id = bytes("h"),
                             .nonce_h = bytes("n")});
        break;
      case SessionState::ClientAwaitHostCapabilities:
      case SessionState::HostAwaitClientCapabilities:
        feed(caps);
        break;
      case SessionState::ClientAwaitAuthChallenge:
        feed(proto::AuthChallenge{.methods = {METHOD_NONE}});
        break;
      case SessionState::ClientAwaitAuthResult:
        feed(proto::AuthResult{.ok = true});
        break;
      case SessionState::ClientAwaitDisplayList:
        feed(proto::DisplayList{});
        break;
      case SessionState::ClientAwaitSessionConfig:
        feed(proto::SessionConfig{.epoch_ns = 77});
        break;
      case SessionState::HostAwaitHello:
        feed(proto::Hello{.proto_ver = 0x0101, .device_id = bytes("c"), .nonce_c = bytes("nc")});
        break;
      case SessionState::HostAwaitAuthResponse:
        feed(proto::AuthResponse{.method = METHOD_NONE});
        break;
      case SessionState::HostAwaitSessionConfigRequest:
        feed(proto::SessionConfigRequest{.preferred = {profile(2, 1)}});
        break;
      case SessionState::ClientActive:
      case SessionState::HostActive:
        // An active state gets here just when the target lies beyond it, which means the detached
        // state of the same side. Passing `t0` makes the detached window start at the same time as
        // the clock.
        fsm.step(event::ConnectionLost{t0});
        break;
      // This ends the loop when no message can lead further, for example when a fed message was
      // refused and the machine closed, or when Closed itself was the target. Without the return
      // the loop would spin forever.
      default:
        ADD_FAILURE() << "cannot reach " << state_name(target);
        return fsm;
    }
  }
  return fsm;
}

// Each handshake limit: one tick just before it does nothing, one at it closes.
TEST(Timers, HandshakeLimits) {
  struct Case {
    SessionState state;
    // For HostAwaitHello and ClientAwaitHelloAck no message has arrived yet, so the limit runs
    // from Start. In the other states it runs from the message that led into the state.
    std::uint64_t limit;  // from the last step of the handshake
  };
  const std::vector<Case> cases = {
      {SessionState::HostAwaitHello, 2 * kSec},
      {SessionState::ClientAwaitHelloAck, 2 * kSec},
      {SessionState::HostAwaitClientCapabilities, 2 * kSec},
      {SessionState::ClientAwaitHostCapabilities, 2 * kSec},
      {SessionState::HostAwaitAuthResponse, 20 * kSec},
      {SessionState::ClientAwaitAuthChallenge, 20 * kSec},
      {SessionState::ClientAwaitAuthResult, 20 * kSec},
      {SessionState::HostAwaitSessionConfigRequest, 2 * kSec},
      {SessionState::ClientAwaitDisplayList, 2 * kSec},
      {SessionState::ClientAwaitSessionConfig, 2 * kSec},
  };
  // A start well away from zero shows that limits are measured from the phase and not from the
  // clock's origin. For HostAwaitAuthResponse the Tick at 69.9 s must be quiet and the one at 70 s
  // must close.
  const std::uint64_t t0 = 50 * kSec;
  for (const auto& c : cases) {
    SCOPED_TRACE(state_name(c.state));
    SessionFsm fsm = machine_in(c.state, t0);
    EXPECT_TRUE(fsm.step(event::Tick{t0 + c.limit - 100 * kMs}).empty());
    EXPECT_EQ(fsm.state(), c.state);
    EXPECT_EQ(describe(fsm.step(event::Tick{t0 + c.limit})),
              (std::vector<std::string>{"Close:18:handshake timeout", "Terminated"}));
    EXPECT_EQ(fsm.state(), SessionState::Closed);
    // At 100 s even the 30 s limit on the whole handshake is long past, yet a closed machine stays
    // silent and does not report the timeout a second time.
    EXPECT_TRUE(fsm.step(event::Tick{t0 + 100 * kSec}).empty());
  }
}

// The viewer has 20 s from the challenge to answer, but the whole handshake still ends 30 s
// after Start.
TEST(Timers, AuthPhaseWithinTheHandshakeLimit) {
  const proto::Capabilities caps{.features = kAllFeatures};
  auto host = new_host_fsm(host_settings(), std::make_unique<NoAuth>());
  host.step(event::Tick{0});
  host.step(event::Start{});
  // Each step is taken 100 ms before its 2 s limit: Hello at 1.9 s, Capabilities at 3.8 s. The
  // second gap is again 1.9 s, so this passes only because entering a new phase restarts the phase
  // time.
  host.step(event::Tick{1900 * kMs});
  host.step(event::Recv{
      proto::Hello{.proto_ver = 0x0101, .device_id = bytes("c"), .nonce_c = bytes("n")}});
  host.step(event::Tick{3800 * kMs});
  ASSERT_EQ(host.step(event::Recv{caps}).size(), 3u);  // the challenge leaves at 3.8 s
  // The answer is due at 3.8 + 20 = 23.8 s, so 23.7 s is still quiet. The 30 s limit has not been
  // reached here, which makes the phase limit the one that closes.
  EXPECT_TRUE(host.step(event::Tick{23700 * kMs}).empty());
  EXPECT_EQ(close_of(host.step(event::Tick{23800 * kMs})),
            (action::Close{18, "handshake timeout"}));

  auto viewer = new_client_fsm(client_settings(), std::make_unique<NoAuth>());
  viewer.step(event::Tick{0});
  viewer.step(event::Start{});
  viewer.step(event::Tick{1900 * kMs});
  viewer.step(event::Recv{proto::HelloAck{.proto_ver = 0x0101}});
  viewer.step(event::Tick{3800 * kMs});
  viewer.step(event::Recv{caps});
  // The challenge arrives 19.9 s into the 20 s wait that began at 3.8 s. The next phase would by
  // itself last until 43.7 s, so the close at 30 s below can come only from the limit on the whole
  // handshake.
  viewer.step(event::Tick{23700 * kMs});
  viewer.step(event::Recv{proto::AuthChallenge{.methods = {METHOD_NONE}}});
  ASSERT_EQ(viewer.state(), SessionState::ClientAwaitAuthResult);
  EXPECT_TRUE(viewer.step(event::Tick{29900 * kMs}).empty());  // 6.2 s into its phase
  EXPECT_EQ(close_of(viewer.step(event::Tick{30 * kSec})),
            (action::Close{18, "handshake timeout"}));
}

// Elapsed times are never negative: a Tick that goes back in time moves the clock back.
TEST(Timers, ClockMayMoveBackWithoutUnderflow) {
  auto fsm = new_host_fsm(host_settings(), std::make_unique<NoAuth>());
  fsm.step(event::Tick{100 * kSec});
  fsm.step(event::Start{});
  // The phase began at 100 s, so a plain unsigned subtraction from 5 s would wrap to a huge
  // elapsed time and close the session at once. The empty result shows that the difference is
  // taken as zero.
  EXPECT_TRUE(fsm.step(event::Tick{5 * kSec}).empty());
  EXPECT_EQ(fsm.timers().clock, 5 * kSec);
  EXPECT_EQ(fsm.state(), SessionState::HostAwaitHello);
  // Moving the clock back did not move the start of the phase: it is still 100 s, so 101.9 s is
  // quiet and 102 s closes.
  EXPECT_TRUE(fsm.step(event::Tick{101900 * kMs}).empty());
  EXPECT_FALSE(fsm.step(event::Tick{102 * kSec}).empty());
}

// With no Tick before Start the clock is still zero, which becomes the start time. A caller with a
// large monotonic clock therefore has to send a Tick first, or its next Tick will run into the 2 s
// limit.
TEST(Timers, StartWithoutClockCountsFromZero) {
  auto fsm = new_host_fsm(host_settings(), std::make_unique<NoAuth>());
  fsm.step(event::Start{});
  EXPECT_EQ(fsm.timers().started_at, 0u);
  EXPECT_TRUE(fsm.step(event::Tick{1999 * kMs}).empty());
  EXPECT_EQ(close_of(fsm.step(event::Tick{2 * kSec})), (action::Close{18, "handshake timeout"}));
}

// After activation pings go out every 5 s for 60 s, then every 20 s; activity keeps the
// session, and 65 s without any closes it.
TEST(Timers, KeepAliveAndIdleTimeout) {
  for (SessionState target : {SessionState::HostActive, SessionState::ClientActive}) {
    SCOPED_TRACE(state_name(target));
    const std::uint64_t t0 = 1000 * kSec;
    SessionFsm fsm = machine_in(target, t0);
    std::vector<std::uint64_t> ping_times;
    std::vector<PingFrame> pings;
    std::uint64_t t = t0;
    // Ticks come twice a second, finer than the ping intervals, so a ping sent early or late by a
    // second would show in the list of times. The last Tick of the loop falls on 120 s exactly.
    for (; t <= t0 + 120 * kSec; t += 500 * kMs) {
      auto out = fsm.step(event::Tick{t});
      // The Pong is fed after the Tick because the event carries no time of its own and is stamped
      // with the machine's current clock. Answers at 30, 60, 90 and 120 s keep each silent gap
      // well below 65 s.
      if (t > t0 && (t - t0) % (30 * kSec) == 0)
        fsm.step(event::RecvPong{});  // the peer answers now and then
      ASSERT_EQ(fsm.state(), target);
      for (const auto& a : out) {
        // `std::get` throws if the action is not a Send, so this also proves that the machine did
        // nothing but send pings during the two minutes.
        auto ping = decode_ping(std::get<action::Send>(a).bytes);
        ASSERT_TRUE(ping.has_value());
        ping_times.push_back((t - t0) / kSec);
        pings.push_back(*ping);
      }
    }
    // The first ping leaves on the first Tick after activation. At 60 s the interval becomes 20 s,
    // counted from the last ping at 55 s and not from the switch, which gives 75, 95 and 115 s.
    EXPECT_EQ(ping_times, (std::vector<std::uint64_t>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55,
                                                      75, 95, 115}));
    for (std::size_t i = 0; i < pings.size(); ++i) {
      // Numbering starts at zero and has no gaps when the interval changes from 5 s to 20 s.
      EXPECT_EQ(pings[i].seq, i);
      EXPECT_EQ(pings[i].flags, kKeepalivePingFlags);
      EXPECT_EQ(pings[i].epoch_ns, fsm.epoch_ns());
    }
    EXPECT_EQ(pings[1].t1_ns, t0 + 5 * kSec);
    // The last activity was the Pong at 120 s: 65 s later the session ends.
    EXPECT_EQ(describe(fsm.step(event::Tick{t0 + 184900 * kMs})),
              std::vector<std::string>{"Send:Ping"});
    EXPECT_EQ(describe(fsm.step(event::Tick{t0 + 185 * kSec})),
              (std::vector<std::string>{"Close:65:idle timeout", "Terminated"}));
  }
}

// The first Tick at 61 s is past the 60 s of fast pings and still inside the 65 s idle limit.
// After that the steps of 20 s match the slow interval, so each Tick yields exactly one ping, and
// the Pong before it keeps the session alive.
TEST(Timers, PingSequenceWrapsAtSixteenBits) {
  SessionFsm fsm = machine_in(SessionState::HostActive, 0);
  std::uint16_t last = 0;
  for (std::uint64_t i = 0; i <= 65536; ++i) {
    fsm.step(event::RecvPong{});
    auto out = fsm.step(event::Tick{i * 20 * kSec + 61 * kSec});
    ASSERT_EQ(out.size(), 1u);
    last = decode_ping(std::get<action::Send>(out[0]).bytes)->seq;
    // Checking the highest value as well tells a real wrap from a counter that never moved: ping
    // number 65536 carries 65535 and the next one carries 0.
    if (i == 65535) {
      EXPECT_EQ(last, 65535);
    }
  }
  EXPECT_EQ(last, 0);
}

TEST(Timers, DetachedWindow) {
  for (SessionState target : {SessionState::HostDetached, SessionState::ClientDetached}) {
    SCOPED_TRACE(state_name(target));
    const std::uint64_t t0 = 7 * kSec;
    // The loss was reported with time `t0`, so the 30 s window ends at 37 s; the Tick at 36.9 s
    // must not end it.
    SessionFsm fsm = machine_in(target, t0);
    EXPECT_TRUE(fsm.step(event::Tick{t0 + 29900 * kMs}).empty());
    EXPECT_EQ(describe(fsm.step(event::Tick{t0 + 30 * kSec})),
              (std::vector<std::string>{"Close:65:detached window expired", "Terminated"}));
  }
  // Detached, a further loss or a close request ends it at once; messages are violations.
  SessionFsm lost = machine_in(SessionState::HostDetached, 0);
  // A second loss gives no Close action, just the end of the session, unlike the expired window
  // above.
  EXPECT_EQ(describe(lost.step(event::ConnectionLost{1})),
            (std::vector<std::string>{"Terminated"}));
  SessionFsm closing = machine_in(SessionState::HostDetached, 0);
  // The Bye (type 16) is still emitted although the machine is detached, so the caller has to cope
  // with a Send that has no connection to go to.
  EXPECT_EQ(describe(closing.step(event::RequestClose{3})),
            (std::vector<std::string>{"Send:16", "Close:0:user requested close", "Terminated"}));
  SessionFsm recv = machine_in(SessionState::ClientDetached, 0);
  // The Error message is the first action, before the close, which is why index 0 is read. Even a
  // Bye counts as a violation in this state.
  EXPECT_EQ(sent<proto::Error>(recv.step(event::Recv{proto::Bye{}})[0]).message,
            "сообщение Recv недопустимо в состоянии ClientDetached");
}

TEST(Pings, AnswerAndActivity) {
  SessionFsm fsm = machine_in(SessionState::HostActive, 10 * kSec);
  // Without the reply flag: only the activity time moves.
  EXPECT_TRUE(
      fsm.step(event::RecvPing{.t1_ns = 5, .received_ns = 40 * kSec, .seq = 9, .reply = false})
          .empty());
  // In an active state `phase_at` holds the time of the last activity, and the Ping's receive time
  // moves it. The clock moves forward too, with no Tick in between.
  EXPECT_EQ(fsm.timers().phase_at, 40 * kSec);
  EXPECT_EQ(fsm.timers().clock, 40 * kSec);
  // With it: the Pong echoes flags, seq and t1 and carries the receive time twice.
  auto out = fsm.step(event::RecvPing{
      .t1_ns = 123456, .received_ns = 41 * kSec, .seq = 77, .reply = true, .flags = 3});
  ASSERT_EQ(out.size(), 1u);
  const auto& bytes_out = std::get<action::Send>(out[0]).bytes;
  ASSERT_EQ(bytes_out.size(), kPongLen);
  // In order these are flags, seq, the peer's t1, the receive time for both host timestamps, and
  // the session epoch. The clock of the peer (123456) is passed back untouched and never compared
  // with ours.
  EXPECT_EQ(decode_pong(bytes_out),
            (PongFrame{3, 77, 123456, 41 * kSec, 41 * kSec, fsm.epoch_ns()}));
  // A Ping older than the clock does not move it back.
  fsm.step(event::RecvPing{.received_ns = 1 * kSec});
  // Here a received Ping differs from a Tick, which may set the clock back: a late or reordered
  // receive time is ignored.
  EXPECT_EQ(fsm.timers().clock, 41 * kSec);

  // During the handshake a Ping is answered but is no activity; in Idle it is a violation.
  SessionFsm hs = machine_in(SessionState::HostAwaitClientCapabilities, 10 * kSec);
  EXPECT_EQ(hs.step(event::RecvPing{.received_ns = 11 * kSec, .reply = true}).size(), 1u);
  // If a Ping moved the phase time during the handshake, a peer could stretch a 2 s limit for as
  // long as it kept pinging.
  EXPECT_EQ(hs.timers().phase_at, 10 * kSec);
  auto idle = new_host_fsm(host_settings(), std::make_unique<NoAuth>());
  EXPECT_EQ(sent<proto::Error>(idle.step(event::RecvPing{})[0]).message,
            "сообщение RecvPing недопустимо в состоянии Idle");
  auto idle2 = new_host_fsm(host_settings(), std::make_unique<NoAuth>());
  EXPECT_EQ(sent<proto::Error>(idle2.step(event::RecvPong{})[0]).message,
            "сообщение RecvPong недопустимо в состоянии Idle");
}

TEST(ConnectionLoss, DuringTheHandshakeOnlyTerminates) {
  for (SessionState s :
       {SessionState::Idle, SessionState::HostAwaitHello, SessionState::ClientAwaitAuthResult,
        SessionState::HostAwaitSessionConfigRequest}) {
    SCOPED_TRACE(state_name(s));
    // `machine_in` sends Start and so cannot give an Idle machine. The null authenticator is
    // enough, because this machine ends before any authentication step.
    SessionFsm fsm =
        s == SessionState::Idle ? new_host_fsm(host_settings(), nullptr) : machine_in(s, 0);
    EXPECT_EQ(describe(fsm.step(event::ConnectionLost{5})),
              (std::vector<std::string>{"Terminated"}));
    EXPECT_EQ(fsm.state(), SessionState::Closed);
    EXPECT_TRUE(fsm.step(event::ConnectionLost{6}).empty());
  }
  SessionFsm active = machine_in(SessionState::ClientActive, 0);
  // Losing an active session produces no actions and keeps the machine alive for the detached
  // window. That window starts at the time carried by the event, 5 s, although the last Tick was
  // at 0.
  EXPECT_TRUE(active.step(event::ConnectionLost{5 * kSec}).empty());
  EXPECT_EQ(active.state(), SessionState::ClientDetached);
  EXPECT_EQ(active.timers().detached_at, 5 * kSec);
}

// Events that the state does not allow close with 22 and name the event and the state.
TEST(FlowViolation, NamesEventAndState) {
  struct Case {
    SessionState state;
    SessionEvent event;
    std::string text;
  };
  std::vector<Case> cases;
  // Start is valid once, from Idle; the first two cases repeat it during the handshake and after
  // activation.
  cases.push_back({SessionState::HostAwaitHello, event::Start{},
                   "сообщение Start недопустимо в состоянии HostAwaitHello"});
  cases.push_back({SessionState::ClientActive, event::Start{},
                   "сообщение Start недопустимо в состоянии ClientActive"});
  // This and the next few cases feed message types that are valid in another state, to show that a
  // step cannot be skipped or repeated.
  cases.push_back({SessionState::HostAwaitHello, event::Recv{proto::Capabilities{}},
                   "сообщение Recv недопустимо в состоянии HostAwaitHello"});
  cases.push_back({SessionState::HostAwaitAuthResponse, event::Recv{proto::SessionConfigRequest{}},
                   "сообщение Recv недопустимо в состоянии HostAwaitAuthResponse"});
  // A successful result that comes before the challenge must not let the viewer skip
  // authentication.
  cases.push_back({SessionState::ClientAwaitAuthChallenge,
                   event::Recv{proto::AuthResult{.ok = true}},
                   "сообщение Recv недопустимо в состоянии ClientAwaitAuthChallenge"});
  cases.push_back({SessionState::HostActive, event::Recv{proto::Hello{}},
                   "сообщение Recv недопустимо в состоянии HostActive"});
  cases.push_back({SessionState::ClientActive, event::ResumeAttempt{},
                   "сообщение ResumeAttempt недопустимо в состоянии ClientActive"});
  cases.push_back({SessionState::HostAwaitClientCapabilities, event::ResumeAttempt{},
                   "сообщение ResumeAttempt недопустимо в состоянии HostAwaitClientCapabilities"});
  // The loop variable is a non-const reference because the event is moved into `step`. The state
  // and the text stay intact and are used in the checks afterwards.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionFsm fsm = machine_in(c.state, 0);
    const auto out = fsm.step(std::move(c.event));
    EXPECT_EQ(describe(out),
              (std::vector<std::string>{"Send:15", "Close:22:flow violation", "Terminated"}));
    // The peer gets the exact text along with code 22, while the local Close action carries the
    // short "flow violation". Both the text and the detail key are therefore part of what this
    // test pins down.
    EXPECT_EQ(sent<proto::Error>(out[0]),
              (proto::Error{
                  .code = 22, .message = c.text, .severity = 1, .detail_key = "flow.violation"}));
    EXPECT_EQ(fsm.state(), SessionState::Closed);
  }
  // Any message before Start.
  auto idle = new_client_fsm(client_settings(), nullptr);
  EXPECT_EQ(sent<proto::Error>(idle.step(event::Recv{proto::HelloAck{}})[0]).message,
            "сообщение Recv недопустимо в состоянии Idle");
}

// A request to close says goodbye even from Idle, where the handshake has not begun. The caller's
// reason (7) travels in the Bye, while the Close action has code 0.
TEST(CloseRequest, FromAnyStateButClosed) {
  for (SessionState s : {SessionState::Idle, SessionState::HostAwaitHello,
                         SessionState::ClientAwaitSessionConfig, SessionState::HostActive}) {
    SCOPED_TRACE(state_name(s));
    SessionFsm fsm =
        s == SessionState::Idle ? new_host_fsm(host_settings(), nullptr) : machine_in(s, 0);
    const auto out = fsm.step(event::RequestClose{7});
    EXPECT_EQ(describe(out),
              (std::vector<std::string>{"Send:16", "Close:0:user requested close", "Terminated"}));
    EXPECT_EQ(sent<proto::Bye>(out[0]), proto::Bye{.reason = 7});
    // Closed swallows both a repeated request and a stray Hello without a word. In other states
    // the Hello could count as a flow violation, but here that would emit a second Close.
    EXPECT_TRUE(fsm.step(event::RequestClose{7}).empty());
    EXPECT_TRUE(fsm.step(event::Recv{proto::Hello{}}).empty());
  }
}

TEST(EarlyConfigRequest, ChangesNothingOutsideItsState) {
  for (SessionState s : {SessionState::ClientAwaitHelloAck, SessionState::ClientAwaitAuthChallenge,
                         SessionState::ClientActive, SessionState::HostAwaitAuthResponse}) {
    SCOPED_TRACE(state_name(s));
    SessionFsm fsm = machine_in(s, 0);
    // Unlike the messages in the flow violation test, this event is ignored in the wrong state: no
    // actions, no Error and no change of state, on either side and also after activation.
    EXPECT_TRUE(fsm.step(event::EarlyConfigRequest{}).empty());
    EXPECT_EQ(fsm.state(), s);
  }
}

}  // namespace
}  // namespace zv::session

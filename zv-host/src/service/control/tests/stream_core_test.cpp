// The control-stream task's branch actions on explicit times: the buffer limits, the run
// deadline and the agent's stop, the host user's disconnect, the EncoderUnavailable count,
// the codec waits, the pending display list and a machine handed over by pre-authentication.

#include <gtest/gtest.h>

#include <algorithm>

#include "control_fakes.hpp"
#include "service/control/stream_core.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr MonoNs kStreamCoreT0 = 11 * kSec;  // just after the handshake of active_host_fsm()

// Calls of interest: the ones every tick makes are left out.
std::vector<std::string> without_tick_calls(std::vector<std::string> calls) {
  std::erase_if(calls, [](const std::string& c) {
    return c == "flush_parked" || c == "send_path_candidates" || c == "platform_status";
  });
  return calls;
}

struct CoreFixture {
  // A new machine (in HostAwaitHello after start), or an active one handed over.
  explicit CoreFixture(bool active, std::optional<std::chrono::nanoseconds> deadline = {})
      : core(session, services, port, make_start(active, deadline)) {
    // Set before start(), so that the services can already reach the session during the calls that
    // start() makes.
    services.session = &session;
    step = core.start(kStreamCoreT0);
    (void)core.after_action(kStreamCoreT0);
    // For a handed-over machine the start and the first after_action() already record calls such
    // as activate and display_list. Dropping them here lets each test compare only what it caused
    // itself.
    services.take();
    port.sent.clear();
  }
  static ControlStart make_start(bool active, std::optional<std::chrono::nanoseconds> deadline) {
    ControlStart s;
    if (active) {
      // The Tick is the event that start() steps into the handed-over machine; the empty last
      // field means there are no bytes left to parse.
      s.machine = HandedOverMachine{active_host_fsm(), session::event::Tick{kStreamCoreT0}, {}};
    } else {
      s.machine = NewMachine{host_settings()};
    }
    s.run_deadline = deadline;
    return s;
  }
  // The order of these members matters: core is built from session, services and port, so they
  // have to be constructed before it and destroyed after it.
  ControlSession session;
  RecordingServices services;
  RecordingPort port;
  ControlStreamCore core;
  StreamStep step;
};

ControlOutcome outcome_of(const StreamStep& s) {
  // A step of another kind fails the test here, and the fallback value below keeps std::get from
  // throwing.
  EXPECT_TRUE(std::holds_alternative<ControlOutcome>(s));
  return std::holds_alternative<ControlOutcome>(s) ? std::get<ControlOutcome>(s)
                                                   : ControlOutcome{outcome::Ended{}};
}

SharedBytes chunk(Bytes b) {
  return SharedBytes(std::move(b));
}

// The header of an envelope whose body is still to come: bytes that never complete a frame.
Bytes incomplete(std::size_t n) {
  Bytes b = raw_envelope(15, {});
  // The 32-bit length at offset 3 is overwritten with 1'000'000, so the parser goes on waiting for
  // a body. This holds while n is at least 7, which keeps the length field whole, and stays well
  // under the announced size.
  proto::store_u32le(b.data() + 3, 1'000'000);
  b.resize(n, 0x55);
  return b;
}

TEST(StreamCore, StartsANewMachineAndWaitsForHello) {
  ControlSession session;
  RecordingServices services;
  RecordingPort port;
  ControlStart s;
  s.machine = NewMachine{host_settings(), 0, 0, 30, 1, 1};
  ControlStreamCore core(session, services, port, std::move(s));
  LogCapture logs("zv_host::service::control=info");
  // Continue tells the caller to go on reading; a ControlOutcome in its place would end the
  // session.
  EXPECT_EQ(core.start(kStreamCoreT0), StreamStep(read::Continue{}));
  EXPECT_EQ(core.fsm().state(), session::SessionState::HostAwaitHello);
  // The whole vector is compared, so the order counts too: the display table is handled before the
  // sender is published.
  EXPECT_EQ(services.take(), (std::vector<std::string>{"display_table", "publish_sender"}));
  // No PIN context: the session runs without PIN, and says so.
  EXPECT_EQ(logs.matching({"сессия без PIN: METHOD_NONE по [auth] allow_no_pin"}).size(), 1u);
  const auto& l = core.fsm().limits();
  EXPECT_EQ(l.max_bitrate_bps, 20'000'000u);
  EXPECT_EQ(l.max_fps, 30u);
  EXPECT_EQ(l.clipboard_directions, 1u);
  EXPECT_EQ(l.clipboard_max_inline_bytes, 1'048'576u);
  EXPECT_EQ(l.clipboard_max_file_group_bytes, 67'108'864u);
  EXPECT_EQ(l.clipboard_max_file_entries, 10'000u);
  EXPECT_EQ(l.files_max_concurrent_jobs, 8u);
}

TEST(StreamCore, BufferLimitBeforeAndAfterActivation) {
  CoreFixture f(false);
  LogCapture logs("zv_host::service::control=error");
  EXPECT_EQ(f.core.on_bytes(chunk(incomplete(8000)), kStreamCoreT0), StreamStep(read::Continue{}));
  // 8000 + 192 = 8192 bytes, exactly the limit for a session that isn't authenticated, and that is
  // still accepted. The single byte after it makes 8193 and closes the session with code 21.
  EXPECT_EQ(f.core.on_bytes(chunk(Bytes(192, 0x55)), kStreamCoreT0), StreamStep(read::Continue{}));
  EXPECT_EQ(f.core.buffer().size(), 8192u);
  EXPECT_EQ(outcome_of(f.core.on_bytes(chunk(Bytes(1, 0x55)), kStreamCoreT0)),
            ControlOutcome(outcome::Closed{21, "control buffer overflow: 8193 > 8192"}));
  EXPECT_EQ(logs.matching({"буфер control-стрима переполнен — закрываю сессию", "len=8193",
                           "limit=8192", "authenticated=false"})
                .size(),
            1u);

  // The same boundary for an active machine: 262144 bytes are held, one more closes the session.
  CoreFixture g(true);
  // Raised by hand so that the last check of this test can see it being cleared.
  g.session.session_active = true;
  EXPECT_EQ(g.core.on_bytes(chunk(incomplete(262144)), kStreamCoreT0),
            StreamStep(read::Continue{}));
  EXPECT_EQ(outcome_of(g.core.on_bytes(chunk(Bytes(1, 0)), kStreamCoreT0)),
            ControlOutcome(outcome::Closed{21, "control buffer overflow: 262145 > 262144"}));
  EXPECT_FALSE(g.session.session_active) << "every end clears the session's flags";
}

TEST(StreamCore, RunDeadlineEndsTheSessionWithRequestClose) {
  // The deadline is a duration counted from the time given to start(), here kStreamCoreT0.
  CoreFixture f(true, 5s);
  LogCapture logs("zv_host::service::control=info");
  // One nanosecond before the five seconds nothing happens; at exactly five seconds the session
  // ends, so the comparison includes the deadline itself.
  EXPECT_EQ(f.core.check_ends(kStreamCoreT0 + 5 * kSec - 1), std::nullopt);
  EXPECT_EQ(f.core.check_ends(kStreamCoreT0 + 5 * kSec), ControlOutcome(outcome::CloseRequested{}));
  // The end goes through the state machine, which says Bye to the viewer and then closes the
  // connection with code 0.
  EXPECT_EQ(f.port.sent, std::vector<std::string>{"Bye"});
  EXPECT_EQ(f.port.closes, std::vector<std::string>{"0:user requested close"});
  EXPECT_EQ(logs.matching({"срок прогона истёк — закрываю сессию", "seconds=5"}).size(), 1u);
}

TEST(StreamCore, AgentStopEndsTheSessionWithRequestClose) {
  CoreFixture f(true);
  // Nothing else would end this session: there is no deadline, and the flag is still clear.
  EXPECT_EQ(f.core.check_ends(kStreamCoreT0), std::nullopt);
  // The flag is only polled by check_ends(), so setting it has no effect until the next call. The
  // end it causes is the same polite close as that of the deadline.
  f.session.agent_stopped = true;
  EXPECT_EQ(f.core.check_ends(kStreamCoreT0), ControlOutcome(outcome::CloseRequested{}));
  EXPECT_EQ(f.port.sent, std::vector<std::string>{"Bye"});
}

TEST(StreamCore, DisconnectByTheHostUser) {
  for (bool output_closed : {false, true}) {
    SCOPED_TRACE(output_closed ? "control output already closed" : "control output open");
    CoreFixture f(true);
    f.session.agent_process_link = true;
    f.session.session_active = true;
    // With the output closed the Error frame can't be queued. That costs a warning in the log,
    // while the outcome and the cleanup must be the same in both passes.
    f.port.output_closed = output_closed;
    LogCapture logs("zv_host::service::control=info");
    EXPECT_EQ(outcome_of(f.core.on_disconnect(kStreamCoreT0)),
              ControlOutcome(outcome::Closed{67, "disconnected by host"}));
    EXPECT_EQ(f.port.pushed,
              output_closed ? std::vector<std::string>{} : std::vector<std::string>{"Error"});
    EXPECT_EQ(logs.matching({"сессию завершил пользователь хоста (DisconnectClient)"}).size(), 1u);
    EXPECT_EQ(
        logs.matching({"WARN", "Error DISCONNECTED_BY_HOST не отправлен: канал закрыт"}).size(),
        output_closed ? 1u : 0u);
    // The agent is told to stop streaming before the pacing is withdrawn, whether or not the
    // viewer could be informed.
    EXPECT_EQ(f.services.take(),
              (std::vector<std::string>{"set_streaming:off", "withdraw_pacing"}));
    EXPECT_FALSE(f.session.session_active);
  }
}

TEST(StreamCore, ConnectionLostDetachesTheActiveMachine) {
  CoreFixture f(true);
  // Losing the connection is not a close: the machine moves to HostDetached, a state of its own
  // for a session whose viewer has dropped away.
  EXPECT_EQ(outcome_of(f.core.on_bytes_closed(kStreamCoreT0)),
            ControlOutcome(outcome::ConnectionLost{}));
  EXPECT_EQ(f.core.fsm().state(), session::SessionState::HostDetached);
}

AgentNotice unavailable(bool permanent = false) {
  return ipc::agent_event::EncoderUnavailable{permanent, "nvenc: нет устройства"};
}

TEST(StreamCore, EncoderUnavailableEndsAfterThreeReportsWithoutProgress) {
  // The count restarts when frames_sent has moved since the last report. With 10, 10, 25, 25 it
  // goes 1, 2, 1, 2, so none of these four reports ends the session.
  CoreFixture f(true);
  // Video frames between the second and the third report: 1, 2, 1, 2.
  for (std::uint64_t frames : {10u, 10u, 25u, 25u}) {
    f.services.frames_sent = frames;
    EXPECT_EQ(f.core.on_notice(unavailable(), kStreamCoreT0), StreamStep(read::Continue{}));
  }
  // The next one without progress is the third in a row.
  EXPECT_EQ(outcome_of(f.core.on_notice(unavailable(), kStreamCoreT0)),
            ControlOutcome(outcome::Closed{51, "nvenc: нет устройства"}));
  // Five reports were made and five reached the services, so the one that ends the session is
  // still passed on to the handler first.
  EXPECT_EQ(std::ranges::count(f.services.calls(), std::string("agent_event:8")), 5);

  // A permanent failure needs no count: the first report closes the session with the same code and
  // the agent's own text.
  CoreFixture g(true);
  EXPECT_EQ(outcome_of(g.core.on_notice(unavailable(true), kStreamCoreT0)),
            ControlOutcome(outcome::Closed{51, "nvenc: нет устройства"}));
}

TEST(StreamCore, EncoderUnavailableIsNotCountedDuringTheHandshake) {
  // The machine still awaits Hello here. Four reports, all marked permanent, would end an active
  // session at the first one, but in this state they are let through.
  CoreFixture f(false);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(f.core.on_notice(unavailable(true), kStreamCoreT0), StreamStep(read::Continue{}));
}

TEST(StreamCore, TwoDisplayTablesBeforeActivationSendOneDisplayList) {
  CoreFixture f(false);
  (void)f.core.on_notice(ipc::agent_event::DisplayTable{}, kStreamCoreT0);
  (void)f.core.after_action(kStreamCoreT0);
  (void)f.core.on_notice(ipc::agent_event::DisplayTable{}, kStreamCoreT0);
  (void)f.core.after_action(kStreamCoreT0);
  // No display_list is recorded, because the session isn't activated and the viewer can't be sent
  // one yet.
  EXPECT_EQ(f.services.take(), (std::vector<std::string>{"agent_event:10", "agent_event:10"}));

  CoreFixture g(true);  // activated at start: the list follows at once
  EXPECT_EQ(g.core.activated(), true);
  (void)g.core.on_notice(ipc::agent_event::DisplayTable{}, kStreamCoreT0);
  (void)g.core.on_notice(ipc::agent_event::DisplayTable{}, kStreamCoreT0);
  (void)g.core.after_action(kStreamCoreT0);
  (void)g.core.after_action(kStreamCoreT0);
  // Two tables followed by two after_action() calls give a single list: the tables only mark it as
  // pending, and the first after_action() sends it and clears the mark.
  EXPECT_EQ(g.services.take(),
            (std::vector<std::string>{"agent_event:10", "agent_event:10", "display_list"}));
}

TEST(StreamCore, HeaderWaitAndParameterSetWait) {
  CoreFixture f(true);
  LogCapture logs("zv_host::service::control=warn");
  // Both waits are started by hand at the same moment, which lets one run of ticks show their
  // different limits: 5 seconds for the header, 10 for the parameter sets.
  f.core.header_wait_start() = kStreamCoreT0;
  f.core.parameter_set_wait_start() = kStreamCoreT0;
  EXPECT_EQ(f.core.on_tick(kStreamCoreT0 + 4 * kSec), StreamStep(read::Continue{}));
  EXPECT_TRUE(without_tick_calls(f.services.take()).empty());
  // At exactly 5 seconds the header wait expires. The session goes on: the codec is checked once,
  // a warning is logged and the wait is cleared so that it can't fire again on the next tick.
  EXPECT_EQ(f.core.on_tick(kStreamCoreT0 + 5 * kSec), StreamStep(read::Continue{}));
  EXPECT_EQ(without_tick_calls(f.services.take()), std::vector<std::string>{"check_stream_codec"});
  EXPECT_FALSE(f.core.header_wait_start().has_value());
  EXPECT_EQ(logs.matching({"заголовок кодека сессии от агента не пришёл", "limit_ms=5000"}).size(),
            1u);

  // The agent away keeps restarting the parameter-set wait.
  f.services.agent_absent_now = true;
  (void)f.core.on_tick(kStreamCoreT0 + 9 * kSec);
  f.services.agent_absent_now = false;
  // The tick at 9 seconds found the agent absent and moved the start of the wait there. At 18
  // seconds only 9 have passed, so the session lives; at 19 the full 10 are reached and it closes
  // with 51.
  EXPECT_EQ(f.core.on_tick(kStreamCoreT0 + 18 * kSec), StreamStep(read::Continue{}));
  const std::string detail = "энкодер хоста не выдал параметры потока в режиме сессии за 10 с";
  EXPECT_EQ(outcome_of(f.core.on_tick(kStreamCoreT0 + 19 * kSec)),
            ControlOutcome(outcome::Closed{51, detail}));
  EXPECT_EQ(logs.matching({"ERROR", "CodecSwitch не отправлен: заголовка режима сессии нет",
                           "limit_ms=10000"})
                .size(),
            1u);
}

TEST(StreamCore, ACodecSwitchEndsTheParameterSetWait) {
  CoreFixture f(true);
  f.core.parameter_set_wait_start() = kStreamCoreT0;
  // With this set on the fake, handling the sequence header counts as having sent the switch, and
  // the running wait is dropped.
  f.services.codec_switch_sent = true;
  (void)f.core.on_notice(ipc::agent_event::SequenceHeader{}, kStreamCoreT0);
  EXPECT_FALSE(f.core.parameter_set_wait_start().has_value());
}

TEST(StreamCore, ASequenceHeaderOfAnotherCodecWaitsForTheSessionCodec) {
  CoreFixture f(true);
  f.session.session_active = true;
  // The session's codec and that of the header differ, so the header can't be used and the core
  // starts waiting for a matching one.
  f.services.session_codec_now = 2;
  f.services.header_codec = 1;
  LogCapture logs("zv_host::service::control=info");
  (void)f.core.on_notice(ipc::agent_event::SequenceHeader{}, kStreamCoreT0);
  // The wait starts at the time of the notice. A later mismatch must not push it forward, or an
  // agent that keeps sending the wrong header would hold the session open without limit.
  EXPECT_EQ(f.core.header_wait_start(), kStreamCoreT0);
  EXPECT_EQ(logs.matching({"заголовок агента не кодека сессии", "session_codec=2"}).size(), 1u);
  (void)f.core.on_notice(ipc::agent_event::SequenceHeader{}, kStreamCoreT0 + kSec);
  EXPECT_EQ(f.core.header_wait_start(), kStreamCoreT0) << "the running wait is kept";

  f.services.header_codec = 2;
  // The header now matches, but the codec check itself returns an end. That outcome must come
  // through on_notice() unchanged, and the wait is cleared all the same.
  f.services.codec_outcome = outcome::Closed{48, "no common codec"};
  EXPECT_EQ(
      outcome_of(f.core.on_notice(ipc::agent_event::SequenceHeader{}, kStreamCoreT0 + 2 * kSec)),
      ControlOutcome(outcome::Closed{48, "no common codec"}));
  EXPECT_FALSE(f.core.header_wait_start().has_value());
}

TEST(StreamCore, HandedOverMachineStepsItsEventAndReadsItsBytes) {
  ControlSession session;
  RecordingServices services;
  services.session = &session;
  RecordingPort port;
  ControlStart s;
  // Pre-authentication received an AudioStats it did not parse yet.
  s.machine = HandedOverMachine{active_host_fsm(), session::event::RecvPong{},
                                envelope(proto::AudioPlayback{true})};
  ControlStreamCore core(session, services, port, std::move(s));
  // Has to be set before start(), since start() already parses the handed-over bytes and acts on
  // the message in them.
  session.session_active = true;
  EXPECT_EQ(core.start(kStreamCoreT0), StreamStep(read::Continue{}));
  EXPECT_TRUE(core.buffer().empty());
  // The order shows the steps of start(): the sender is published, the handed-over event is
  // stepped, which yields send_path_candidates, and only then are the leftover bytes read, which
  // yields mute_host:on.
  EXPECT_EQ(services.take(),
            (std::vector<std::string>{"publish_sender", "send_path_candidates", "mute_host:on"}));
  EXPECT_EQ(core.after_action(kStreamCoreT0), std::nullopt);
  // Activation belongs to after_action(), not to start(). A machine that arrives already active is
  // activated there too, followed by its display list.
  EXPECT_EQ(services.take(), (std::vector<std::string>{"activate", "display_list"}));
}

TEST(StreamCore, ADelayedAnswerIsSteppedAndTheWaitingBytesRead) {
  CoreFixture f(true);
  f.session.session_active = true;
  EXPECT_EQ(f.core.delayed_due(), std::nullopt);
  EXPECT_EQ(f.core.idr_deadline(), std::nullopt);
  // Each window carries its own deadline, and the core reports the earlier one: of +7 and +9
  // nanoseconds it must pick +7, whichever window holds it.
  f.session.idr_aux.with([](IdrWindow& w) { w.deadline_ns = kStreamCoreT0 + 7; });
  f.session.idr_main.with([](IdrWindow& w) { w.deadline_ns = kStreamCoreT0 + 9; });
  EXPECT_EQ(f.core.idr_deadline(), kStreamCoreT0 + 7);
  EXPECT_EQ(f.core.on_idr_deadline(kStreamCoreT0 + 7), StreamStep(read::Continue{}));
  // One call covers both windows, so there is no separate call for the one that isn't due yet.
  EXPECT_EQ(f.services.take(), std::vector<std::string>{"tick_idr_windows"});
}

}  // namespace
}  // namespace zv::host::service::control

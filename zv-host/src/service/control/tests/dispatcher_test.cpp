// The control-message dispatcher: one table of (session state, message) → the service calls,
// the state machine's frames and the close it leads to; then the rules that need a sequence
// (the IDR window, congestion-feedback plausibility, the PIN hold-back).

#include <gtest/gtest.h>

#include <functional>

#include "control_fakes.hpp"
#include "service/control/dispatcher.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;
using proto::U16Le;
using proto::U32Le;
using proto::U64Le;

// ---- messages ----

Bytes ping(std::uint8_t flags) {
  proto::Ping p{};
  // The table expects a Pong for flags 1 and none for flags 2, so bit 0 is what asks for the
  // reply.
  p.flags = flags;
  p.seq = U16Le(7);
  p.t1_ns = U64Le(1000);
  return hot(p);
}
Bytes pong() {
  proto::Pong p{};
  p.seq = U16Le(3);
  return hot(p);
}
Bytes frame_report() {
  proto::FrameReport r{};
  r.frame_id = U32Le(90);
  return hot(r);
}
Bytes key_scancode() {
  proto::KeyScancode k{};
  k.scancode = U16Le(0x1e);
  return hot(k);
}
Bytes idr(std::uint16_t reason) {
  proto::IdrRequest r{};
  r.reason = U16Le(reason);
  // This number comes back in the aux_idr:41 effect. The RequestIdr effect has no number in it.
  r.last_good_frame_id = U32Le(41);
  return hot(r);
}
// Bit 0 acknowledges and bit 1 invalidates, with bit 1 taking precedence: flags 1 gives LtrAck and
// 3 gives LtrInvalidate. Flags 0 and 5 give no command, the latter because bit 2 is set.
Bytes ltr_ack(std::uint8_t slot, std::uint16_t flags) {
  proto::LtrAck a{};
  a.slot = slot;
  a.flags = U16Le(flags);
  a.frame_id = U32Le(77);
  return hot(a);
}
Bytes cursor_ack(std::uint8_t flags) {
  proto::CursorShapeAck a{};
  a.flags = flags;
  // 0xabcd is 43981 in decimal, the number in the expected cursor_evict effect.
  a.shape_id_lo = U32Le(0xabcd);
  return hot(a);
}
Bytes nack() {
  // The rest of the value stays zero. The recorder notes the call without its ranges, so their
  // content has no part in the test.
  Bytes v(16, 0);
  v[2] = 1;  // one range
  return length_prefixed(0x42, v);
}
Bytes recovery(std::uint8_t display_id) {
  proto::RecoveryRequest r{};
  r.display_id = display_id;
  // Attempt 2 and frames 10 and 12 all differ, so swapped fields would show in the expected
  // park_recovery:12/10/2.
  r.attempt = 2;
  r.last_good_frame_id = U32Le(10);
  r.lost_frame_id = U32Le(12);
  const auto b = proto::to_bytes(r);
  // The record is the value of a length-prefixed frame here, so its tag 0x44 comes from this call
  // and not from hot.
  return length_prefixed(0x44, Bytes(b.begin(), b.end()));
}
Bytes unused_tag() {
  return length_prefixed(0x46, Bytes{1, 2, 3});
}
Bytes shape_request(std::size_t ids) {
  proto::CursorShapeRequest r;
  // Ids run from 1 without repeats, so their number alone separates the accepted request of 8 from
  // the refused one of 9.
  for (std::size_t i = 0; i < ids; ++i) r.shape_id.push_back(i + 1);
  return envelope(r);
}
// The Hello a real viewer machine sends first.
Bytes viewer_hello() {
  auto viewer = session::new_client_fsm(viewer_settings(), std::make_unique<session::NoAuth>());
  (void)viewer.step(session::event::Tick{10 * kSec});
  // at(0) throws when the machine sent nothing, so an empty message never gets into the table.
  return frames_of(viewer.step(session::event::Start{})).at(0);
}

// ---- the table ----

enum Setup : unsigned {
  // The values are separate bits, so apply can test each switch by itself and a row may combine
  // several.
  kNone = 0,
  kLtr = 1,
  kAvc444 = 2,
  kClipKnowsJob = 4,
  kRefuseClip = 8,
  kRefuseGate = 16,
  kNoPathManager = 32,
  kIdentityMismatch = 64,
};

// One message dispatched on a fixture of its own, with what it must cause. effects is compared as
// an exact ordered list, so an unexpected noted call fails the row just as a missing one does, and
// an empty list asserts that nothing was noted, sent or closed.
struct Row {
  const char* name;
  bool active;  // the session is active (HostActive and the session-active flag)
  Bytes message;
  unsigned setup;
  // Service calls, then "sent:<frame>" for what the state machine sent and "close:<code>:<reason>"
  // for a connection it closed.
  std::vector<std::string> effects;
  DispatchOutcome outcome;
};

// True means that reading goes on. The bye row is the one that expects false.
const dispatch::Handled kGoOn{true};
dispatch::Close flow(std::string reason) {
  // The closes in the table's outcomes use 22, except for the identity mismatch with its 32.
  return dispatch::Close{22, std::move(reason)};
}

// The whole table is built before the first row runs, so a message that fails to encode is
// reported without a row name in the trace.
std::vector<Row> rows() {
  // Refusals before activation come in two forms. The dispatcher's own guard returns a Close with
  // this text and has no effects. A handshake message that comes out of turn still goes to the
  // machine, which sends Error and closes through the port, while the dispatcher itself returns
  // kGoOn.
  const std::string before = "message before AuthResult";
  return {
      // Before activation only handshake messages pass.
      {"ping before auth is answered", false, ping(1), kNone, {"sent:Pong"}, kGoOn},
      {"pong before auth feeds the clock probe", false, pong(), kNone, {"clock_probe"}, kGoOn},
      {"hello before auth goes to the machine",
       false,
       viewer_hello(),
       kNone,
       {"verify_identity"},
       kGoOn},
      {"hello with another key's device id",
       false,
       viewer_hello(),
       kIdentityMismatch,
       {"verify_identity"},
       dispatch::Close{32, "device id does not match the TLS key"}},
      {"capabilities before hello is stepped and refused by the machine",
       false,
       envelope(proto::Capabilities{}),
       kNone,
       {"sent:Error", "close:22:flow violation"},
       kGoOn},
      {"frame report before auth", false, frame_report(), kNone, {}, flow(before)},
      {"key before auth", false, key_scancode(), kNone, {}, flow(before)},
      {"path candidates before HostAwaitSessionConfigRequest",
       false,
       envelope(proto::PathCandidates{}),
       kNone,
       {},
       flow(before)},
      {"display switch before auth",
       false,
       envelope(proto::SwitchDisplay{}),
       kNone,
       {},
       flow(before)},
      {"clipboard before auth",
       false,
       envelope(proto::ClipboardFormatList{}),
       kNone,
       {},
       flow(before)},
      {"unassigned msg_type before auth", false, raw_envelope(200, {}), kNone, {}, flow(before)},

      // Hot-path feedback of an active session.
      {"ping", true, ping(1), kNone, {"sent:Pong"}, kGoOn},
      {"ping without the reply bit", true, ping(2), kNone, {}, kGoOn},
      {"frame report", true, frame_report(), kNone, {"frame_report"}, kGoOn},
      {"key on the control stream is ignored", true, key_scancode(), kNone, {}, kGoOn},
      {"unused length-prefixed tag is ignored", true, unused_tag(), kNone, {}, kGoOn},
      {"idr request", true, idr(1), kNone, {"agent:RequestIdr"}, kGoOn},
      {"idr for a lost chroma view of an AVC444 pair",
       true,
       idr(7),
       kAvc444,
       {"aux_idr:41"},
       kGoOn},
      {"idr for a lost chroma view without AVC444",
       true,
       idr(7),
       kNone,
       {"agent:RequestIdr"},
       kGoOn},
      {"ltr ack",
       true,
       ltr_ack(1, 1),
       kLtr,
       {"agent:LtrAck { slot: LtrSlot(1), frame_id: FrameId(77) }"},
       kGoOn},
      {"ltr invalidate wins over ack",
       true,
       ltr_ack(0, 3),
       kLtr,
       {"agent:LtrInvalidate { slot: LtrSlot(0), frame_id: FrameId(77) }"},
       kGoOn},
      {"ltr ack for slot 2", true, ltr_ack(2, 1), kLtr, {}, kGoOn},
      {"ltr ack with flag bit 2", true, ltr_ack(0, 5), kLtr, {}, kGoOn},
      {"ltr ack without a flag", true, ltr_ack(0, 0), kLtr, {}, kGoOn},
      {"ltr ack while LTR is off", true, ltr_ack(0, 1), kNone, {}, kGoOn},
      {"cursor ack of a shape the viewer dropped",
       true,
       cursor_ack(2),
       kNone,
       {"cursor_evict:43981"},
       kGoOn},
      {"cursor ack without the drop flag", true, cursor_ack(1), kNone, {}, kGoOn},
      {"nack", true, nack(), kNone, {"nack"}, kGoOn},
      {"recovery request",
       true,
       recovery(0),
       kLtr,
       {"park_recovery:12/10/2", "flush_parked"},
       kGoOn},
      {"recovery request for display 1", true, recovery(1), kLtr, {}, kGoOn},
      {"recovery request while LTR is off", true, recovery(0), kNone, {}, kGoOn},

      // Control messages with routes of their own.
      {"path candidates",
       true,
       envelope(proto::PathCandidates{}),
       kNone,
       {"path_candidates"},
       kGoOn},
      {"path candidates without direct paths",
       true,
       envelope(proto::PathCandidates{}),
       kNoPathManager,
       {"path_candidates"},
       kGoOn},
      {"files job done of the clipboard",
       true,
       envelope(proto::FileJobDone{}),
       kClipKnowsJob,
       {"finish_clip_files_job"},
       kGoOn},
      {"files job done of a file transfer",
       true,
       envelope(proto::FileJobDone{}),
       kNone,
       {"finish_clip_files_job", "start_file_job"},
       kGoOn},
      {"stream resolution request",
       true,
       envelope(proto::StreamResolutionRequest{}),
       kNone,
       {"resolution_gate"},
       kGoOn},
      {"stream resolution request refused",
       true,
       envelope(proto::StreamResolutionRequest{}),
       kRefuseGate,
       {"resolution_gate"},
       flow("refused by the gate")},
      {"display switch", true, envelope(proto::SwitchDisplay{}), kNone, {"display_gate"}, kGoOn},
      {"display switch refused",
       true,
       envelope(proto::SwitchDisplay{}),
       kRefuseGate,
       {"display_gate"},
       flow("refused by the gate")},
      {"audio stats", true, envelope(proto::AudioStats{}), kNone, {"audio_window"}, kGoOn},
      {"audio playback",
       true,
       envelope(proto::AudioPlayback{true}),
       kNone,
       {"mute_host:on"},
       kGoOn},
      {"video playback",
       true,
       envelope(proto::VideoPlayback{true, false}),
       kNone,
       {"video_playback:on"},
       kGoOn},

      // Every other control message: files, clipboard, pointer shapes, the state machine.
      {"file cancel of the clipboard",
       true,
       envelope(proto::FileCancel{}),
       kClipKnowsJob,
       {"take_clip_files_job"},
       kGoOn},
      {"file cancel of a file transfer",
       true,
       envelope(proto::FileCancel{}),
       kNone,
       {"take_clip_files_job", "start_file_job"},
       kGoOn},
      {"file job request",
       true,
       envelope(proto::FileJobRequest{}),
       kNone,
       {"start_file_job"},
       kGoOn},
      {"clipboard format list",
       true,
       envelope(proto::ClipboardFormatList{}),
       kNone,
       {"clip"},
       kGoOn},
      {"clipboard message against the policy",
       true,
       envelope(proto::ClipboardFormatList{}),
       kRefuseClip,
       {"clip"},
       flow("clipboard direction is host-to-viewer")},
      {"cursor shape request of 8 ids, then the machine",
       true,
       shape_request(8),
       kNone,
       {"cursor_request:8", "send_path_candidates"},
       kGoOn},
      {"cursor shape request of 9 ids",
       true,
       shape_request(9),
       kNone,
       {},
       flow("CursorShapeRequest: 9 id (предел 8)")},
      {"a body that does not decode is skipped",
       true,
       raw_envelope(15, Bytes{0xff}),
       kNone,
       {},
       kGoOn},
      {"bye ends reading", true, envelope(proto::Bye{}), kNone, {}, dispatch::Handled{false}},
  };
}

// Connects a dispatcher to the recorders and a real host machine. The active form has completed
// the handshake with a viewer machine; the other has just been ticked and started, so it still
// waits for Hello.
struct Fixture {
  explicit Fixture(bool active)
      : fsm(active ? active_host_fsm()
                   : session::new_host_fsm(host_settings(), std::make_unique<session::NoAuth>())),
        dispatcher(session, services, port, fsm, delayed) {
    // The machine's state and this flag are separate: active_host_fsm yields HostActive without
    // touching the session, so the flag has to be set here.
    if (active) {
      session.session_active = true;
    } else {
      (void)fsm.step(session::event::Tick{10 * kSec});
      (void)fsm.step(session::event::Start{});
    }
  }
  // Call it before dispatching. The bool switches are written on each call, so a bit that is
  // absent turns its switch off, whereas the two refusal texts are set but not cleared again.
  void apply(unsigned setup) {
    services.ltr = setup & kLtr;
    services.avc444_on = setup & kAvc444;
    services.clip_knows_job = setup & kClipKnowsJob;
    if (setup & kRefuseClip) services.clip_refusal = "clipboard direction is host-to-viewer";
    if (setup & kRefuseGate) services.gate_refusal = "refused by the gate";
    // The bit is inverted because this switch is on by default.
    services.path_manager = !(setup & kNoPathManager);
    services.identity_mismatch = setup & kIdentityMismatch;
  }
  // Joins three sources in a fixed order, so a sent frame is listed after the service calls even
  // if it went out earlier. The lists are emptied, and the next call returns just what came later.
  // Pushed frames and requested streams are not included. The port's lists are read without its
  // mutex, so no other thread may be using the port at that moment.
  std::vector<std::string> effects() {
    auto out = services.take();
    for (auto& s : port.sent) out.push_back("sent:" + s);
    for (auto& c : port.closes) out.push_back("close:" + c);
    port.sent.clear();
    port.closes.clear();
    return out;
  }

  ControlSession session;
  RecordingServices services;
  RecordingPort port;
  session::SessionFsm fsm;
  std::optional<DelayedEvent> delayed;
  // Declared last because it works on the members above: they must be built before it and outlive
  // it. Tests change those members after construction, and the dispatcher sees the change.
  ControlDispatcher dispatcher;
};

TEST(Dispatcher, RoutesEveryMessageAsTheTableSays) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row keeps IDR windows, machine state and switches from carrying over
    // to the next one.
    Fixture f(row.active);
    f.apply(row.setup);
    // 20 s is later than the 10 s given to the machines in the fixture, so their time does not run
    // backwards.
    const DispatchOutcome got = f.dispatcher.dispatch(parsed(row.message), 20 * kSec);
    EXPECT_EQ(got, row.outcome);
    EXPECT_EQ(f.effects(), row.effects);
  }
}

TEST(Dispatcher, PathCandidatesPassBeforeActivationOnceTheConfigRequestIsAwaited) {
  // A machine that is active but whose session is not activated yet: the guard applies.
  Fixture f(true);
  // Undoes what the constructor set. A machine in HostActive with the flag off is a mix that Row
  // cannot express, since its active field sets both.
  f.session.session_active = false;
  EXPECT_EQ(f.dispatcher.dispatch(parsed(envelope(proto::PathCandidates{})), 20 * kSec),
            DispatchOutcome(kGoOn));
  EXPECT_EQ(f.effects(), std::vector<std::string>{"path_candidates"});
  // The guard is still in force for this session: a frame report is refused, so the candidates
  // above passed because of what they are and the state of the machine.
  EXPECT_EQ(f.dispatcher.dispatch(parsed(frame_report()), 20 * kSec),
            DispatchOutcome(flow("message before AuthResult")));
}

TEST(Dispatcher, VideoPlaybackIsSkippedForTheTestHost) {
  Fixture f(true);
  // A second dispatcher on the same session and recorders, so f.effects() shows what this one did.
  // The fixture's own dispatcher stays idle.
  ControlDispatcher skipping(f.session, f.services, f.port, f.fsm, f.delayed,
                             DispatcherOptions{.skip_video_playback = true});
  EXPECT_EQ(skipping.dispatch(parsed(envelope(proto::VideoPlayback{true, false})), 20 * kSec),
            DispatchOutcome(kGoOn));
  // Without the option the same message is noted as video_playback:on, as the table has it.
  EXPECT_TRUE(f.effects().empty());
}

TEST(Dispatcher, TheTestHostSwitchIsAnyValueOfTheVariable) {
  ::setenv(kNoVideoPlaybackVariable, "", 1);
  // The variable is set to an empty text here, so its presence decides and not its content.
  EXPECT_TRUE(DispatcherOptions::from_environment().skip_video_playback);
  ::unsetenv(kNoVideoPlaybackVariable);
  // Removing the variable serves this check and also keeps it from reaching tests that run later
  // in the same process.
  EXPECT_FALSE(DispatcherOptions::from_environment().skip_video_playback);
}

TEST(Dispatcher, FailedDeliveryOfAnAnswerEndsTheSession) {
  Fixture f(true);
  // Set after construction, though the handshake in active_host_fsm passes its frames directly and
  // does not use this port.
  f.port.fail_sends = true;
  const DispatchOutcome got = f.dispatcher.dispatch(parsed(ping(1)), 20 * kSec);
  // ASSERT stops the test here, because std::get below would throw on another alternative. A
  // failed send ends in MachineEnd and not in a Close with a code.
  ASSERT_TRUE(std::holds_alternative<dispatch::MachineEnd>(got));
  EXPECT_EQ(std::get<dispatch::MachineEnd>(got).failure.kind, session::OutputFailure::Kind::Send);
}

// ---- the IDR collapse window through the dispatcher ----

TEST(Dispatcher, IdrRequestsCollapseIntoTheWindow) {
  Fixture f(true);
  LogCapture logs("zv_host::service::control=info");
  // Sends one request at 20 s plus ms and returns the effects of that request alone, since
  // effects() empties the recorders.
  auto at = [&](std::uint64_t ms) {
    (void)f.dispatcher.dispatch(parsed(idr(1)), 20 * kSec + ms * kMs);
    return f.effects();
  };
  // The first request goes out at once and opens a window of 500 ms. Those at 100 and 200 ms fall
  // inside it, so they are counted and not forwarded.
  EXPECT_EQ(at(0), std::vector<std::string>{"agent:RequestIdr"});
  EXPECT_TRUE(at(100).empty());
  EXPECT_TRUE(at(200).empty());
  const IdrWindow w = f.session.idr_main.get();
  EXPECT_EQ(w.collapsed, 2u);
  // The window runs from the request that was forwarded, so it ends at 20.5 s. The two later
  // requests did not extend it.
  EXPECT_EQ(w.deadline_ns, 20 * kSec + 500 * kMs);
  // A count of exactly one also rules out that a held request was logged as forwarded.
  EXPECT_EQ(logs.matching({"клиент запросил IDR — передаю энкодеру", "collapsed=1"}).size(), 1u);
  EXPECT_EQ(logs.matching({"IdrRequest отложен до конца окна", "pending=1"}).size(), 1u);
  EXPECT_EQ(logs.matching({"IdrRequest отложен до конца окна", "pending=2"}).size(), 1u);
}

TEST(Dispatcher, IdrRequestWaitsWhileTheSendQueueIsAboveItsLimit) {
  Fixture f(true);
  // 11 is just above the limit of 10, so even the first request, which has no window before it, is
  // held.
  f.services.backlog = 11;
  f.services.backlog_limit = 10;
  (void)f.dispatcher.dispatch(parsed(idr(1)), 20 * kSec);
  EXPECT_TRUE(f.effects().empty());
  // A full queue defers the request by 20 ms, to 20.02 s, and not by the 500 ms that follow a
  // forwarded one.
  EXPECT_EQ(f.session.idr_main.get().deadline_ns, 20 * kSec + 20 * kMs);
  // A limit of 0 means no limit.
  Fixture g(true);
  // backlog_limit keeps its default of 0, and the same backlog of 11 holds nothing back.
  g.services.backlog = 11;
  (void)g.dispatcher.dispatch(parsed(idr(1)), 20 * kSec);
  EXPECT_EQ(g.effects(), std::vector<std::string>{"agent:RequestIdr"});
}

// ---- congestion feedback ----

struct FeedbackFixture : Fixture {
  // The reference times in a report count from this epoch, so it has to be stored before a report
  // is dispatched.
  FeedbackFixture() : Fixture(true) { session.epoch->store(epoch_ns); }
  // A report whose one block's reference time is `ref_ms` after the epoch.
  Bytes report(std::uint32_t rtt_us, std::uint32_t jitter_us, std::uint32_t ref_ms,
               std::vector<std::uint16_t> entries = {arrived(0), 0x0000, arrived(10)}) {
    // The block holds microseconds, so 1990 ms is written as 1,990,000. The product is 32 bits
    // wide, which bounds ref_ms at 4,294,967. The default entries are two arrivals with a missing
    // one between them.
    return cc_feedback(rtt_us, jitter_us, {{100, ref_ms * 1000, std::move(entries)}});
  }
  static constexpr std::uint64_t epoch_ns = 50 * kSec;
  // Two seconds after the epoch: a reference of 1990 ms lies 10 ms in the past, and one of 7000 ms
  // lies 5 s ahead.
  static constexpr std::uint64_t now_ns = epoch_ns + 2 * kSec;
};

TEST(Dispatcher, PlausibleFeedbackGoesToTheRateController) {
  FeedbackFixture f;
  (void)f.dispatcher.dispatch(parsed(f.report(20'000, 2'000, 1990)), f.now_ns);
  // The middle entry has bit 15 clear and counts as lost. The last arrival is 10/1024 s, about 9.8
  // ms, after 1990 ms, which is still just before the present at 2000 ms.
  EXPECT_EQ(f.effects(), std::vector<std::string>{"feedback:2/1"});
  EXPECT_EQ(f.session.cc_reject.get().total, 0u);
}

TEST(Dispatcher, ImplausibleFeedbackIsRejectedWithItsReason) {
  struct Case {
    const char* name;
    Bytes message;
    std::string_view reason;
  };
  // Used to build messages only; the cases are dispatched on a fixture of their own, so each
  // starts with a reject total of 0.
  FeedbackFixture f;
  // One entry above the limit of 16,384. The block still fits the 16-bit length: 16 + 12 + 4 *
  // 8193 = 32,800 bytes.
  std::vector<std::uint16_t> many(16385, arrived(0));
  // From a reference of 1000 ms these arrive at about 1977 and 1000 ms. Both are before the
  // present at 2000 ms, so it is their order that gets the report rejected.
  std::vector<std::uint16_t> backwards{arrived(1000), arrived(0)};
  const Case cases[] = {
      {"rtt of 11 s", f.report(11'000'000, 0, 1990), "implausible_rtt"},
      {"jitter above 10 s", f.report(0, 10'000'001, 1990), "implausible_rtt"},
      {"arrivals 2 s in the past", f.report(20'000, 0, 0), "arrival_out_of_window"},
      {"arrivals 5 s ahead", f.report(20'000, 0, 7000), "arrival_out_of_window"},
      {"more than 16,384 entries", cc_feedback(0, 0, {{0, 1990'000, many}}), "too_many_metrics"},
      {"arrivals running backwards", cc_feedback(0, 0, {{0, 1000'000, backwards}}),
       "non_monotonic_arrival"},
      {"saturated legacy reference time", f.report(0, 0, 0), "legacy_saturated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackFixture g;
    Bytes m = c.message;
    // Skips 3 bytes of tag and length, the 16-byte head and 8 bytes of the first block to reach
    // ref_time_us, at offset 27. The value is patched in because report() takes milliseconds and
    // cannot produce it.
    if (c.reason == "legacy_saturated") proto::store_u32le(m.data() + 3 + 16 + 8, 0xFFFFFFFFu);
    // Created anew for each case, so the count below covers the lines of this case alone.
    LogCapture logs("zv_host::service::control=debug");
    (void)g.dispatcher.dispatch(parsed(m), g.now_ns);
    EXPECT_TRUE(g.effects().empty()) << "a rejected report reaches nothing";
    EXPECT_EQ(g.session.cc_reject.get().total, 1u);
    EXPECT_EQ(logs.matching({"CcFeedback отброшен как неправдоподобный",
                             std::string("reason=\"") + std::string(c.reason) + "\""})
                  .size(),
              1u)
        << ::testing::PrintToString(logs.lines());
  }
}

TEST(Dispatcher, RejectedFeedbackWarnsAtMostEveryFiveSeconds) {
  FeedbackFixture f;
  // The debug level is needed, since a rejection that comes too soon after a warning is logged at
  // DEBUG and would otherwise not be captured.
  LogCapture logs("zv_host::service::control=debug");
  const Bytes bad = f.report(11'000'000, 0, 1990);
  // The first report warns, those at 1 and 4 s do not, and the one at 5 s warns again, so a gap of
  // exactly five seconds is enough.
  for (std::uint64_t t : {std::uint64_t{0}, 1 * kSec, 4 * kSec, 5 * kSec})
    (void)f.dispatcher.dispatch(parsed(bad), f.now_ns + t);
  EXPECT_EQ(logs.matching({"WARN", "CcFeedback отброшен как неправдоподобный"}).size(), 2u);
  EXPECT_EQ(logs.matching({"CcFeedback отброшен", "total=2"}).size(), 1u);
  EXPECT_EQ(logs.matching({"DEBUG", "CcFeedback отброшен", "total=3"}).size(), 1u);
  // The total counts the rejections that did not warn as well, so the second warning shows 4 and
  // not 2.
  EXPECT_EQ(logs.matching({"WARN", "total=4"}).size(), 1u);
  EXPECT_EQ(f.session.cc_reject.get().total, 4u);
}

// ---- the PIN hold-back ----

struct PinFixture : Fixture {
  // Starts from the inactive fixture, whose machine uses NoAuth. The PIN state is put into the
  // session alone.
  PinFixture() : Fixture(false) {
    identity::PinRecord record;
    record.salt = bytes("salt-0123456789a");
    record.m = 8;
    record.t = 1;
    record.p = 1;
    // The attempt key takes a parsed address, and the result is dereferenced at once, so the
    // literal must be a valid address.
    session.auth.emplace(session::new_auth_state(std::move(record)),
                         session::AttemptKey{{}, *session::IpAddress::parse("192.0.2.7")});
  }
  // The machine sent its challenge (it is faked here: the job only needs one to exist).
  Bytes response() { return envelope(proto::AuthResponse{.method = 2}); }
};

TEST(Dispatcher, AuthResponseWithoutAChallengeGoesStraightToTheMachine) {
  PinFixture f;
  // HostAwaitHello: no challenge yet, so no check job; the machine refuses the message.
  const DispatchOutcome got = f.dispatcher.dispatch(parsed(f.response()), 20 * kSec);
  // The dispatcher's outcome stays kGoOn when the machine itself refuses a message, as in the
  // capabilities row of the table.
  EXPECT_EQ(got, DispatchOutcome(kGoOn));
  EXPECT_FALSE(f.dispatcher.pin_check_pending());
}

TEST(Dispatcher, SecondAuthResponseWhileTheFirstIsHeldCloses) {
  PinFixture f;
  // A filled slot stands for a first answer held until 30 s. At 20 s that time has not come, so
  // the event stored in it plays no part and a Tick will do.
  f.delayed = DelayedEvent{30 * kSec, session::event::Tick{}};
  // The second answer neither replaces the held one nor queues behind it: the dispatcher returns a
  // close with code 22.
  EXPECT_EQ(f.dispatcher.dispatch(parsed(f.response()), 20 * kSec),
            DispatchOutcome(flow("второй AuthResponse до ответа на первый")));
}

}  // namespace
}  // namespace zv::host::service::control

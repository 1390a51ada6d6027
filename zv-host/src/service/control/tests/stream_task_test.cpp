// The control-stream task on a real run time: a viewer's state machine talks to it through
// the inbound queue and a port that hands the host's frames back to the viewer. The handshake
// goes through the real host state machine and the real PIN check on the blocking pool; the
// session then ends on each of its outcomes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "control_fakes.hpp"
#include "media_fakes.hpp"
#include "service/control/session_services.hpp"
#include "service/control/stream_task.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/session/pin_responder.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Waits for `cond` for at most `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  const auto until = SteadyClock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns without sleeping,
  // and even a zero limit gives it one try.
  while (!cond()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The host's control I/O as a viewer machine sees it: every frame the host sends is stepped
// into the viewer, and the viewer's frames go into the host's inbound queue.
class LoopbackPort final : public session::ControlPort {
 public:
  LoopbackPort(std::shared_ptr<session::ControlInbound> inbound,
               std::unique_ptr<session::Authenticator> viewer_auth)
      : inbound_(std::move(inbound)),
        viewer_(session::new_client_fsm(viewer_settings(), std::move(viewer_auth))) {}

  // The viewer's first frames (Hello, Capabilities).
  void start_viewer() {
    // The test thread and the runtime's workers both reach the viewer machine, so every access to
    // it takes this mutex.
    std::lock_guard lock(mutex_);
    // The machine has no clock of its own; the Tick gives it the current time before Start makes
    // it produce timed frames.
    forward(viewer_.step(session::event::Tick{mono_now()}));
    forward(viewer_.step(session::event::Start{}));
  }

  std::expected<void, std::string> send_frame(std::uint8_t,
                                              std::span<const std::uint8_t> frame) override {
    // The span belongs to the caller, so the frame is copied before it is parsed and recorded.
    to_viewer(Bytes(frame.begin(), frame.end()));
    return {};
  }
  std::expected<void, std::string> close_connection(std::uint32_t code,
                                                    std::string_view reason) override {
    std::lock_guard lock(mutex_);
    // The close is only recorded. The viewer machine isn't told and the inbound queue stays open,
    // so a test that needs the end of the stream has to close the queue itself.
    closes_.push_back(std::to_string(code) + ":" + std::string(reason));
    return {};
  }
  bool request_stream(std::uint8_t) override { return true; }
  bool push_frame(Bytes frame) override {
    // Frames sent directly and frames pushed to the queue meet in to_viewer(), so received() shows
    // them in one common order.
    to_viewer(std::move(frame));
    return true;
  }

  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    // A copy is returned, because the host may append further frames as soon as the lock is
    // released.
    return received_;
  }
  // The same without the keep-alive Pings, which the machine sends on its own clock.
  std::vector<std::string> received_without_pings() {
    auto r = received();
    std::erase(r, std::string("Ping"));
    return r;
  }
  std::vector<std::string> closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  session::SessionState viewer_state() {
    std::lock_guard lock(mutex_);
    return viewer_.state();
  }
  std::optional<proto::AuthResult> auth_result() {
    std::lock_guard lock(mutex_);
    return viewer_.auth_result();
  }
  std::optional<proto::Error> viewer_error() {
    std::lock_guard lock(mutex_);
    return viewer_.peer_error();
  }
  // When the viewer received its AuthResult.
  std::optional<SteadyClock::time_point> auth_result_at() {
    std::lock_guard lock(mutex_);
    return auth_result_at_;
  }

 private:
  static std::uint64_t mono_now() { return process_mono_now(); }

  void to_viewer(Bytes frame) {
    std::lock_guard lock(mutex_);
    received_.push_back(frame_name(frame));
    // Stamped on arrival, not when the test's polling notices the result, so the polling interval
    // doesn't distort the measured delay.
    if (received_.back() == "AuthResult") auth_result_at_ = SteadyClock::now();
    auto ev = session::event_from_frame(frame, mono_now());
    // A fatal check leaves only this function; the host's task carries on, and the test fails at
    // its end or at its next wait.
    ASSERT_TRUE(ev.has_value()) << ev.error();
    forward(viewer_.step(session::event::Tick{mono_now()}));
    forward(viewer_.step(std::move(*ev)));
  }
  // Called with mutex_ held, which is not recursive, so nothing here may take it again. The
  // answers are only queued for the host and never handled in place, so the host's task isn't
  // entered a second time from inside its own send.
  void forward(session::FsmActions actions) {
    for (auto& f : frames_of(actions)) {
      // The queue is bounded. A refused frame would be lost and stall the handshake, so it counts
      // as a failure at once.
      EXPECT_TRUE(inbound_->try_send(SharedBytes(std::move(f))));
    }
  }

  std::shared_ptr<session::ControlInbound> inbound_;
  std::mutex mutex_;
  session::SessionFsm viewer_;
  std::vector<std::string> received_;
  std::vector<std::string> closes_;
  std::optional<SteadyClock::time_point> auth_result_at_;
};

constexpr identity::PinParams kCheap{256, 1, 1};

class StreamTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two workers let the task and other work really run in parallel, and the blocking threads are
    // where the PIN check runs.
    auto started = runtime::Runtime::start({.name = "zv-ctl-test", .workers = 2, .blocking = 2});
    ASSERT_TRUE(started.has_value());
    rt_.emplace(std::move(*started));
    services.session = &session;
  }

  // A host session whose PIN is `pin` (none: no PIN), and a viewer that types `typed`.
  void with_pin(std::optional<std::string_view> pin, std::string_view typed) {
    // Has to be called before start_viewer() and run(), as both use the port created here. Without
    // a PIN session.auth stays empty and the typed text is ignored.
    if (pin) {
      auto record = identity::hash_pin_record(*pin, kCheap);
      ASSERT_TRUE(record.has_value());
      session.auth.emplace(
          session::new_auth_state(std::move(*record)),
          session::AttemptKey{bytes("viewer-fp"), *session::IpAddress::parse("192.0.2.7")});
      port =
          std::make_unique<LoopbackPort>(inbound, std::make_unique<session::PinResponder>(typed));
    } else {
      port = std::make_unique<LoopbackPort>(inbound, std::make_unique<session::NoAuth>());
    }
  }

  // Starts the task; its outcome arrives in the future.
  std::future<ControlOutcome> run(std::optional<std::chrono::nanoseconds> deadline = {},
                                  PinCheckBody pin_check = &check_pin_job) {
    return run_with(services, deadline, std::move(pin_check));
  }
  // The coroutine refers to the session, the services and the port, so all of them must live until
  // the future is ready. That is why each test waits for the outcome, even where it doesn't check
  // it.
  std::future<ControlOutcome> run_with(ControlServices& with,
                                       std::optional<std::chrono::nanoseconds> deadline = {},
                                       PinCheckBody pin_check = &check_pin_job) {
    ControlStart start;
    start.machine = NewMachine{host_settings()};
    start.bytes = inbound;
    start.notices = notices;
    start.disconnect = disconnect;
    start.run_deadline = deadline;
    start.pin_check = std::move(pin_check);
    // The strand keeps the steps of the task from overlapping, although the runtime has two
    // workers.
    return boost::asio::co_spawn(runtime::make_strand(*rt_),
                                 run_control_stream(session, with, *port, std::move(start)),
                                 boost::asio::use_future);
  }

  static ControlOutcome outcome_within(std::future<ControlOutcome>& f,
                                       std::chrono::milliseconds limit = 5000ms) {
    // A non-fatal check, as the function has to return a value: a late task is reported here, then
    // get() goes on waiting for it. The future can be read only once.
    EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
    return f.get();
  }

  bool active() {
    // This is the viewer's view. The host may still be doing its activation calls at this moment,
    // so tests that depend on those wait for them separately.
    return eventually([&] { return port->viewer_state() == session::SessionState::ClientActive; });
  }

  ControlSession session;
  RecordingServices services;
  std::shared_ptr<session::ControlInbound> inbound =
      std::make_shared<session::ControlInbound>(session::kControlInboundCapacity);
  std::shared_ptr<AgentNotices> notices = std::make_shared<AgentNotices>(16);
  std::shared_ptr<session::DisconnectSignal> disconnect =
      std::make_shared<session::DisconnectSignal>();
  std::unique_ptr<LoopbackPort> port;
  // Declared last and so destroyed first, before the session, the queues and the port that work on
  // the runtime refers to.
  std::optional<runtime::Runtime> rt_;
};

TEST_F(StreamTask, RightPinCompletesTheHandshakeAndTheHostUserEndsIt) {
  with_pin("135790", "135790");
  // The viewer starts before the task exists; its Hello and Capabilities simply wait in the
  // inbound queue.
  port->start_viewer();
  auto done = run();
  ASSERT_TRUE(active());
  // The viewer becomes active before the host has finished activating, so the checks below wait
  // until the display list was sent.
  ASSERT_TRUE(eventually([&] {
    auto c = services.calls();
    return std::ranges::find(c, "display_list") != c.end();
  }));
  EXPECT_EQ(port->received_without_pings(),
            (std::vector<std::string>{"HelloAck", "Capabilities", "AuthChallenge", "AuthResult",
                                      "DisplayList", "SessionConfig"}));
  EXPECT_TRUE(port->auth_result()->ok);
  auto calls = services.calls();
  // Exactly one activation, although the task takes many turns after the machine became active.
  EXPECT_EQ(std::ranges::count(calls, std::string("activate")), 1);
  EXPECT_TRUE(session.session_active);
  EXPECT_TRUE(session.fsm_active);

  // Requested from the test thread while the task is idle; the signal has to wake it and not just
  // be noticed by chance.
  disconnect->request();
  EXPECT_EQ(outcome_within(done), ControlOutcome(outcome::Closed{67, "disconnected by host"}));
  ASSERT_TRUE(port->viewer_error().has_value());
  EXPECT_EQ(port->viewer_error()->code, 67u);
  EXPECT_FALSE(session.session_active);
  calls = services.calls();
  // The cleanup is complete before the outcome is delivered, so it can be checked without another
  // wait.
  EXPECT_EQ(calls.back(), "withdraw_pacing");
}

TEST_F(StreamTask, WrongPinIsAnsweredAfterTheLimiterDelay) {
  with_pin("135790", "000000");
  // Taken before the handshake starts, so the measured time can only be longer than the limiter's
  // delay. That makes a lower bound the one check that holds on a slow machine.
  const auto t0 = SteadyClock::now();
  port->start_viewer();
  auto done = run();
  ASSERT_TRUE(eventually([&] { return port->auth_result().has_value(); }));
  EXPECT_FALSE(port->auth_result()->ok);
  EXPECT_EQ(port->auth_result()->code, session::kAuthFailed);
  EXPECT_GE(*port->auth_result_at() - t0, 500ms);
  // The refusal leaves the viewer nothing to do: the host's machine closes the session.
  const ControlOutcome end = outcome_within(done);
  // The refusal ends as Ended and not as Closed: the host's machine finished the session by
  // itself, and no error outcome is made up for it.
  EXPECT_EQ(end, ControlOutcome(outcome::Ended{})) << describe(end);
  EXPECT_FALSE(port->closes().empty());
}

TEST_F(StreamTask, APinCheckThatFailsIsRefusedWith80) {
  with_pin("135790", "135790");
  port->start_viewer();
  // Replaces the real check with one that throws on the blocking pool. The exception must neither
  // escape the task nor leave the viewer without an answer.
  auto done = run({}, [](PinCheckJob&) -> session::Duration {
    throw std::runtime_error("blocking pool worker lost");
  });
  ASSERT_TRUE(eventually([&] { return port->auth_result().has_value(); }));
  EXPECT_FALSE(port->auth_result()->ok);
  // The code differs from kAuthFailed, so the viewer can tell an internal failure from a wrong
  // PIN, even though the PIN it typed was right.
  EXPECT_EQ(port->auth_result()->code, session::kInternal);
  (void)outcome_within(done);
}

TEST_F(StreamTask, FramesAreDeliveredInOrder) {
  with_pin(std::nullopt, "");
  port->start_viewer();
  auto done = run();
  ASSERT_TRUE(active());
  // A second wait, because the viewer reaches its active state earlier than the host raises this
  // flag.
  ASSERT_TRUE(eventually([&] { return session.session_active.load(); }));
  // Drops the calls recorded so far, so that only those caused by the messages below are left.
  services.take();
  // 40 messages, cut into chunks that split them anywhere.
  Bytes all;
  for (int i = 0; i < 40; ++i) {
    const Bytes m = envelope(proto::AudioPlayback{i % 2 == 0});
    all.insert(all.end(), m.begin(), m.end());
  }
  // Chunks of 7 bytes ignore the message boundaries, so the core has to join pieces and also find
  // a new message in the middle of a chunk. The last chunk takes whatever remains.
  for (std::size_t at = 0; at < all.size(); at += 7) {
    const std::size_t n = std::min<std::size_t>(7, all.size() - at);
    // The queue can be full for a moment, so the same chunk is offered again until it is taken.
    // The next one isn't cut before that, which keeps the byte order. The chunk is rebuilt on each
    // try because it is moved into the call.
    ASSERT_TRUE(eventually([&] {
      return inbound->try_send(SharedBytes(Bytes(all.begin() + at, all.begin() + at + n))).status ==
             runtime::SendStatus::sent;
    }));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(i % 2 == 0 ? "mute_host:on" : "mute_host:off");
  auto mutes = [&] {
    auto c = services.calls();
    // The ticks record calls of their own in between, in numbers that depend on timing; only the
    // mute calls are compared.
    std::erase_if(c, [](const std::string& s) { return s.rfind("mute_host", 0) != 0; });
    return c;
  };
  ASSERT_TRUE(eventually([&] { return mutes().size() == expected.size(); }));
  EXPECT_EQ(mutes(), expected);
  // Closed only after all 40 calls were seen, so the end of the stream can't overtake messages
  // still being read.
  inbound->close();
  EXPECT_EQ(outcome_within(done), ControlOutcome(outcome::ConnectionLost{}));
}

TEST_F(StreamTask, MalformedStreamClosesWith20) {
  with_pin(std::nullopt, "");
  auto done = run();
  // The viewer isn't started, so these are the first bytes the host reads, and the first of them
  // alone decides the outcome.
  ASSERT_TRUE(inbound->try_send(SharedBytes(Bytes{0x00, 0x01})));
  EXPECT_EQ(
      outcome_within(done),
      ControlOutcome(outcome::Closed{20, "зарезервированное значение первого байта стрима: 0x00"}));
}

TEST_F(StreamTask, FloodBeforeActivationClosesWith21) {
  with_pin(std::nullopt, "");
  auto done = run();
  Bytes head = raw_envelope(15, {});
  // The header announces 100'000 bytes of body, so the 8192 bytes sent never make a whole frame
  // and stay in the buffer.
  proto::store_u32le(head.data() + 3, 100'000);
  head.resize(8192, 0x55);
  ASSERT_TRUE(inbound->try_send(SharedBytes(head)));
  // The first chunk fills the limit exactly and is accepted; this byte makes 8193 and closes the
  // session. The viewer was never started, so the lower limit from before activation applies.
  ASSERT_TRUE(inbound->try_send(SharedBytes(Bytes{0x55})));
  EXPECT_EQ(outcome_within(done),
            ControlOutcome(outcome::Closed{21, "control buffer overflow: 8193 > 8192"}));
}

TEST_F(StreamTask, EndOfTheStreamIsConnectionLost) {
  with_pin(std::nullopt, "");
  auto done = run();
  // Closing the queue stands for the end of the stream. It gives ConnectionLost even before a
  // Hello has arrived.
  inbound->close();
  EXPECT_EQ(outcome_within(done), ControlOutcome(outcome::ConnectionLost{}));
}

TEST_F(StreamTask, RunDeadlineEndsTheSessionWithinATick) {
  with_pin(std::nullopt, "");
  port->start_viewer();
  // Taken before the task starts, so the lower bound below can't fail because of a slow start.
  const auto t0 = SteadyClock::now();
  auto done = run(300ms);
  EXPECT_EQ(outcome_within(done), ControlOutcome(outcome::CloseRequested{}));
  const auto took = SteadyClock::now() - t0;
  EXPECT_GE(took, 300ms);
  // The deadline is noticed on a tick and not at its exact moment, hence the allowance of two
  // ticks, with 200 ms on top for scheduling.
  EXPECT_LT(took, 300ms + 2 * kControlTick + 200ms);
  EXPECT_EQ(port->received().back(), "Bye");
}

TEST_F(StreamTask, AgentNoticesReachTheHandlerAndAStoppedAgentEndsTheSession) {
  with_pin(std::nullopt, "");
  port->start_viewer();
  auto done = run();
  ASSERT_TRUE(active());
  ASSERT_TRUE(notices->try_send(AgentNotice{ipc::agent_event::CaptureLost{"desktop switch"}}));
  // The notice must be seen before the flag is set, otherwise the session could end with the
  // notice still in the queue.
  ASSERT_TRUE(eventually([&] {
    auto c = services.calls();
    return std::ranges::find(c, "agent_event:3") != c.end();
  }));
  session.agent_stopped = true;
  // The next turn of the task (at the latest the next tick) sees the flag.
  EXPECT_EQ(outcome_within(done, 1000ms), ControlOutcome(outcome::CloseRequested{}));
}

TEST_F(StreamTask, DisconnectWhileTheOutputIsClosedStillEndsWith67) {
  // A port whose outgoing queue is gone: the Error cannot be queued.
  class ClosedPort final : public session::ControlPort {
   public:
    // Both ways out fail here, the direct send and the pushed frame, so the host can't tell the
    // viewer anything.
    std::expected<void, std::string> send_frame(std::uint8_t,
                                                std::span<const std::uint8_t>) override {
      return std::unexpected(std::string("канал 2 закрыт"));
    }
    std::expected<void, std::string> close_connection(std::uint32_t, std::string_view) override {
      return {};
    }
    bool request_stream(std::uint8_t) override { return false; }
    bool push_frame(Bytes) override { return false; }
  } closed;
  ControlStart start;
  start.machine = NewMachine{host_settings()};
  start.bytes = inbound;
  start.disconnect = disconnect;
  // Requested before the task is started: the signal must keep the request until someone waits for
  // it, or the session would miss it and the test would run into its limit.
  disconnect->request();
  auto done = boost::asio::co_spawn(runtime::make_strand(*rt_),
                                    run_control_stream(session, services, closed, std::move(start)),
                                    boost::asio::use_future);
  EXPECT_EQ(outcome_within(done), ControlOutcome(outcome::Closed{67, "disconnected by host"}));
}

// The session's other services, recorded.
class RecordingParts final : public SessionParts {
 public:
  void send_platform_status() override { note("platform_status"); }
  std::optional<ControlOutcome> drain_agent_notices(std::size_t& drained) override {
    // Reports that nothing was drained and that no outcome arose, so the caller goes on as usual.
    drained = 0;
    return std::nullopt;
  }
  // A fixed ceiling. The bitrate the agent is told in the test below is 9'000'000, so this value
  // isn't passed on as it stands.
  std::uint64_t apply_session_ceiling(const NegotiatedVideo&) override { return 10'000'000; }
  void start_audio(const proto::AudioMode&) override { note("audio"); }
  std::uint64_t rtt_us() override { return 30'000; }
  void run_session_start_handlers(const NegotiatedVideo&) override { note("session_start"); }
  // Methods with an empty body leave no trace in calls(), so the test below says nothing about
  // whether they were called.
  void send_stored_cursor_shape() override {}
  void mark_session_active() override { note("registry"); }
  void count_initial_key_frame() override {}
  void publish_aux_pause(std::uint64_t, bool) override {}
  void send_cursor_shape(const ipc::agent_event::CapturedCursorShape&) override {}
  void reset_cursor_sender() override {}
  void request_full_frame() override { note("full_frame"); }
  void resolution_on_agent_result(const ipc::agent_event::ResolutionResult&) override {}
  void display_switch_on_agent_result(const ipc::agent_event::DisplaySwitchResult&) override {}
  void clipboard_agent_connected() override {}
  void clipboard_agent_detached() override {}
  void forward_display_switch(const SwitchRequestIds&) override {}
  void forward_resolution(const proto::ResolutionRequest&) override {}
  void publish_control_sender() override { note("publish_sender"); }
  FeedbackStep cc_feedback_step(MonoNs, const proto::CcFeedbackReport&, std::size_t) override {
    return {};
  }
  std::uint32_t estimate_bps() override { return 5'000'000; }
  std::uint64_t frames_sent() override { return 0; }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string c) {
    // Notes are written from the runtime's threads and read from the test thread.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class NoRepairs final : public RepairQueue {
 public:
  // Refuses each repair request, so nothing is queued for repair.
  bool offer(const RepairRequest&) override { return false; }
};

TEST_F(StreamTask, AnActivatedSessionTellsTheAgentWhatToStreamAndAnnouncesTheStream) {
  with_pin(std::nullopt, "");
  session.agent_process_link = true;
  // These objects are referred to by the SessionServices built below, so they are declared before
  // it and outlive it. The wait for the outcome at the end of the test makes sure the task is done
  // before they go.
  SessionVideoState video;
  PacingShared pacing;
  Guarded<DisplaySwitchForward> display_switch;
  Guarded<ResolutionForward> resolution;
  AgentAnnouncements cache;
  HostVideoConfig config;
  config.width = 1920, config.height = 1080;
  RecordingAgent agent;
  PortOutput output(*port);
  RecordingParts parts;
  NoRepairs repairs;
  // Here the real services run in place of the recording ones, with recorded parts around them, so
  // the commands to the agent come from real code.
  SessionServices real(SessionMedia{session, video, pacing, display_switch, resolution, cache,
                                    config, agent, output},
                       parts, services, repairs, {.clock = &process_mono_now});

  port->start_viewer();
  auto done = run_with(real);
  ASSERT_TRUE(active());
  const auto codec_switches = [&] {
    return std::ranges::count(port->received(), std::string("CodecSwitch"));
  };
  // No header yet: the stream is announced with the capture size at activation.
  ASSERT_TRUE(eventually([&] { return codec_switches() == 1; }));
  // The encoder's parameter sets of the session's mode announce it again.
  ipc::agent_event::SequenceHeader header;
  // The same size as the configured capture, so the second announcement can't be explained by a
  // changed resolution; it follows from the parameter sets.
  header.width = 1920;
  header.height = 1080;
  header.parameter_sets = kH264Sps;
  ASSERT_TRUE(notices->try_send(AgentNotice{header}));
  ASSERT_TRUE(eventually([&] { return codec_switches() == 2; }));

  disconnect->request();
  EXPECT_EQ(outcome_within(done), ControlOutcome(outcome::Closed{67, "disconnected by host"}));
  // The order matters: mode, bitrate and the IDR request go out before streaming is switched on,
  // so the agent doesn't start with old settings. The last entry comes from the disconnect.
  EXPECT_EQ(agent.sent, (std::vector<std::string>{"SetSessionAvc444(false)", "SetBitrate(9000000)",
                                                  "SetSessionLtr(false)", "RequestIdr",
                                                  "SetStreaming(true)", "SetStreaming(false)"}));
  // Marking the session in the registry comes last, after audio and the session-start handlers
  // have run.
  EXPECT_EQ(parts.calls(), (std::vector<std::string>{"publish_sender", "platform_status", "audio",
                                                     "session_start", "registry"}));
  EXPECT_FALSE(pacing.session_running.load());
  // The stored header outlives the session's end, while the pacing flag above has been cleared.
  EXPECT_TRUE(video.header.get().has_value());
}

}  // namespace
}  // namespace zv::host::service::control

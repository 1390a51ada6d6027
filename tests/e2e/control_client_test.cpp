// The desktop application's side of the control protocol against the real host, the way
// Corvane talks to it: zv-host --app-host as a child whose standard input takes the lines of
// write_ctl_line and send_app_host_quit and whose output lines are read with
// parse_reply_line; and zv-host --service under zv-service-manager, reached as root over its
// control pipe with frames of serialize_request, answered frames read with read_frame_body
// and deserialize_reply_value. The probe viewer connects with the right PIN and with wrong
// ones. Every control line and frame that comes back must decode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_host_rig.hpp"
#include "corvane/app_host/ctl_line.hpp"
#include "corvane/core/page_events.hpp"
#include "e2e_viewer.hpp"
#include "service_rig.hpp"
#include "zv/control/frame.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/control/reply_decode.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/pipe_write.hpp"
#include "zv/testing/control_peer.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/signals.hpp"
#include "zv/testing/xvfb.hpp"

namespace e2e_control_client {
namespace {

namespace ctl = zv::control;
using namespace std::chrono_literals;
using corvane::app_host::AppHostInput;
using corvane::app_host::CtlLineFailure;
using zv::platform::UniqueFd;
using zv::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point end) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// Replies as they come from one source, the ones a test waits for picked out by kind and the
// rest kept for later.
class ReplyLog {
 public:
  // The next reply within a time, none when nothing came.
  using Next = std::function<std::optional<ctl::Reply>(std::chrono::milliseconds)>;
  explicit ReplyLog(Next next) : next_(std::move(next)) {}

  template <typename T>
  std::optional<T> until(
      std::chrono::milliseconds limit,
      const std::function<bool(const T&)>& wanted = [](const T&) { return true; }) {
    // One that came earlier, while the test waited for another.
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (const auto* r = std::get_if<T>(&*it); r && wanted(*r)) {
        T found = *r;
        kept_.erase(it);
        return found;
      }
    }
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto r = next_(left_until(end));
      if (!r) break;
      all_.push_back(ctl::reply_text(*r));
      if (const auto* t = std::get_if<T>(&*r); t && wanted(*t)) return *t;
      kept_.push_back(std::move(*r));
    }
    return std::nullopt;
  }
  std::string text() const {
    std::string s;
    for (const auto& r : all_) s += r + "\n";
    return s;
  }

 private:
  Next next_;
  std::vector<ctl::Reply> kept_;
  std::vector<std::string> all_;
};

// ---- The app-mode host as Corvane's child ----

class AppModeHost : public e2e_app_host::AppHostOnDesktop {
 protected:
  // Starts the host; its standard input becomes the record the line writers use, its messages
  // numbered from `first_id`.
  void start(std::uint32_t first_id) {
    auto c = spawn_app_host();
    ASSERT_TRUE(c);
    host_ = std::move(*c);
    host_->keep_reading();
    input_ = std::make_unique<AppHostInput>(UniqueFd(host_->release_input()), first_id);
  }

  // The reply of the next control line; the host's own lines are kept for the story, and a
  // control line that does not decode fails the test.
  std::optional<ctl::Reply> next_reply(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
      auto line = host_->read_line(left_until(end));
      if (!line) return std::nullopt;
      lines_.push_back(*line);
      auto got = ctl::parse_reply_line(*line);
      if (auto* r = std::get_if<ctl::Reply>(&got)) return std::move(*r);
      if (std::holds_alternative<ctl::FrameError>(got)) ADD_FAILURE() << "unreadable: " << *line;
    }
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    // What it still prints is read (and decoded) until it has gone.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (auto code = host_->wait(0ms)) return code;
      (void)next_reply(100ms);
    }
    return host_->wait(0ms);
  }
  std::string story() const {
    std::string s = "lines:\n";
    for (const auto& l : lines_) s += l + "\n";
    return s + "log:\n" + logs();
  }

  std::optional<ChildProcess> host_;
  std::unique_ptr<AppHostInput> input_;
  std::vector<std::string> lines_;
  ReplyLog replies_{[this](auto left) { return next_reply(left); }};
};

TEST_F(AppModeHost, ItAnswersCorvanesLinesReportsItsViewerAndQuits) {
  start(7);
  // The first line, unasked.
  const auto hello = replies_.until<ctl::HelloAck>(60s);
  ASSERT_TRUE(hello) << story();
  EXPECT_EQ(hello->id, 0u);
  EXPECT_EQ(hello->proto, 1u);
  EXPECT_EQ(hello->level, zv::control::AccessLevel::T1);
  EXPECT_EQ(hello->mode, ctl::HostMode::App);

  const std::uint32_t first = input_->take_id();
  EXPECT_EQ(first, 7u);
  ASSERT_TRUE(write_ctl_line(ctl::GetStatus{first}, *input_));
  const auto status =
      replies_.until<ctl::Status>(20s, [&](const ctl::Status& s) { return s.id == first; });
  ASSERT_TRUE(status) << story();
  EXPECT_EQ(status->report.mode, ctl::HostMode::App);
  EXPECT_TRUE(status->report.pin_set);
  EXPECT_TRUE(status->report.clients.empty());
  ASSERT_TRUE(status->report.identity) << story();

  zv::testing::ProbeChild viewer(
      kE2eViewer,
      {"--connect", "127.0.0.1:" + std::to_string(port_), "--fingerprint",
       status->report.identity->fingerprint, "--seconds", "40"},
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto connected = replies_.until<ctl::ClientConnected>(30s);
  ASSERT_TRUE(connected) << story();
  const std::uint64_t session = connected->client.session;
  EXPECT_EQ(connected->client.path, ctl::ClientPath::Direct);
  EXPECT_EQ(connected->client.peer_ip, "127.0.0.1");

  const std::uint32_t listed_id = input_->take_id();
  ASSERT_TRUE(write_ctl_line(ctl::GetStatus{listed_id}, *input_));
  const auto listed =
      replies_.until<ctl::Status>(20s, [&](const ctl::Status& s) { return s.id == listed_id; });
  ASSERT_TRUE(listed) << story();
  ASSERT_EQ(listed->report.clients.size(), 1u) << replies_.text();
  EXPECT_EQ(listed->report.clients[0].session, session);
  EXPECT_EQ(listed->report.clients[0].client_fingerprint, connected->client.client_fingerprint);

  // A session it does not have, then the viewer's.
  const std::uint32_t unknown = input_->take_id();
  ASSERT_TRUE(write_ctl_line(ctl::DisconnectClient{unknown, session + 1000}, *input_));
  const auto refused = replies_.until<ctl::ErrorRecord>(
      20s, [&](const ctl::ErrorRecord& e) { return e.id == unknown; });
  ASSERT_TRUE(refused) << story();
  EXPECT_EQ(refused->code, ctl::ControlErrorCode::NotFound);
  const std::uint32_t drop = input_->take_id();
  ASSERT_TRUE(write_ctl_line(ctl::DisconnectClient{drop, session}, *input_));
  const auto dropped = replies_.until<ctl::Disconnected>(
      20s, [&](const ctl::Disconnected& d) { return d.id == drop; });
  ASSERT_TRUE(dropped) << story();
  EXPECT_EQ(dropped->session, session);
  EXPECT_TRUE(replies_.until<ctl::ClientDisconnected>(20s, [&](const ctl::ClientDisconnected& d) {
    return d.session == session;
  })) << story();
  const auto run = viewer.finish(30s);
  EXPECT_EQ(run.exit, static_cast<int>(zv::testing::ProbeExit::ClosedByHost)) << run.output();

  // Quit takes the next number and closes the input; the host ends normally.
  const std::uint32_t quit_id = input_->next_id();
  send_app_host_quit(*input_);
  EXPECT_EQ(input_->next_id(), quit_id + 1);
  EXPECT_FALSE(input_->is_open());
  EXPECT_EQ(wait_exit(30s), 0) << story();
  EXPECT_NE(logs().find("reason=\"quit\""), std::string::npos) << story();
  const auto from = Clock::now();
  EXPECT_EQ(write_ctl_line(ctl::GetStatus{input_->take_id()}, *input_).error(),
            CtlLineFailure::no_answer());
  EXPECT_LT(Clock::now() - from, 1s);
}

TEST_F(AppModeHost, AKilledHostIsAWriteFailureAndTheTestProcessGoesOn) {
  // With the default disposition a SIGPIPE would end this process.
  const zv::testing::DefaultSignal pipe_signal(SIGPIPE);
  ASSERT_TRUE(pipe_signal.ok());
  start(1);
  ASSERT_TRUE(replies_.until<ctl::HelloAck>(60s)) << story();
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  EXPECT_EQ(host_->wait(20s), 128 + SIGKILL);
  // The write meets the closed pipe: its I/O error goes with the failure.
  EXPECT_EQ(write_ctl_line(ctl::GetStatus{input_->take_id()}, *input_).error(),
            CtlLineFailure::write_failed("Broken pipe (os error 32)"));
  EXPECT_TRUE(input_->is_open()) << "the stop closes it";
  send_app_host_quit(*input_);
  EXPECT_FALSE(input_->is_open());
}

// ---- The service over its control pipe ----

class CorvaneOnTheService : public zv::e2e::ServiceRig {
 protected:
  bool connect() {
    auto fd = zv::platform::connect_pipe(table_.run() / "ZV-control");
    if (!fd) return false;
    // The writes block until the service takes them; reads wait with poll.
    ::fcntl(fd->get(), F_SETFL, 0);
    pipe_ = std::move(*fd);
    return true;
  }
  bool send(const ctl::Request& request) {
    auto frame = ctl::serialize_request(request);
    if (!frame) return false;
    const bool ok = zv::platform::write_fully(pipe_.get(), *frame).has_value();
    ctl::wipe_and_free_bytes(*frame);
    return ok;
  }
  std::optional<ctl::Reply> next_frame(std::chrono::milliseconds limit) {
    zv::testing::DeadlineReader stream{pipe_.get(), Clock::now() + limit};
    auto body = ctl::read_frame_body(stream);
    if (!body) return std::nullopt;
    const std::string text = ctl::to_plain_json(*body).dump();
    auto reply = ctl::deserialize_reply_value(std::move(*body));
    if (!reply) {
      ADD_FAILURE() << "a frame that does not decode: " << text << "\n" << reply.error().diagnostic;
      return std::nullopt;
    }
    return std::move(*reply);
  }
  std::string all() const { return "replies:\n" + replies_.text() + story(); }

  UniqueFd pipe_;
  ReplyLog replies_{[this](auto left) { return next_frame(left); }};
};

// The tray of a Corvane without windows: the service's events go to its event sink, as the
// control client hands them over.
struct TrayOfCorvane {
  corvane::Application app;
  std::shared_ptr<corvane::tray::TrayHub> hub = std::make_shared<corvane::tray::TrayHub>();
  TrayOfCorvane() {
    app.states.manage(hub);
    app.language_in_force = [] { return corvane::i18n::Lang::ru; };
  }
  const corvane::tray::SourceTracker& service() {
    tracked = hub->trackers();
    return tracked.of(corvane::tray::HostSource::service);
  }
  corvane::tray::TrayTrackers tracked;
};

// A view that reads only the connection, as the control client's does.
struct ConnectionView {
  bool connected = false;
};
std::string view_json(const ConnectionView& v) {
  return v.connected ? R"({"connected":true})" : R"({"connected":false})";
}

TEST_F(CorvaneOnTheService, CorvanesFramesAreAnsweredAndTheServicesEventsDecode) {
  ZV_REQUIRE_VIEWER();
  auto x = zv::testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(x);
  add_session(2, *x);
  ASSERT_NO_FATAL_FAILURE(serve());
  ASSERT_TRUE(zv::testing::eventually([&] { return connect(); }, 20s)) << story();

  // Hello and Subscribe, as the control client opens a connection.
  ASSERT_TRUE(send(ctl::corvane_hello()));
  const auto ack = replies_.until<ctl::HelloAck>(10s);
  ASSERT_TRUE(ack) << all();
  EXPECT_EQ(ack->id, 1u);
  EXPECT_EQ(ack->proto, 1u);
  EXPECT_EQ(ack->level, zv::control::AccessLevel::T2);
  EXPECT_EQ(ack->mode, ctl::HostMode::Service);
  ASSERT_TRUE(send(ctl::Subscribe{2}));
  const auto subscribed = replies_.until<ctl::Subscribed>(10s);
  ASSERT_TRUE(subscribed) << all();
  EXPECT_EQ(subscribed->id, 2u);

  ASSERT_TRUE(send(ctl::GetStatus{3}));
  const auto status = replies_.until<ctl::Status>(10s);
  ASSERT_TRUE(status) << all();
  EXPECT_EQ(status->id, 3u);
  EXPECT_EQ(status->report.mode, ctl::HostMode::Service);
  ASSERT_TRUE(status->report.service) << all();
  EXPECT_EQ(status->report.service->version, "0.4.33");
  // A PIN given in the environment is a PIN viewers must give: the status says one is set.
  EXPECT_TRUE(status->report.pin_set);

  ASSERT_TRUE(send(ctl::GetConfig{4}));
  const auto config = replies_.until<ctl::Config>(10s);
  ASSERT_TRUE(config) << all();
  EXPECT_EQ(config->id, 4u);

  // A change on a revision the file no longer has changes nothing.
  ctl::SetConfig stale{5, config->revision + "0", {}, {}};
  stale.set["video.fps"] = 24u;
  ASSERT_TRUE(send(stale));
  const auto conflict = replies_.until<ctl::ErrorRecord>(10s);
  ASSERT_TRUE(conflict) << all();
  EXPECT_EQ(conflict->id, 5u);
  EXPECT_EQ(conflict->code, ctl::ControlErrorCode::Conflict);
  EXPECT_EQ(conflict->message, "конфиг изменён после GetConfig");

  ctl::SetConfig edit{6, config->revision, {}, {}};
  edit.set["video.fps"] = 24u;
  ASSERT_TRUE(send(edit));
  const auto applied = replies_.until<ctl::ConfigApplied>(20s);
  ASSERT_TRUE(applied) << all();
  EXPECT_EQ(applied->id, 6u);
  EXPECT_NE(applied->revision, config->revision);
  const auto edited = replies_.until<ctl::ConfigChanged>(10s);
  ASSERT_TRUE(edited) << all();
  EXPECT_EQ(edited->revision, applied->revision);
  EXPECT_EQ(edited->keys, std::vector<std::string>{"video.fps"});

  constexpr const char* kNewPin = "135790";
  ASSERT_TRUE(send(ctl::SetPin{7, ctl::SecretText(kNewPin)}));
  const auto pin_set = replies_.until<ctl::PinSet>(30s);
  ASSERT_TRUE(pin_set) << all();
  EXPECT_EQ(pin_set->id, 7u);
  const auto pin_changed = replies_.until<ctl::ConfigChanged>(10s);
  ASSERT_TRUE(pin_changed) << all();
  EXPECT_EQ(pin_changed->keys, std::vector<std::string>{"auth.pin_hash"});
  EXPECT_TRUE(pin_changed->pin_set);
  ASSERT_TRUE(send(ctl::GetStatus{8}));
  const auto with_pin = replies_.until<ctl::Status>(10s);
  ASSERT_TRUE(with_pin) << all();
  EXPECT_EQ(with_pin->id, 8u);
  EXPECT_TRUE(with_pin->report.pin_set);

  // From here the events also go to the tray's event sink, as the control client hands them
  // over: the viewers counted, the notices queued in the language in force.
  TrayOfCorvane tray;
  const auto feed = [&](const auto& reply) {
    corvane::service_event_sink(tray.app, ctl::Reply(reply));
  };
  feed(*with_pin);
  EXPECT_TRUE(tray.service().up);
  EXPECT_EQ(tray.service().count, 0u);

  // A viewer with the new PIN comes and goes.
  {
    zv::testing::ProbeChild viewer(kE2eViewer, viewer_args({"--seconds", "5"}),
                                   {std::string("ZV_CLIENT_PIN=") + kNewPin});
    const auto connected = replies_.until<ctl::ClientConnected>(30s);
    ASSERT_TRUE(connected) << all();
    feed(*connected);
    EXPECT_EQ(tray.service(), (corvane::tray::SourceTracker{{connected->client.session}, 1, true}));
    const auto notices = tray.hub->take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              corvane::tray::client_notice_texts(
                  corvane::i18n::Lang::ru, corvane::tray::HostSource::service, connected->client));
    EXPECT_NE(notices[0].body.find("Подключение напрямую, 127.0.0.1"), std::string::npos)
        << notices[0].body;
    // The connection to the service lost: down and empty; the next status fills it again.
    corvane::emit_host_status(tray.app, ConnectionView{false});
    EXPECT_EQ(tray.service(), corvane::tray::SourceTracker{});
    ASSERT_TRUE(send(ctl::GetStatus{9}));
    const auto listed =
        replies_.until<ctl::Status>(10s, [](const ctl::Status& s) { return s.id == 9; });
    ASSERT_TRUE(listed) << all();
    feed(*listed);
    EXPECT_EQ(tray.service(), (corvane::tray::SourceTracker{{connected->client.session}, 1, true}));

    const auto run = viewer.finish(30s);
    EXPECT_EQ(run.exit, static_cast<int>(zv::testing::ProbeExit::Ok)) << run.output();
    const std::uint64_t session = connected->client.session;
    const auto left = replies_.until<ctl::ClientDisconnected>(
        20s, [&](const ctl::ClientDisconnected& d) { return d.session == session; });
    ASSERT_TRUE(left) << all();
    feed(*left);
    EXPECT_EQ(tray.service().count, 0u);
    EXPECT_TRUE(tray.hub->take_notices().empty());
  }
  // Wrong PINs from one address: the sixth attempt starts the lockout, which is reported (this
  // service reports attempts that start no lockout only during a pre-authentication, or from ten
  // across addresses); the tray makes it the lockout notice, whatever the count.
  for (int i = 0; i < 6; ++i) {
    zv::testing::ProbeChild viewer(kE2eViewer, viewer_args({"--seconds", "1"}),
                                   {"ZV_CLIENT_PIN=111111"});
    const auto run = viewer.finish(30s);
    EXPECT_NE(run.exit, static_cast<int>(zv::testing::ProbeExit::Ok)) << run.output();
  }
  const auto alert = replies_.until<ctl::PinAttemptsFailed>(20s);
  ASSERT_TRUE(alert) << all();
  EXPECT_TRUE(alert->locked);
  EXPECT_EQ(alert->failed, 5u);
  feed(*alert);
  const auto notices = tray.hub->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Corvane: подбор PIN");
  EXPECT_EQ(notices[0].body,
            "Кто-то пытается подобрать PIN этого компьютера.\nВключена блокировка на 5 минут.");
  EXPECT_EQ(tray.service().count, 0u);
}

}  // namespace
}  // namespace e2e_control_client

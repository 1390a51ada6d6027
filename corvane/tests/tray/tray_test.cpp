/*
 * Follows a host's event from its arrival to the notice on the screen. An event changes the
 * tracker of its own source and may yield a notice; the notice waits in the hub's queue until a
 * refresh hands it to the target, cut to the balloon's limits. The tests take these steps one at a
 * time, then together through the sinks and emitters, with a shell that collects posted work until
 * `run_posted`. The hub is optional for the sinks, and events and statuses may come in either
 * order.
 */
#include "corvane/tray/tray_hub.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../core/recording_shell.hpp"
#include "../core/thread_warnings.hpp"
#include "corvane/core/page_events.hpp"

namespace corvane::tray {
namespace {

namespace ctl = zv::control;
using i18n::Lang;

// The defaults are a fingerprint and an address that the notice accepts, so a case has to spell
// out only what it wants refused or changed.
ctl::Client viewer(std::uint64_t session, std::string fp = "AB12-CD34",
                   ctl::ClientPath path = ctl::ClientPath::Direct,
                   std::optional<std::string> ip = "192.0.2.7") {
  ctl::Client c;
  c.session = session;
  c.client_fingerprint = std::move(fp);
  c.path = path;
  c.peer_ip = std::move(ip);
  return c;
}

ctl::Status status_of(std::vector<std::uint64_t> sessions) {
  ctl::Status s;
  for (auto id : sessions) s.report.clients.push_back(viewer(id));
  return s;
}

TEST(TrayTrackerTest, EventsStepByStep) {
  TrayTrackers t;
  // All steps share `t`, so each expectation builds on the events before it. The result is the
  // notice, or nothing when the event calls for none.
  const auto step = [&](HostSource source, ctl::Reply event) {
    return track_host_event(t, Lang::en, source, event);
  };
  // A status listing one session twice counts one; the other source is untouched.
  EXPECT_FALSE(step(HostSource::service, status_of({7, 9, 7})));
  // Sessions 7, 9, 7 become the set {7, 9} with a count of 2, and a status also marks its source
  // as up.
  EXPECT_EQ(t.of(HostSource::service), (SourceTracker{{7, 9}, 2, true}));
  EXPECT_EQ(t.of(HostSource::app), SourceTracker{});
  // A viewer already known from the status: no notice, no count change.
  EXPECT_FALSE(step(HostSource::service, ctl::ClientConnected{viewer(9)}));
  EXPECT_EQ(t.of(HostSource::service).count, 2u);
  // A new one: added, with a notice.
  const auto notice = step(HostSource::service, ctl::ClientConnected{viewer(11)});
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Corvane: someone connected to this computer");
  EXPECT_EQ(t.of(HostSource::service), (SourceTracker{{7, 9, 11}, 3, true}));
  // Leaving: removed; one never known changes nothing.
  EXPECT_FALSE(
      step(HostSource::service, ctl::ClientDisconnected{9, ctl::DisconnectReason::Client}));
  EXPECT_FALSE(step(HostSource::service, ctl::ClientDisconnected{99, ctl::DisconnectReason::Host}));
  // Leaving takes 9 out of {7, 9, 11}; the unknown 99 must not lower the count a second time.
  EXPECT_EQ(t.of(HostSource::service), (SourceTracker{{7, 11}, 2, true}));
  // Failed PINs: a notice, the tracker as it was.
  const SourceTracker before = t.of(HostSource::service);
  EXPECT_TRUE(step(HostSource::service, ctl::PinAttemptsFailed{3, false}));
  EXPECT_EQ(t.of(HostSource::service), before);
  // Other events: nothing.
  EXPECT_FALSE(step(HostSource::service, ctl::Lagged{4}));
  EXPECT_FALSE(step(HostSource::service, ctl::Subscribed{2}));
  EXPECT_EQ(t.of(HostSource::service), before);
  // The app-mode host's viewer raises its own tracker.
  EXPECT_TRUE(step(HostSource::app, ctl::ClientConnected{viewer(7)}));
  EXPECT_EQ(t.of(HostSource::app), (SourceTracker{{7}, 1, true}));
  EXPECT_EQ(t.of(HostSource::service).count, 2u);
}

TEST(TrayNoticeTest, ConnectionNoticeLines) {
  struct Case {
    Lang lang;
    HostSource source;
    ctl::Client client;
    std::string body;
  };
  // The body has three lines: the fingerprint, the path with the address, and the access mode that
  // belongs to the source. A fingerprint is refused when it is empty, longer than 64 characters,
  // or has lower-case letters or a space. An address with a port, brackets, a zone or a leading
  // zero is left out, as is a host name, and the path's words stay. A valid IPv6 address is
  // written in its short lower-case form.
  const Case cases[] = {
      {Lang::en, HostSource::service, viewer(1),
       "Client AB12-CD34\nConnected directly, 192.0.2.7\nUnattended access"},
      {Lang::en, HostSource::app, viewer(1, "AB12", ctl::ClientPath::Relay, "2001:DB8:0:0::0:1"),
       "Client AB12\nConnected via relay, 2001:db8::1\nWhile the app is open"},
      {Lang::ru, HostSource::service,
       viewer(1, std::string(64, 'A'), ctl::ClientPath::Relay, "::1"),
       "Клиент " + std::string(64, 'A') + "\nПодключение через relay, ::1\nДоступ без присмотра"},
      {Lang::de, HostSource::app,
       viewer(1, std::string(65, 'A'), ctl::ClientPath::Direct, "127.0.0.1:5000"),
       "Fingerabdruck des Clients nicht erkannt\nDirekt verbunden\nSolange die App geöffnet ist"},
      {Lang::en, HostSource::service, viewer(1, "ab12-CD34", ctl::ClientPath::Direct, "office-pc"),
       "Client fingerprint not recognized\nConnected directly\nUnattended access"},
      {Lang::en, HostSource::service, viewer(1, "", ctl::ClientPath::Direct, std::nullopt),
       "Client fingerprint not recognized\nConnected directly\nUnattended access"},
      {Lang::en, HostSource::service, viewer(1, "AB 12", ctl::ClientPath::Direct, "[::1]"),
       "Client fingerprint not recognized\nConnected directly\nUnattended access"},
      {Lang::en, HostSource::service, viewer(1, "A", ctl::ClientPath::Direct, "fe80::1%eth0"),
       "Client A\nConnected directly\nUnattended access"},
      {Lang::en, HostSource::service, viewer(1, "A", ctl::ClientPath::Direct, "01.2.3.4"),
       "Client A\nConnected directly\nUnattended access"},
  };
  for (const auto& c : cases) {
    const TrayNotice n = client_notice_texts(c.lang, c.source, c.client);
    EXPECT_EQ(n.body, c.body) << n.body;
  }
  EXPECT_EQ(client_notice_texts(Lang::ru, HostSource::app, viewer(1)).title,
            "Corvane: к этому компьютеру подключились");
  EXPECT_EQ(client_notice_texts(Lang::de, HostSource::app, viewer(1)).title,
            "Corvane: jemand hat sich mit diesem Computer verbunden");
}

TEST(TrayNoticeTest, PinNotices) {
  struct Case {
    Lang lang;
    std::uint32_t failed;
    bool locked;
    std::string_view title;
    std::string_view body;
  };
  // Russian has three plural forms, so 1, 3 and 5 each get their own case, while English needs 1
  // and 3. When locked, the text has no count, so even 0 is fine.
  const Case cases[] = {
      {Lang::ru, 3, false, "Corvane: подбор PIN",
       "Кто-то пытается подобрать PIN этого компьютера: 3 неудачные попытки."},
      {Lang::ru, 1, false, "Corvane: подбор PIN",
       "Кто-то пытается подобрать PIN этого компьютера: 1 неудачная попытка."},
      {Lang::ru, 5, false, "Corvane: подбор PIN",
       "Кто-то пытается подобрать PIN этого компьютера: 5 неудачных попыток."},
      {Lang::en, 1, false, "Corvane: PIN guessing",
       "Someone is trying to guess the PIN of this computer: 1 failed attempt."},
      {Lang::en, 3, false, "Corvane: PIN guessing",
       "Someone is trying to guess the PIN of this computer: 3 failed attempts."},
      {Lang::de, 3, false, "Corvane: PIN wird erraten",
       "Jemand versucht, die PIN dieses Computers zu erraten: 3 Fehlversuche."},
      // Locked: the lockout text, whatever the count.
      {Lang::en, 1, true, "Corvane: PIN guessing",
       "Someone is trying to guess the PIN of this computer.\nA lockout for 5 minutes is on."},
      {Lang::ru, 0, true, "Corvane: подбор PIN",
       "Кто-то пытается подобрать PIN этого компьютера.\nВключена блокировка на 5 минут."},
  };
  for (const auto& c : cases) {
    const TrayNotice n = pin_notice_texts(c.lang, c.failed, c.locked);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
  }
}

// Shows what it is given, or refuses with a text.
class RecordingTarget : public NoticeTarget {
 public:
  // `done` is called before `show` returns, so a test can check the outcome straight after. A
  // refused notice is recorded too, so `shown` counts attempts and not successes.
  void show(const TrayNotice& notice, Done done) override {
    shown.push_back(notice);
    if (refuse)
      done(std::unexpected("org.freedesktop.DBus.Error.ServiceUnknown"));
    else
      done({});
  }
  std::vector<TrayNotice> shown;
  bool refuse = false;
};

using Warnings = testlog::ThreadWarnings;

TEST(TrayBalloonTest, CutToTheFieldsInWholeCharacters) {
  RecordingTarget target;
  // 62 letters and an emoji (two units): the emoji does not fit in 63 and is left out.
  const std::string title = std::string(62, 'T') + "😀" + std::string(6, 'x');
  std::string body;
  // Each of these letters is one UTF-16 unit but two bytes in UTF-8. The limit of 255 therefore
  // keeps 255 letters, or 510 bytes; a cut by bytes would split a letter.
  for (int i = 0; i < 300; ++i) body += "ж";
  show_tray_balloon(target, {title, body}, [](auto) {});
  ASSERT_EQ(target.shown.size(), 1u);
  // 62 + 2 units would make 64. The cut falls before the emoji, and the letters after it do not
  // move up into the free unit.
  EXPECT_EQ(target.shown[0].title, std::string(62, 'T'));
  std::string body_255;
  for (int i = 0; i < 255; ++i) body_255 += "ж";
  EXPECT_EQ(target.shown[0].body, body_255);
  // A title of 70 plain letters: 63 of them.
  show_tray_balloon(target, {std::string(70, 'a'), "b"}, [](auto) {});
  // The second balloon is at index 1, as the target keeps what it was shown before.
  EXPECT_EQ(target.shown[1].title, std::string(63, 'a'));
}

TEST(TrayBalloonTest, TheQueueIsShownInOrderOrDropped) {
  TrayHub hub;
  hub.queue_notice({"t1", "b1"});
  hub.queue_notice({"t2", "b2"});
  // Taking the notices empties the queue even with nowhere to show them, so a target set later
  // does not receive old ones. The list of exactly two notices further down depends on this.
  show_queued_notices(hub);  // no target yet: dropped
  EXPECT_TRUE(hub.take_notices().empty());

  auto target = std::make_shared<RecordingTarget>();
  hub.set_notice_target(target);
  hub.queue_notice({"t1", "b1"});
  hub.queue_notice({"t2", "b2"});
  show_queued_notices(hub);
  EXPECT_EQ(target->shown, (std::vector<TrayNotice>{{"t1", "b1"}, {"t2", "b2"}}));
  EXPECT_TRUE(hub.take_notices().empty());

  // No notification daemon: one warning per notice, nothing else.
  target->refuse = true;
  Warnings warnings;
  hub.queue_notice({"t3", "b3"});
  hub.queue_notice({"t4", "b4"});
  show_queued_notices(hub);
  // A refusal must not stop the loop: the second notice is still tried and gets its own warning.
  ASSERT_EQ(warnings.lines.size(), 2u);
  for (const auto& line : warnings.lines) {
    EXPECT_NE(line.find("уведомление о подключении не показано: значок трея не найден"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("ServiceUnknown"), std::string::npos) << line;
  }
  // Two notices shown earlier and two refused ones; nothing is tried again.
  EXPECT_EQ(target->shown.size(), 4u);
}

using corvane::fakes::RecordingShell;

// This type exists only in this test, so the emitters can take it only as a template argument. The
// text its `view_json` gives is the payload expected of the event.
struct ServiceView {
  bool connected = false;
  std::string level;
};
std::string view_json(const ServiceView& v) {
  return std::string("{\"connected\":") + (v.connected ? "true" : "false") + ",\"level\":\"" +
         v.level + "\"}";
}
// The order matters: `view_json` sends the enumerator's number, and the tests expect 2 for running
// and 3 for restarting.
enum class AppHostState { off, starting, running, restarting, error };
struct AppHostView {
  AppHostState state = AppHostState::off;
};
std::string view_json(const AppHostView& v) {
  return "{\"state\":" + std::to_string(static_cast<int>(v.state)) + "}";
}

class SinksTest : public testing::Test {
 protected:
  void SetUp() override {
    app.shell = &shell;
    app.language_in_force = [] { return Lang::de; };
  }
  void TearDown() override { app.shell = nullptr; }
  // Called by a test and not by SetUp, so that one test can run the sinks with no hub managed.
  std::shared_ptr<TrayHub> with_hub() {
    auto hub = std::make_shared<TrayHub>();
    app.states.manage(hub);
    return hub;
  }

  Application app;
  RecordingShell shell;
};

TEST_F(SinksTest, StatusSinksRaiseOrEmptyTheirTrackerAndEmitToEveryWindow) {
  auto hub = with_hub();
  auto target = std::make_shared<RecordingTarget>();
  hub->set_notice_target(target);
  // Both hosts report before anything is refreshed. The trackers change at once, while the tray's
  // refresh is only posted to the shell.
  service_event_sink(app, status_of({3, 4}));
  app_host_event_sink(app, ctl::ClientConnected{viewer(8)});
  EXPECT_EQ(hub->trackers().of(HostSource::service).count, 2u);
  EXPECT_EQ(hub->trackers().of(HostSource::app).count, 1u);
  // The connection notice is queued in the language in force and shown by the refresh.
  EXPECT_EQ(shell.posted.size(), 2u);
  // Running the posted work also empties the list, so the four entries counted at the end come
  // from the four statuses alone.
  shell.run_posted();
  ASSERT_EQ(target->shown.size(), 1u);
  EXPECT_EQ(target->shown[0].title, "Corvane: jemand hat sich mit diesem Computer verbunden");

  // A status that is not connected empties the service's tracker, viewers included, and must leave
  // the app's viewer in place.
  emit_host_status(app, ServiceView{false, "t0"});
  EXPECT_EQ(hub->trackers().of(HostSource::service), SourceTracker{});
  EXPECT_EQ(hub->trackers().of(HostSource::app).count, 1u);
  // Running keeps the viewer already tracked and sets the flag. Restarting, below, empties the
  // tracker, as its viewers cannot outlast the host.
  emit_app_host_status(app, AppHostView{AppHostState::running});
  EXPECT_EQ(hub->trackers().of(HostSource::app).count, 1u);
  EXPECT_TRUE(hub->trackers().of(HostSource::app).up);
  emit_app_host_status(app, AppHostView{AppHostState::restarting});
  EXPECT_EQ(hub->trackers().of(HostSource::app), SourceTracker{});
  // Being connected sets the flag but brings no viewers with it; those come from the host's own
  // events.
  emit_host_status(app, ServiceView{true, "t2"});
  EXPECT_TRUE(hub->trackers().of(HostSource::service).up);

  ASSERT_EQ(shell.emitted.size(), 4u);
  EXPECT_EQ(shell.emitted[0].event, "host-status");
  EXPECT_EQ(shell.emitted[0].json, R"({"connected":false,"level":"t0"})");
  EXPECT_EQ(shell.emitted[1].event, "app-host-status");
  EXPECT_EQ(shell.emitted[1].json, R"({"state":2})");
  EXPECT_EQ(shell.emitted[2].json, R"({"state":3})");
  EXPECT_EQ(shell.emitted[3].json, R"({"connected":true,"level":"t2"})");
  for (const auto& e : shell.emitted) EXPECT_FALSE(e.label);  // to every window
  EXPECT_EQ(shell.posted.size(), 4u);                         // each status refreshes the tray
}

// The pages still get both statuses. The two host events only serve the tray, so without a hub
// they do nothing and no refresh is posted.
TEST_F(SinksTest, WithoutTheTrayHubOnlyTheEvents) {
  emit_host_status(app, ServiceView{true, "t1"});
  emit_app_host_status(app, AppHostView{AppHostState::starting});
  service_event_sink(app, ctl::ClientConnected{viewer(1)});
  app_host_event_sink(app, ctl::PinAttemptsFailed{3, false});
  ASSERT_EQ(shell.emitted.size(), 2u);
  EXPECT_EQ(shell.emitted[0].event, "host-status");
  EXPECT_EQ(shell.emitted[1].event, "app-host-status");
  EXPECT_TRUE(shell.posted.empty());
}

TEST_F(SinksTest, AnEventBeforeItsStatus) {
  auto hub = with_hub();
  // The viewer's connection comes before the status that lists it: one notice, one viewer.
  service_event_sink(app, ctl::ClientConnected{viewer(5)});
  service_event_sink(app, status_of({5}));
  EXPECT_EQ(hub->trackers().of(HostSource::service), (SourceTracker{{5}, 1, true}));
  // The posted refresh has not been run, so the notice is still in the queue to be counted.
  EXPECT_EQ(hub->take_notices().size(), 1u);
}

}  // namespace
}  // namespace corvane::tray

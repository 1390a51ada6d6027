// The service actions on test doubles of the platform and the dialogs: plans by state, the
// waits' limits counted in sleeps, the program check before any dialog, the PIN dialog.
#include "corvane/host_admin/service_actions.hpp"

#include "corvane/host_admin/admin_engine.hpp"
#include "corvane/host_admin/settings_action.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane/update/codec.hpp"
#include "dialog_words.hpp"
#include "zv/rendezvous/defaults.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_admin::service_action_tests {
namespace {

using K = AdminStep::Kind;
using R = ServiceRunState;
using T = ServiceStartType;

// A platform whose service goes through the states it is given (the last one stays), and that
// records every operation.
class FakePlatform final : public AdminPlatform {
 public:
  // The script of service states, one entry per query. The test must put in at least one entry
  // before anything asks, because `front()` on an empty deque is undefined. An entry of
  // `std::nullopt` stands for a service that is not installed.
  std::deque<std::optional<ServiceInfo>> states;
  // Only the answer to `read_pin_state()`. `set_pin()` leaves it alone, so a test that wants a
  // missing PIN sets it to false and it stays false for the whole run.
  bool pin_configured = true;
  std::optional<std::string> objection;
  // The operations in the order they came, which the tests compare whole. State queries, the PIN
  // state, config reads and sleeps are left out, so a test can expect exactly the changes and the
  // program checks.
  std::vector<std::string> calls;
  std::string pin_set;
  int queries = 0;
  int sleeps = 0;

  // Time moves by queries here, not by sleeps: each call hands out the front entry and drops it
  // unless it is the last. With {StartPending, Running} the first call gives StartPending, and the
  // second and later ones give Running. An extra query in the engine therefore shifts which state
  // the following step sees.
  std::expected<std::optional<ServiceInfo>, std::string> service_state() override {
    ++queries;
    auto s = states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
  std::expected<void, std::string> start_service() override { return record("start"); }
  std::expected<void, std::string> stop_service() override { return record("stop"); }
  std::expected<void, std::string> set_start_type(ServiceStartType type) override {
    return record(type == T::Auto ? "auto" : "demand");
  }
  std::expected<void, std::string> install_host() override { return record("install"); }
  std::expected<bool, std::string> read_pin_state() override { return pin_configured; }
  std::expected<void, std::string> set_pin(std::string_view pin) override {
    pin_set = pin;
    return record("pin");
  }
  // The check is recorded even when it objects, so a test can tell a check that refused from one
  // that was not made. The text tells the two programs apart: the host program to be installed and
  // the program of the service.
  std::expected<std::optional<std::string>, std::string> check_service_binary(
      bool use_host_exe) override {
    calls.push_back(use_host_exe ? "check host_exe" : "check service");
    return objection;
  }
  // Current settings by key. A key that is not here is answered with `std::nullopt` rather than
  // left out of the result, which the confirmation list then shows as a dash.
  std::map<std::string, std::optional<std::string>> values;
  // What the service answers to a write. A list with a key in it leads to a restart of a running
  // service and an empty list does not. The error text "conflict" has its own meaning to the
  // engine, while another text such as "refused" is passed on as it is.
  std::expected<std::vector<std::string>, std::string> apply_result = std::vector<std::string>{};
  std::optional<std::string> config_text;
  std::expected<std::map<std::string, std::optional<std::string>>, std::string> read_service_config(
      const std::vector<std::string>& keys) override {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& k : keys) out[k] = values.contains(k) ? values[k] : std::nullopt;
    return out;
  }
  std::expected<std::vector<std::string>, std::string> apply_config(
      const std::map<std::string, nlohmann::json>&, const std::vector<std::string>&) override {
    calls.push_back("apply");
    return apply_result;
  }
  // No time passes: the limits of the waits are checked by counting calls, so a wait that runs to
  // its limit still ends at once.
  void sleep(std::uint64_t, std::uint32_t) override { ++sleeps; }
  std::expected<std::optional<std::string>, std::string> read_service_config_text() override {
    return config_text;
  }

 private:
  // Every recorded operation succeeds. A failure in these tests comes from the scripted states,
  // the objection, `apply_result` or the input, not from a start or a stop that reports an error.
  std::expected<void, std::string> record(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }
};

// Answers the dialogs from its fields and keeps what they were given, so that a test can check
// both the words shown and whether a dialog appeared at all.
class FakeDialogs final : public AdminDialogs {
 public:
  std::optional<std::string> answer;
  std::vector<std::string> titles;
  // The title is kept before the answer is looked at, so a cancelled dialog counts as shown too.
  // No `answer` means that the user cancelled, which differs from an empty text.
  std::optional<zv::control::WipedString> ask_pin(std::string_view title) override {
    titles.emplace_back(title);
    if (!answer) return std::nullopt;
    return zv::control::WipedString(answer->data(), answer->size());
  }
  bool confirm = true;
  std::string title, warnings;
  std::vector<SettingChange> changes;
  int confirmations = 0;
  // Counts and keeps the arguments for a declined dialog as well. The copies matter for the title
  // and the warnings, which come as views that need not outlive the call.
  bool confirm_settings(std::string_view t, const std::vector<SettingChange>& c,
                        std::string_view w) override {
    ++confirmations;
    title = t;
    changes = c;
    warnings = w;
    return confirm;
  }
  // The tests read the failure from the returned `AdminError`, so the text shown to the user is
  // dropped.
  void show_error(std::string_view) override {}
};

// The other fields keep their defaults. Plans are compared step by step with `EXPECT_EQ`, so a
// plan that fills in a field its step does not use would fail the comparison.
AdminStep s(K kind) {
  return {.kind = kind};
}
AdminStep check(bool host_exe) {
  return {.kind = K::CheckBinary, .use_host_exe = host_exe};
}
AdminStep start_type(T type) {
  return {.kind = K::SetStartType, .start_type = type};
}

// Pins the plan for each action and state without running it. A pending state is waited out first:
// a restart while starting is wait for running, stop, wait for stopped, start, wait for running. A
// restart while stopping only waits for the end of that stop and then starts. An unknown run state
// is treated like a running service.
TEST(ServiceStepsTest, PlansFollowTheActionAndTheState) {
  const auto stop = std::vector{s(K::StopService), s(K::WaitStopped)};
  const auto start = std::vector{s(K::StartService), s(K::WaitRunning)};
  // Joins the parts in the order given, and the comparison depends on that order: the stop must
  // come with its wait before the start.
  const auto join = [](std::initializer_list<std::vector<AdminStep>> parts) {
    std::vector<AdminStep> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    AdminAction action;
    std::optional<ServiceInfo> service;
    // Whether a PIN is already set. It matters for unattended-on: a service that is on and running
    // needs only the check when there is a PIN, but without one it gets the PIN and then a stop
    // and a start.
    bool pin;
    // `std::nullopt` and an empty list are different results. No list means that the action cannot
    // be done without a service, as for a restart. An empty list means that there is nothing left
    // to do, as for unattended-off when the service is already stopped and on demand.
    std::optional<std::vector<AdminStep>> steps;
  };
  const std::optional<ServiceInfo> none;
  const Case cases[] = {
      {"pin, no service", AdminAction::Pin, none, true, std::vector{s(K::SetServicePin)}},
      {"pin, running", AdminAction::Pin, ServiceInfo{T::Auto, R::Running}, true,
       std::vector{s(K::SetServicePin)}},
      {"restart, no service", AdminAction::Restart, none, true, std::nullopt},
      {"restart, running", AdminAction::Restart, ServiceInfo{T::Auto, R::Running}, true,
       join({stop, start})},
      {"restart, stopped", AdminAction::Restart, ServiceInfo{T::Demand, R::Stopped}, true, start},
      {"restart, starting", AdminAction::Restart, ServiceInfo{T::Auto, R::StartPending}, true,
       join({{s(K::WaitRunning)}, stop, start})},
      {"restart, stopping", AdminAction::Restart, ServiceInfo{T::Auto, R::StopPending}, true,
       join({{s(K::WaitStopped)}, start})},
      {"restart, other", AdminAction::Restart, ServiceInfo{T::Other, R::Other}, true,
       join({stop, start})},
      {"unattended-on, no service", AdminAction::UnattendedOn, none, true, std::nullopt},
      {"unattended-on, on demand and stopped", AdminAction::UnattendedOn,
       ServiceInfo{T::Demand, R::Stopped}, true,
       join({{check(false), start_type(T::Auto)}, start})},
      {"unattended-on, already on", AdminAction::UnattendedOn, ServiceInfo{T::Auto, R::Running},
       true, std::vector{check(false)}},
      {"unattended-on, running without a PIN", AdminAction::UnattendedOn,
       ServiceInfo{T::Auto, R::Running}, false,
       join({{check(false), s(K::SetServicePin)}, stop, start})},
      {"unattended-on, disabled and stopping", AdminAction::UnattendedOn,
       ServiceInfo{T::Disabled, R::StopPending}, true,
       join({{check(false), start_type(T::Auto), s(K::WaitStopped)}, start})},
      {"unattended-off, no service", AdminAction::UnattendedOff, none, true,
       std::vector<AdminStep>{}},
      {"unattended-off, on and running", AdminAction::UnattendedOff,
       ServiceInfo{T::Auto, R::Running}, true, join({stop, {start_type(T::Demand)}})},
      {"unattended-off, already off", AdminAction::UnattendedOff,
       ServiceInfo{T::Demand, R::Stopped}, true, std::vector<AdminStep>{}},
      {"install, no service", AdminAction::Install, none, true,
       std::vector{check(true), s(K::InstallService), start_type(T::Demand)}},
      {"install, installed", AdminAction::Install, ServiceInfo{T::Auto, R::Running}, true,
       std::vector<AdminStep>{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_service_steps(c.action, c.service, c.pin), c.steps) << c.name;
}

// Runs lists of steps directly, so each way a wait can end is seen apart from the planning. The
// `nullptr` argument is the missing PIN, which is allowed as long as no step of the list sets one.
TEST(ServiceStepsTest, WaitsCountTheirSleepsAndStopAtTheLimit) {
  const ServiceTimings timings;
  FakePlatform forever;
  forever.states = {ServiceInfo{T::Auto, R::StartPending}};
  EXPECT_EQ(run_service_steps(forever, {s(K::WaitRunning)}, nullptr, timings).error(),
            AdminError::timeout(true));
  // The state is read once before the first sleep and once after each sleep, so 120 sleeps go with
  // 1 + 120 = 121 queries. The last sleep is still followed by a look at the service.
  EXPECT_EQ(forever.sleeps, 120);
  EXPECT_EQ(forever.queries, 121);

  // The flag of the timeout tells which wait ran out: true for the start, false for the stop.
  FakePlatform stuck;
  stuck.states = {ServiceInfo{T::Auto, R::StopPending}};
  EXPECT_EQ(run_service_steps(stuck, {s(K::WaitStopped)}, nullptr, timings).error(),
            AdminError::timeout(false));

  // A service that falls from StartPending to Stopped will not come up by waiting, so the wait
  // ends there with its own error instead of using up its limit. The StopService step behind it is
  // there to show up in `calls` if the list went on.
  FakePlatform fell;
  fell.states = {ServiceInfo{T::Auto, R::StartPending}, ServiceInfo{T::Auto, R::Stopped}};
  EXPECT_EQ(
      run_service_steps(fell, {s(K::WaitRunning), s(K::StopService)}, nullptr, timings).error(),
      AdminError::start_failed());
  EXPECT_TRUE(fell.calls.empty()) << "no step after the failure";

  // A service that disappears during the wait for its stop is reported as not installed and is not
  // taken for a stopped one.
  FakePlatform gone;
  gone.states = {ServiceInfo{T::Auto, R::StopPending}, std::nullopt};
  EXPECT_EQ(run_service_steps(gone, {s(K::WaitStopped)}, nullptr, timings).error(),
            AdminError::not_installed());

  // Two queries with one sleep between them: the wait returns as soon as it sees Running and does
  // not sleep again.
  FakePlatform quick;
  quick.states = {ServiceInfo{T::Auto, R::StartPending}, ServiceInfo{T::Auto, R::Running}};
  EXPECT_TRUE(run_service_steps(quick, {s(K::WaitRunning)}, nullptr, timings));
  EXPECT_EQ(quick.sleeps, 1);

  // The StopService step stands first on purpose. If the PIN were looked at only when its own step
  // came up, "stop" would already be in `calls` and the service would be down for an action that
  // cannot finish.
  FakePlatform no_pin;
  no_pin.states = {std::nullopt};
  EXPECT_EQ(
      run_service_steps(no_pin, {s(K::StopService), s(K::SetServicePin)}, nullptr, timings).error(),
      AdminError::invalid_pin());
  EXPECT_TRUE(no_pin.calls.empty()) << "an invalid PIN stops the list before its first step";
}

TEST(ServiceActionTest, TheProgramIsCheckedBeforeAnyDialogAndThePinIsAsked) {
  const ServiceTimings timings;
  {
    // An answer is ready although it must not be asked for. With `titles` empty, the refusal is
    // known to come from the check and to come before the user typed a PIN.
    FakePlatform p;
    p.states = {ServiceInfo{T::Demand, R::Stopped}};
    p.pin_configured = false;
    p.objection = "unsafe";
    FakeDialogs d;
    d.answer = "123456";
    EXPECT_EQ(run_service_action(p, d, AdminAction::UnattendedOn, timings).error(),
              AdminError::unsafe_binary("unsafe"));
    EXPECT_TRUE(d.titles.empty());
  }
  {
    // The first state is used for the plan, and the other two are read by the wait after the
    // start. No PIN is set and the service is on demand and stopped, so the PIN, the start type
    // and the start are all due.
    FakePlatform p;
    p.states = {ServiceInfo{T::Demand, R::Stopped}, ServiceInfo{T::Auto, R::StartPending},
                ServiceInfo{T::Auto, R::Running}};
    p.pin_configured = false;
    FakeDialogs d;
    d.answer = "123456";
    EXPECT_EQ(run_service_action(p, d, AdminAction::UnattendedOn, timings), AdminOutcome::Done);
    EXPECT_EQ(d.titles, std::vector<std::string>{testing::dialog("admin.dialog.pin.unattended")});
    // "check service" stands here once: the check made before the dialog is not repeated when the
    // planned steps run. The PIN is written before the start, so the service comes up with it
    // already in place.
    EXPECT_EQ(p.calls, (std::vector<std::string>{"check service", "pin", "auto", "start"}));
    EXPECT_EQ(p.pin_set, "123456");
  }
  // Changing the PIN works without an installed service, so `std::nullopt` is the state in every
  // case. A PIN of five digits and one with a letter are refused after the dialog, and nothing is
  // written then.
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::expected<AdminOutcome, AdminError> want;
  };
  const Case cases[] = {
      {"cancelled", std::nullopt, AdminOutcome::Cancelled},
      {"five digits", "12345", std::unexpected(AdminError::invalid_pin())},
      {"a letter", "12345a", std::unexpected(AdminError::invalid_pin())},
      {"six digits", "654321", AdminOutcome::Done},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    p.states = {std::nullopt};
    FakeDialogs d;
    d.answer = c.answer;
    EXPECT_EQ(run_service_action(p, d, AdminAction::Pin, timings), c.want) << c.name;
    EXPECT_EQ(d.titles, std::vector<std::string>{testing::dialog("admin.dialog.pin.change")});
    // On success the one call is the PIN itself: this action makes no program check and no
    // restart. A cancelled or refused PIN leaves no call at all.
    EXPECT_EQ(p.calls.size(), c.want == AdminOutcome::Done ? 1u : 0u) << c.name;
  }
  FakePlatform missing;
  missing.states = {std::nullopt};
  FakeDialogs d;
  EXPECT_EQ(run_service_action(missing, d, AdminAction::Restart, timings).error(),
            AdminError::not_installed());
}

// Follows a change from its JSON text through the confirmation and the write to the restart. Two
// things decide about the restart: the keys of the plan decide on the warning and the program
// check beforehand, and the list the service returns from the write decides whether it really
// happens.
TEST(SettingsActionTest, ChangesAreConfirmedWrittenAndRestartedWhenNeeded) {
  using testing::dialog;
  const ServiceTimings timings;
  const std::string fps_only = R"({"version":1,"set":{"video.fps":30},"unset":[]})";
  const std::string fps_and_audio =
      R"({"version":1,"set":{"video.fps":30,"audio.bitrate_kbps":96},"unset":["clipboard.direction"]})";
  const ServiceInfo running{T::Auto, R::Running};
  {
    SCOPED_TRACE("only video.fps: no warning, no restart");
    FakePlatform p;
    // A single state is enough, because it is repeated for every read and no wait for another
    // state takes place.
    p.states = {running};
    p.values = {{"video.fps", "60"}};
    FakeDialogs d;
    EXPECT_EQ(run_settings_action(p, d, fps_only, timings), AdminOutcome::Done);
    EXPECT_EQ(d.title, dialog("admin.dialog.settings.title"));
    EXPECT_EQ(d.changes, (std::vector<SettingChange>{{"video.fps", "60", "30"}}));
    EXPECT_EQ(d.warnings, "");
    EXPECT_EQ(p.calls, std::vector<std::string>{"apply"});
  }
  {
    SCOPED_TRACE("another key on a running service: the restart");
    FakePlatform p;
    // The running entries serve the reads before the stop. Stopped then ends the wait after the
    // stop, and the last Running ends the wait after the start. If the engine reads the state more
    // or less often before the stop, this list has to follow.
    p.states = {running, running, running, ServiceInfo{T::Auto, R::Stopped},
                ServiceInfo{T::Auto, R::Running}};
    p.values = {{"video.fps", "60"}, {"clipboard.direction", "both"}};
    p.apply_result = std::vector<std::string>{"audio.bitrate_kbps"};
    FakeDialogs d;
    EXPECT_EQ(run_settings_action(p, d, fps_and_audio, timings), AdminOutcome::Restarted);
    // Set keys come first in key order, not in the order of the text: `fps_and_audio` names
    // video.fps first, yet audio.bitrate_kbps leads here. Unset keys follow, with the words for a
    // reset as their new value. The bitrate has no entry in `values`, so its old value is the
    // dash.
    EXPECT_EQ(d.changes, (std::vector<SettingChange>{
                             {"audio.bitrate_kbps", "\u2014", "96"},
                             {"video.fps", "60", "30"},
                             {"clipboard.direction", "both", dialog("admin.change.reset")}}));
    EXPECT_EQ(d.warnings, dialog("admin.warning.restart"));
    // The program check comes before the write, so an objection can be raised while the settings
    // are still as they were.
    EXPECT_EQ(p.calls, (std::vector<std::string>{"check service", "apply", "stop", "start"}));
  }
  {
    SCOPED_TRACE("the service keeps nothing to restart for");
    FakePlatform p;
    // The same plan as before, but `apply_result` is left empty. A running service is then not
    // restarted, and the outcome is Done although the plan alone called for the warning.
    p.states = {running};
    FakeDialogs d;
    EXPECT_EQ(run_settings_action(p, d, fps_and_audio, timings), AdminOutcome::Done);
  }
  {
    SCOPED_TRACE("a restart that does not come");
    FakePlatform p;
    // StopPending stays as the last state, so the wait for the stop runs to its limit. The
    // settings are already written by then, and the error wraps the timeout to keep "written but
    // not restarted" apart from a change that failed.
    p.states = {running, running, ServiceInfo{T::Auto, R::StopPending}};
    p.apply_result = std::vector<std::string>{"audio.bitrate_kbps"};
    FakeDialogs d;
    const auto r = run_settings_action(p, d, fps_and_audio, timings);
    EXPECT_EQ(r.error(), AdminError::restart_after_apply(AdminError::timeout(false)));
    EXPECT_EQ(r.error().exit_code(), 19);
  }
  struct Case {
    const char* name;
    std::deque<std::optional<ServiceInfo>> states;
    bool confirm;
    std::expected<std::vector<std::string>, std::string> apply;
    std::expected<AdminOutcome, AdminError> want;
    // Whether the write was tried, not whether it succeeded. It is true for both refusals by the
    // service and false where the engine gave up before the write.
    bool applied;
  };
  // In "stopped since the read" the state is read again before the write, and the change from
  // running to stopped makes it a conflict. Being stopped is not the fault in itself:
  // `AdminActionTest` applies the same setting to a service that is stopped all along and gets
  // Done.
  const Case cases[] = {
      {"declined", {running}, false, std::vector<std::string>{}, AdminOutcome::Cancelled, false},
      {"stopped since the read",
       {running, ServiceInfo{T::Auto, R::Stopped}},
       true,
       std::vector<std::string>{},
       std::unexpected(AdminError::conflict()),
       false},
      {"the service says conflict",
       {running},
       true,
       std::unexpected("conflict"),
       std::unexpected(AdminError::conflict()),
       true},
      {"the service refuses",
       {running},
       true,
       std::unexpected("refused"),
       std::unexpected(AdminError::scm("refused")),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.states = c.states;
    p.apply_result = c.apply;
    FakeDialogs d;
    d.confirm = c.confirm;
    EXPECT_EQ(run_settings_action(p, d, fps_only, timings), c.want);
    EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "apply"), c.applied ? 1 : 0);
  }
  // The text has no "unset", but that is allowed, as `AdminActionTest` shows. What gets it refused
  // is the auth.pin entry, and that happens before the user is asked to confirm.
  FakePlatform p;
  p.states = {running};
  FakeDialogs d;
  const auto rejected =
      run_settings_action(p, d, R"({"version":1,"set":{"auth.pin":"1"}})", timings);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), AdminError::Kind::Plan);
  EXPECT_EQ(rejected.error().exit_code(), 15);
  EXPECT_EQ(d.confirmations, 0);
}

// g++ 12 at -O3 takes the maps of this table's plans for maybe uninitialized while it builds
// them in place; they are plain braced maps.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The warning needs three things together: the file allows a host without a PIN and holds no PIN
// hash, the rendezvous or the port mapping is open under the file, and both are closed once the
// plan is laid over it. A missing file or one that does not parse gives no warning.
TEST(SettingsActionTest, TheNoPinWarningNeedsAnOpenHostClosedByThePlan) {
  const std::string open = "[auth]\nallow_no_pin = true\n";
  // The first braces hold the keys to set with their values, the second the keys to unset. An
  // unset key goes back to its default, which need not be off.
  const CheckedPlan close_both{{{"rendezvous.enabled", false}, {"nat.port_mapping", false}}, {}};
  const CheckedPlan close_rendezvous{{{"rendezvous.enabled", false}}, {}};
  struct Case {
    const char* name;
    std::optional<std::string> text;
    CheckedPlan plan;
    bool warns;
  };
  // The port mapping is on unless it is set to false, so closing only the rendezvous leaves the
  // host open. The rendezvous without a valid "enabled" is on when there is a server. With
  // a.test:7301 in the file, unsetting "enabled" or setting it to the text "no" therefore keeps it
  // on. Setting the server to an empty text turns it off, even where a built-in server exists. Two
  // results depend on `kHasBuiltinServer`, so the table must hold in builds with and without one.
  const Case cases[] = {
      {"no file", std::nullopt, close_both, false},
      {"a file that does not parse", "[auth", close_both, false},
      {"allow_no_pin off", "[auth]\nallow_no_pin = false\n", close_both, false},
      {"a PIN hash", open + "pin_hash = \"h\"\n", close_both, false},
      {"both closed by the plan", open, close_both, true},
      {"the port mapping stays on by default", open, close_rendezvous, false},
      {"closed already", open + "[rendezvous]\nenabled = false\n[nat]\nport_mapping = false\n",
       close_both, false},
      {"an empty server leaves rendezvous off by default",
       open + "[rendezvous]\nserver = \"a.test:7301\"\n[nat]\nport_mapping = false\n",
       CheckedPlan{{{"rendezvous.server", ""}}, {}}, true},
      // Without a built-in server nothing is open to close.
      {"no server of the file's", open + "[nat]\nport_mapping = false\n",
       CheckedPlan{{{"rendezvous.server", ""}}, {}}, zv::rendezvous::kHasBuiltinServer},
      {"an unset enabled is the default, on with a server",
       open + "[rendezvous]\nenabled = true\nserver = \"a.test:7301\"\n",
       CheckedPlan{{{"nat.port_mapping", false}}, {"rendezvous.enabled"}}, false},
      {"a set value that is not a boolean is the default",
       open + "[rendezvous]\nserver = \"a.test:7301\"\n",
       CheckedPlan{{{"rendezvous.enabled", "no"}, {"nat.port_mapping", false}}, {}}, false},
      {"an unset enabled without any server is off", open + "[rendezvous]\nenabled = true\n",
       CheckedPlan{{{"nat.port_mapping", false}}, {"rendezvous.enabled"}},
       !zv::rendezvous::kHasBuiltinServer},
  };
  for (const auto& c : cases) {
    // The optional is converted by hand because the function takes a view. The text stays alive in
    // `cases` during the call.
    const auto warning =
        no_pin_warning(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt, c.plan);
    EXPECT_EQ(warning.has_value(), c.warns) << c.name;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace corvane::host_admin::service_action_tests

namespace corvane::host_admin::service_action_tests {
namespace {

// Codec files that are never there: only a misuse is asked of it.
class NoCodecFiles final : public CodecPlatform {
 public:
  std::expected<std::string, std::string> read_staged_codec() override { return fail(); }
  std::expected<std::filesystem::path, std::string> host_install_dir() override { return fail(); }
  std::expected<std::optional<std::string>, std::string> check_host_binary_in(
      const std::filesystem::path&) override {
    return fail();
  }
  std::expected<std::string, std::string> read_codec_file(const std::filesystem::path&) override {
    return fail();
  }

 private:
  // The bare `std::unexpected` converts to each of the `std::expected` return types above, so one
  // helper serves all four.
  static std::unexpected<std::string> fail() { return std::unexpected(std::string("not asked")); }
};

// The codec actions are refused by `run_admin_action`, a service action is refused by
// `run_codec_action`, and settings without a text are an empty plan. All of this is decided from
// the arguments alone.
TEST(AdminActionTest, EachActionGoesToItsEngineAndMisuseTouchesNothing) {
  const ServiceTimings timings;
  FakePlatform p;
  p.states = {ServiceInfo{T::Demand, R::Stopped}};
  FakeDialogs d;
  for (const auto action : {AdminAction::InstallOpenH264, AdminAction::RemoveOpenH264})
    EXPECT_EQ(run_admin_action(p, d, action, std::nullopt, timings).error(),
              AdminError::codec("handled by run_codec_action"));
  EXPECT_EQ(run_admin_action(p, d, AdminAction::ApplySettings, std::nullopt, timings).error(),
            AdminError::plan(PlanError{.kind = PlanError::Kind::Empty}));
  NoCodecFiles files;
  EXPECT_EQ(run_codec_action(p, files, AdminAction::Restart, {}, timings).error(),
            AdminError::codec("not a codec action"));
  // This has to stand before the two real actions below, which do read the state and would raise
  // the count.
  EXPECT_EQ(p.queries, 0) << "nothing is asked of the service";
  EXPECT_TRUE(p.calls.empty());

  // The service actions and the settings reach their engines.
  EXPECT_EQ(run_admin_action(p, d, AdminAction::UnattendedOff, std::nullopt, timings),
            AdminOutcome::Done);
  EXPECT_EQ(run_admin_action(p, d, AdminAction::ApplySettings,
                             R"({"version":1,"set":{"video.fps":30}})", timings),
            AdminOutcome::Done);
  EXPECT_EQ(d.confirmations, 1);
  // Unattended-off finds the service stopped and on demand, so its plan is empty and it adds
  // nothing. The one call comes from the settings, and video.fps needs no program check.
  EXPECT_EQ(p.calls, std::vector<std::string>{"apply"});
}

// The codec files in a real folder: the staged library is what the test puts in `staged`, the
// host's folder is `folder`, and the program check objects once the library lies there when
// `object_to_codec` is set (as the host's check does for a library others could replace).
class FolderCodecFiles final : public CodecPlatform {
 public:
  std::filesystem::path folder;
  std::optional<std::string> staged;
  bool object_to_codec = false;
  std::string codec_name;
  int folder_checks = 0;

  std::expected<std::string, std::string> read_staged_codec() override {
    if (!staged) return std::unexpected(std::string("the staged file could not be read"));
    return *staged;
  }
  std::expected<std::filesystem::path, std::string> host_install_dir() override { return folder; }
  std::expected<std::optional<std::string>, std::string> check_host_binary_in(
      const std::filesystem::path& f) override {
    ++folder_checks;
    std::error_code ec;
    // The answer depends on the file being there, so a check before the library is copied passes
    // and one after it objects. The overload with an error code keeps a failing lookup from
    // throwing into the engine.
    if (object_to_codec && std::filesystem::exists(f / codec_name, ec))
      return std::optional<std::string>("the codec may be replaced by others");
    return std::optional<std::string>();
  }
  std::expected<std::string, std::string> read_codec_file(
      const std::filesystem::path& path) override {
    auto bytes = update::read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  }
};

// Renders in the language of the process, as the engine is expected to, so the comparison holds
// whatever language the tests run in.
std::string codec_text(const update::CodecError& e) {
  return i18n::render_message(update::codec_error_message(e), i18n::process_language());
}

// Runs each codec action against a real folder and checks four things: the result, the calls to
// the service, the library on disk and the absence of leftovers. Only a running service is
// checked, stopped and started; a stopped or missing one is left alone, with no calls at all.
TEST(CodecActionTest, TheChangeAndTheRestartAroundItEndAsTheyCame) {
  const std::string library = "a small library the release table accepts";
  const std::string digest = zv::codec_sys::sha256_hex(
      {reinterpret_cast<const std::uint8_t*>(library.data()), library.size()});
  static const std::string kept_digest = digest;
  const zv::codec_sys::CodecDescriptor releases[] = {
      {.version = "2.6.0",
       .file_name = "libcodec-test.so",
       .sha256 = kept_digest,
       .url = "https://publisher.example/libcodec-test.so.bz2",
       .size = library.size()}};
  // As long as `library`, 41 bytes, so the size in the release table fits and it is the digest
  // that fails.
  const std::string other = "a library with one byte changed!!!!!!!!!!";
  const std::string other_digest = zv::codec_sys::sha256_hex(
      {reinterpret_cast<const std::uint8_t*>(other.data()), other.size()});

  const ServiceInfo running{T::Auto, R::Running};
  const ServiceInfo stopped{T::Auto, R::Stopped};
  // The first state tells the engine that the service runs, the second ends the wait for the stop
  // and the third answers the wait for the start. In `fails_to_start` that third answer is
  // Stopped, which ends the wait as a failed start.
  const auto restarts = std::deque<std::optional<ServiceInfo>>{running, stopped, running};
  const auto fails_to_start = std::deque<std::optional<ServiceInfo>>{running, stopped, stopped};
  const std::vector<std::string> around = {"check service", "stop", "start"};

  struct Case {
    const char* name;
    AdminAction action;
    std::deque<std::optional<ServiceInfo>> states;
    std::optional<std::string> staged;
    bool library_there;  // before the action
    bool blocked;        // a folder with something in it under the library's name
    bool object_to_codec;
    std::optional<std::string> service_objection;
    // A predicate rather than a value, because some cases fix the whole error and others only its
    // kind.
    std::function<bool(const std::expected<AdminOutcome, AdminError>&)> ends;
    std::vector<std::string> calls;
    bool library_after;
  };
  const auto is = [](AdminOutcome o) {
    return [o](const std::expected<AdminOutcome, AdminError>& r) { return r && *r == o; };
  };
  const auto fails = [](AdminError e) {
    return [e](const std::expected<AdminOutcome, AdminError>& r) { return !r && r.error() == e; };
  };
  const auto fails_as = [](AdminError::Kind k) {
    return [k](const std::expected<AdminOutcome, AdminError>& r) {
      return !r && r.error().kind() == k;
    };
  };
  // The staged library is read and its digest checked before the stop, so a bad one costs a
  // running service nothing: "check service" is the only call. After the stop the service is
  // started again even when the removal failed, and the two failures then share one error kind. A
  // failed start does not undo an installed library, but an objection after the copy takes it away
  // again.
  const Case cases[] = {
      {"install, no service",
       AdminAction::InstallOpenH264,
       {std::nullopt},
       library,
       false,
       false,
       false,
       {},
       is(AdminOutcome::Done),
       {},
       true},
      {"install, stopped",
       AdminAction::InstallOpenH264,
       {stopped},
       library,
       false,
       false,
       false,
       {},
       is(AdminOutcome::Done),
       {},
       true},
      {"remove, stopped",
       AdminAction::RemoveOpenH264,
       {stopped},
       std::nullopt,
       true,
       false,
       false,
       {},
       is(AdminOutcome::Done),
       {},
       false},
      {"install, running",
       AdminAction::InstallOpenH264,
       restarts,
       library,
       false,
       false,
       false,
       {},
       is(AdminOutcome::Restarted),
       around,
       true},
      {"remove, running",
       AdminAction::RemoveOpenH264,
       restarts,
       std::nullopt,
       true,
       false,
       false,
       {},
       is(AdminOutcome::Restarted),
       around,
       false},
      {"a wrong digest fails before the stop",
       AdminAction::InstallOpenH264,
       {running},
       other,
       false,
       false,
       false,
       {},
       fails(AdminError::codec(codec_text(update::CodecError::sha(other_digest)))),
       {"check service"},
       false},
      {"nothing staged fails before the stop",
       AdminAction::InstallOpenH264,
       {running},
       std::nullopt,
       false,
       false,
       false,
       {},
       fails(AdminError::codec("the staged file could not be read")),
       {"check service"},
       false},
      {"an unsafe service program",
       AdminAction::InstallOpenH264,
       {running},
       library,
       false,
       false,
       false,
       "writable by others",
       fails(AdminError::unsafe_binary("writable by others")),
       {"check service"},
       false},
      {"installed, the start fails",
       AdminAction::InstallOpenH264,
       fails_to_start,
       library,
       false,
       false,
       false,
       {},
       fails(AdminError::restart_after_apply(AdminError::start_failed())),
       around,
       true},
      {"the removal fails, the start succeeds",
       AdminAction::RemoveOpenH264,
       restarts,
       std::nullopt,
       false,
       true,
       false,
       {},
       fails_as(AdminError::Kind::Codec),
       around,
       false},
      {"both fail",
       AdminAction::RemoveOpenH264,
       fails_to_start,
       std::nullopt,
       false,
       true,
       false,
       {},
       fails_as(AdminError::Kind::CodecAndRestart),
       around,
       false},
      {"a library the second check objects to is taken away",
       AdminAction::InstallOpenH264,
       {stopped},
       library,
       false,
       false,
       true,
       {},
       fails(AdminError::unsafe_binary("the codec may be replaced by others")),
       {},
       false},
  };
  for (const auto& c : cases) {
    zv::testing::TempDir dir;
    const auto file = dir.path() / "libcodec-test.so";
    if (c.library_there) zv::testing::write_file(file, library);
    // A directory with a file in it cannot be removed like a single file, so the removal fails
    // without relying on permissions, which would not stop a privileged user.
    if (c.blocked) {
      std::filesystem::create_directory(file);
      zv::testing::write_file(file / "inside", "x");
    }
    FakePlatform p;
    p.states = c.states;
    p.objection = c.service_objection;
    FolderCodecFiles files;
    files.folder = dir.path();
    files.staged = c.staged;
    files.object_to_codec = c.object_to_codec;
    files.codec_name = "libcodec-test.so";
    const auto result = run_codec_action(p, files, c.action, releases, ServiceTimings{});
    EXPECT_TRUE(c.ends(result)) << c.name << ": "
                                << (result ? std::to_string(static_cast<int>(*result))
                                           : admin_failure_text(result.error(), i18n::Lang::en));
    EXPECT_EQ(p.calls, c.calls) << c.name;
    std::error_code ec;
    // True only for a regular file, so the directory of the blocked cases counts as no library,
    // and their `library_after` is false although the name still exists.
    EXPECT_EQ(std::filesystem::is_regular_file(file, ec), c.library_after) << c.name;
    if (c.library_after) {
      EXPECT_EQ(zv::testing::read_file(file), library) << c.name;
    }
    // Holds for failed installs as well as successful ones: no partly written file may stay in the
    // host's folder.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().extension() == ".part") << c.name << ": " << e.path();
  }
}

}  // namespace
}  // namespace corvane::host_admin::service_action_tests

#include "corvane/host_role/host_role.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "zv/app/log.hpp"

namespace corvane::host_role {

void PrintTo(const HostRoleView& v, std::ostream* os) {
  *os << view_json(v) << " action " << static_cast<int>(v.action);
}

namespace {

using P = HostRolePhase;
using R = ServiceRunState;
using T = ServiceStartType;
using A = AppHostState;

RoleService svc(T type, R run) {
  return RoleService::installed(type, run);
}
std::optional<UiMessage> why(std::string_view name) {
  return UiMessage::key("host.role.reason." + std::string(name));
}
AppHostFacts app(A state, bool pin = true, std::optional<std::int32_t> exit = std::nullopt) {
  return AppHostFacts{exit, pin, state};
}

// The rows of the service facts with the app mode not chosen and the app-mode host off.
TEST(HostRoleView, EachServiceRowSetsChoicePhaseReasonAndButtons) {
  struct Case {
    const char* name;
    RoleService service;
    HostRole choice;
    P phase;
    std::optional<UiMessage> reason;
    bool off, app, uac, unattended, app_start, installed;
  };
  const auto serves = why("service_serves");
  const auto transient = why("service_transient");
  const Case cases[] = {
      {"absent", RoleService::absent(), HostRole::off, P::off, why("no_service"), true, true, false,
       false, true, false},
      {"query failed", RoleService::query_failed(), HostRole::off, P::scm_unknown,
       why("scm_unknown"), true, false, false, true, false, true},
      {"auto stopped", svc(T::Auto, R::Stopped), HostRole::unattended, P::service_not_running,
       serves, true, true, true, true, false, true},
      {"auto other", svc(T::Auto, R::Other), HostRole::unattended, P::service_not_running, serves,
       true, true, true, true, false, true},
      {"auto starting", svc(T::Auto, R::StartPending), HostRole::unattended, P::service_starting,
       transient, false, false, true, false, false, true},
      {"auto stopping", svc(T::Auto, R::StopPending), HostRole::unattended, P::service_stopping,
       transient, false, false, true, false, false, true},
      {"auto running", svc(T::Auto, R::Running), HostRole::unattended, P::service_running, serves,
       true, true, true, true, false, true},
      {"demand stopped", svc(T::Demand, R::Stopped), HostRole::off, P::off, std::nullopt, true,
       true, false, true, true, true},
      {"disabled stopped", svc(T::Disabled, R::Stopped), HostRole::off, P::off, std::nullopt, true,
       true, false, true, true, true},
      {"demand starting", svc(T::Demand, R::StartPending), HostRole::unattended,
       P::service_starting, transient, false, false, true, false, false, true},
      {"demand stopping", svc(T::Demand, R::StopPending), HostRole::off, P::service_stopping,
       transient, false, false, false, false, false, true},
      {"other running", svc(T::Other, R::Running), HostRole::unattended, P::service_running, serves,
       true, true, true, true, false, true},
      {"demand other", svc(T::Demand, R::Other), HostRole::unattended, P::service_not_running,
       serves, true, true, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRoleView v = compute_host_role_view(c.service, false, app(A::off), false);
    EXPECT_EQ(v.choice, c.choice);
    EXPECT_EQ(v.phase, c.phase);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.off_allowed, c.off);
    EXPECT_EQ(v.app_allowed, c.app);
    EXPECT_EQ(v.app_needs_uac, c.uac);
    EXPECT_EQ(v.unattended_allowed, c.unattended);
    EXPECT_EQ(v.app_start_allowed, c.app_start);
    EXPECT_EQ(v.service_installed, c.installed);
    EXPECT_EQ(v.action, RoleAction::None);
    EXPECT_FALSE(v.message);

    // A switch in progress blanks the buttons, the reason and the action, nothing else.
    for (bool s : {false, true}) {
      const HostRoleView plain = compute_host_role_view(c.service, s, app(A::running), false);
      const HostRoleView busy = compute_host_role_view(c.service, s, app(A::running), true);
      EXPECT_EQ(busy.phase, P::switching);
      EXPECT_FALSE(busy.off_allowed || busy.app_allowed || busy.unattended_allowed ||
                   busy.app_start_allowed);
      EXPECT_FALSE(busy.reason);
      EXPECT_EQ(busy.action, RoleAction::None);
      EXPECT_EQ(busy.choice, plain.choice);
      EXPECT_EQ(busy.app_needs_uac, plain.app_needs_uac);
      EXPECT_EQ(busy.service_installed, plain.service_installed);
    }
  }
}

// What the app-mode host's state makes of the phase and the action, under the rows that follow
// the app rule when the app mode is chosen, the stop rule, or neither.
TEST(HostRoleView, AppHostStateDecidesPhaseAndAction) {
  struct Case {
    const char* name;
    RoleService service;
    bool s;
    AppHostFacts app;
    HostRole choice;
    P phase;
    RoleAction action;
  };
  const auto demand = svc(T::Demand, R::Stopped);
  const auto none = RoleService::absent();
  const auto serving = svc(T::Auto, R::Running);
  const auto failed = RoleService::query_failed();
  const auto stopping = svc(T::Demand, R::StopPending);
  const auto auto_stopping = svc(T::Auto, R::StopPending);
  using RA = RoleAction;
  const Case cases[] = {
      {"off with PIN starts", demand, true, app(A::off), HostRole::app, P::app_starting, RA::Start},
      {"off without PIN", demand, true, app(A::off, false), HostRole::app, P::app_needs_pin,
       RA::None},
      {"no service, off with PIN", none, true, app(A::off), HostRole::app, P::app_starting,
       RA::Start},
      {"starting", demand, true, app(A::starting), HostRole::app, P::app_starting, RA::None},
      {"running", demand, true, app(A::running), HostRole::app, P::app_running, RA::None},
      {"restarting", demand, true, app(A::restarting), HostRole::app, P::app_restarting, RA::None},
      {"error after 21 counts as off", demand, true, app(A::error, true, 21), HostRole::app,
       P::app_starting, RA::Start},
      {"error after 21 without PIN", demand, true, app(A::error, false, 21), HostRole::app,
       P::app_starting, RA::None},
      {"error after 1", demand, true, app(A::error, true, 1), HostRole::app, P::app_error,
       RA::None},
      {"error without code", demand, true, app(A::error, true), HostRole::app, P::app_error,
       RA::None},
      {"not chosen: a running host stops", demand, false, app(A::running), HostRole::off, P::off,
       RA::Stop},
      {"not chosen: an erred host is left", demand, false, app(A::error, true, 1), HostRole::off,
       P::off, RA::None},
      {"service serves: host stopped", serving, true, app(A::restarting), HostRole::unattended,
       P::service_running, RA::Stop},
      {"service serves: host off", serving, true, app(A::off), HostRole::unattended,
       P::service_running, RA::None},
      {"query failed, chosen: untouched", failed, true, app(A::running), HostRole::app,
       P::scm_unknown, RA::None},
      {"query failed, not chosen: stopped", failed, false, app(A::starting), HostRole::off,
       P::scm_unknown, RA::Stop},
      {"demand stopping, chosen: untouched", stopping, true, app(A::running), HostRole::app,
       P::service_stopping, RA::None},
      {"demand stopping, not chosen: stopped", stopping, false, app(A::running), HostRole::off,
       P::service_stopping, RA::Stop},
      {"auto stopping: stopped", auto_stopping, true, app(A::running), HostRole::unattended,
       P::service_stopping, RA::Stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRoleView v = compute_host_role_view(c.service, c.s, c.app, false);
    EXPECT_EQ(v.choice, c.choice);
    EXPECT_EQ(v.phase, c.phase);
    EXPECT_EQ(v.action, c.action);
  }
}

TEST(HostRoleView, JsonInOrderWithoutAction) {
  HostRoleView v = compute_host_role_view(RoleService::absent(), true, app(A::off), false);
  v.message = UiMessage::key("host.role.cancelled");
  EXPECT_EQ(view_json(v),
            R"({"choice":"app","phase":"app_starting","off_allowed":true,"app_allowed":true,)"
            R"("app_needs_uac":false,"unattended_allowed":false,"app_start_allowed":true,)"
            R"("reason":{"key":"host.role.reason.no_service"},"service_installed":false,)"
            R"("message":{"key":"host.role.cancelled"}})");
  v.reason.reset();
  v.message.reset();
  EXPECT_NE(view_json(v).find(R"("reason":null,"service_installed":false,"message":null})"),
            std::string::npos);
}

TEST(HostRoleWords, OnlyTheExactWords) {
  EXPECT_EQ(parse_host_role("off"), HostRole::off);
  EXPECT_EQ(parse_host_role("app"), HostRole::app);
  EXPECT_EQ(parse_host_role("unattended"), HostRole::unattended);
  for (const char* bad : {"Off", "", " off", "APP", "service"})
    EXPECT_EQ(parse_host_role(bad), std::nullopt) << bad;
}

// ---- planning ----

std::vector<RoleStep> steps(std::initializer_list<RoleStep> s) {
  return s;
}

TEST(HostRolePlan, StepsByTargetAndCurrentChoice) {
  using S = RoleStep;
  const auto on = S::run_helper(AdminAction::UnattendedOn);
  const auto off = S::run_helper(AdminAction::UnattendedOff);
  struct Case {
    const char* name;
    RoleService service;
    bool s;
    AppHostFacts app;
    HostRole target;
    std::expected<std::vector<RoleStep>, UiMessage> plan;
  };
  const auto demand = svc(T::Demand, R::Stopped);
  const auto serving = svc(T::Auto, R::Running);
  const auto not_running = svc(T::Auto, R::Stopped);
  const Case cases[] = {
      {"off → off", demand, false, app(A::off), HostRole::off, steps({})},
      {"app → off", demand, true, app(A::running), HostRole::off,
       steps({S::save_app_mode(false), S::stop_app_host()})},
      {"unattended → off", serving, false, app(A::off), HostRole::off, steps({off})},
      {"unattended → off, app chosen", serving, true, app(A::off), HostRole::off,
       steps({off, S::save_app_mode(false)})},
      {"app → app", demand, true, app(A::running), HostRole::app, steps({})},
      {"off → app", demand, false, app(A::off), HostRole::app,
       steps({S::save_app_mode(true), S::start_app_host()})},
      {"off → app without PIN", demand, false, app(A::off, false), HostRole::app,
       std::unexpected(UiMessage::key("err.app_pin_required"))},
      {"unattended → app", serving, false, app(A::off), HostRole::app,
       steps({off, S::save_app_mode(true), S::start_app_host()})},
      {"unattended → app, app still chosen", serving, true, app(A::off), HostRole::app,
       steps({off, S::start_app_host()})},
      {"unattended → app without PIN", serving, true, app(A::off, false), HostRole::app,
       std::unexpected(UiMessage::key("err.app_pin_required"))},
      {"unattended, not running → unattended", not_running, false, app(A::off),
       HostRole::unattended, steps({on})},
      {"unattended → unattended", serving, false, app(A::off), HostRole::unattended, steps({})},
      {"app → unattended", demand, true, app(A::running), HostRole::unattended,
       steps({S::stop_app_host(), on, S::save_app_mode(false)})},
      {"off → unattended", demand, false, app(A::off), HostRole::unattended, steps({on})},
      {"off → unattended, host still up", demand, false, app(A::restarting), HostRole::unattended,
       steps({S::stop_app_host(), on})},
      {"no service: unattended refused", RoleService::absent(), false, app(A::off),
       HostRole::unattended, std::unexpected(*why("no_service"))},
      {"stopping: refused with the reason", svc(T::Auto, R::StopPending), false, app(A::off),
       HostRole::off, std::unexpected(*why("service_transient"))},
      {"query failed: app refused", RoleService::query_failed(), false, app(A::off), HostRole::app,
       std::unexpected(*why("scm_unknown"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRoleView v = compute_host_role_view(c.service, c.s, c.app, false);
    EXPECT_EQ(plan_host_role(v, c.target, c.s, c.app), c.plan);
  }
}

TEST(HostRolePlan, BusyFirstThenTheReasonOrTransient) {
  const auto a = app(A::off);
  HostRoleView busy = compute_host_role_view(svc(T::Demand, R::Stopped), false, a, true);
  EXPECT_EQ(plan_host_role(busy, HostRole::off, false, a),
            std::unexpected(UiMessage::key("host.role.err.busy")));
  HostRoleView no_reason = compute_host_role_view(svc(T::Demand, R::Stopped), false, a, false);
  no_reason.unattended_allowed = false;
  EXPECT_EQ(plan_host_role(no_reason, HostRole::unattended, false, a),
            std::unexpected(*why("service_transient")));
}

// ---- helper failures ----

TEST(HostRoleHelper, FailureMessageByExitCode) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {3, "not_elevated"}, {4, "already_running"}, {10, "no_service"},       {11, "bad_dir"},
      {12, "pin_len"},     {13, "timeout"},        {14, "stopped_on_start"}, {17, "conflict"},
      {1, "other"},        {15, "other"},          {255, "other"},
  };
  for (const auto& [code, what] : cases) {
    EXPECT_EQ(role_helper_failure_message(code),
              UiMessage::key("host.role.exit.failed",
                             {{"code", code},
                              {"what", UiMessage::key(std::string("host.role.exit.") + what)}}))
        << code;
  }
  EXPECT_EQ(role_helper_failure_message(std::nullopt),
            UiMessage::key("host.role.exit.failed_nocode",
                           {{"what", UiMessage::key("host.role.exit.other")}}));
  // The page shows it in the user's language, the nested reason too.
  EXPECT_EQ(i18n::render_message(role_helper_failure_message(13), i18n::Lang::en),
            "Failed (code 13): the service did not reach the needed state within 30 s");
}

TEST(HostRoleHelper, RunAsSwitchStep) {
  using host_admin::HelperRun;
  const auto run = [](bool cancelled, std::optional<std::uint32_t> code) {
    return HelperRun{AdminAction::UnattendedOn, cancelled, code};
  };
  EXPECT_EQ(helper_step_of(run(true, std::nullopt)), HelperStep::cancelled);
  EXPECT_EQ(helper_step_of(run(false, 6)), HelperStep::cancelled);
  EXPECT_EQ(helper_step_of(run(false, 0)), HelperStep::done);
  EXPECT_EQ(helper_step_of(run(false, 13)), std::unexpected(role_helper_failure_message(13)));
  EXPECT_EQ(helper_step_of(run(false, std::nullopt)),
            std::unexpected(role_helper_failure_message(std::nullopt)));
  // A reason that no window of the helper's showed is the message's own.
  HelperRun blind = run(false, 5);
  blind.reason = "окно администратора не открыть: дисплей :9 не открывается";
  const auto step = helper_step_of(blind);
  ASSERT_FALSE(step);
  EXPECT_EQ(i18n::render_message(step.error(), i18n::Lang::en),
            "Failed (code 5): окно администратора не открыть: дисплей :9 не открывается");
  blind.exit_code = 6;
  EXPECT_EQ(helper_step_of(blind), HelperStep::cancelled) << "a cancel is a cancel";
}

// ---- switching and reconciliation ----

// A machine of the test's own: the helper turns the service on (Auto, running) or off (Demand,
// stopped) unless scripted otherwise; the app-mode host starts and stops at once.
class FakePlatform : public HostRolePlatform {
 public:
  RoleService service = svc(T::Demand, R::Stopped);
  bool saved = false;
  AppHostFacts facts = app(A::off);
  std::optional<std::string> save_failure;
  std::optional<UiMessage> start_failure;
  std::deque<std::expected<HelperStep, UiMessage>> helper_script;  // empty: done
  std::function<void()> in_helper;   // runs inside the helper step (a test's wait)
  std::function<void()> on_publish;  // runs inside each hand-on (the tray's marks)
  std::vector<std::string> calls;
  std::vector<HostRoleView> published;
  std::mutex mutex;

  void stop_app_mode() override {
    note("stop");
    facts.state = A::off;
  }
  std::expected<void, UiMessage> start_app_mode() override {
    note("start");
    if (start_failure) return std::unexpected(*start_failure);
    facts.state = A::running;
    return {};
  }
  std::expected<void, std::string> save_app_mode_choice(bool on) override {
    note(on ? "save app" : "save off");
    if (save_failure) return std::unexpected(*save_failure);
    saved = on;
    return {};
  }
  std::expected<HelperStep, UiMessage> run_unattended_helper(AdminAction action,
                                                             bool stop_when_acting) override {
    note(action == AdminAction::UnattendedOn ? "helper on" : "helper off");
    if (in_helper) in_helper();
    std::expected<HelperStep, UiMessage> r = HelperStep::done;
    if (!helper_script.empty()) {
      r = helper_script.front();
      helper_script.pop_front();
    }
    // The helper acts only after an accepted prompt.
    if (stop_when_acting && r && *r == HelperStep::done) stop_app_mode();
    if (r && *r == HelperStep::done)
      service = action == AdminAction::UnattendedOn ? svc(T::Auto, R::Running)
                                                    : svc(T::Demand, R::Stopped);
    return r;
  }
  RoleService query_role_service() override { return service; }
  bool saved_app_mode() override { return saved; }
  AppHostFacts app_host_facts() override { return facts; }
  void publish_role_view(const HostRoleView& view) override {
    {
      std::lock_guard lock(mutex);
      published.push_back(view);
    }
    if (on_publish) on_publish();
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  }
};

using Calls = std::vector<std::string>;

TEST(HostRoleSwitch, OffToUnattendedPublishesSwitchingThenTheResult) {
  HostRoleState state;
  FakePlatform p;
  auto v = apply_host_role(state, p, HostRole::unattended);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->choice, HostRole::unattended);
  EXPECT_EQ(v->phase, P::service_running);
  EXPECT_FALSE(v->message);
  EXPECT_EQ(p.calls, (Calls{"helper on"}));
  ASSERT_EQ(p.published.size(), 2u);
  EXPECT_EQ(p.published[0].phase, P::switching);
  EXPECT_EQ(p.published[1], *v);
  EXPECT_FALSE(state.switching.load());
  EXPECT_EQ(state.published_choice(), HostRole::unattended);
}

TEST(HostRoleSwitch, DeclinedPromptKeepsServiceAndSavedChoice) {
  HostRoleState state;
  FakePlatform p;
  p.service = svc(T::Auto, R::Running);
  p.saved = true;
  p.helper_script.push_back(HelperStep::cancelled);
  auto v = apply_host_role(state, p, HostRole::off);
  ASSERT_TRUE(v);
  EXPECT_EQ(p.calls, (Calls{"helper off"}));  // the save came after the helper: never reached
  EXPECT_TRUE(p.saved);
  EXPECT_EQ(v->phase, P::service_running);
  EXPECT_EQ(v->message, UiMessage::key("host.role.cancelled"));
  // The message stays through reconciliation, and the next switch past planning clears it.
  EXPECT_EQ(autostart_app_mode(state, p).message, UiMessage::key("host.role.cancelled"));
  auto again = apply_host_role(state, p, HostRole::off);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->message);
  EXPECT_EQ(again->choice, HostRole::off);
}

// App → unattended: the app-mode host goes once the helper acts, so a declined prompt leaves
// it running (and the app mode chosen); an accepted one stops it before the service starts.
TEST(HostRoleSwitch, TheAppModeHostStopsOnlyWhenTheHelperActs) {
  HostRoleState state;
  FakePlatform p;
  p.saved = true;
  p.facts = app(A::running);
  p.helper_script.push_back(HelperStep::cancelled);
  auto v = apply_host_role(state, p, HostRole::unattended);
  ASSERT_TRUE(v);
  EXPECT_EQ(p.calls, (Calls{"helper on"}));
  EXPECT_EQ(p.facts.state, A::running);
  EXPECT_EQ(v->message, UiMessage::key("host.role.cancelled"));

  p.calls.clear();
  v = apply_host_role(state, p, HostRole::unattended);
  ASSERT_TRUE(v);
  EXPECT_EQ(p.calls, (Calls{"helper on", "stop", "save off"}));
  EXPECT_EQ(p.facts.state, A::off);
  EXPECT_EQ(v->choice, HostRole::unattended);
}

TEST(HostRoleSwitch, SaveFailureAfterTheHelperIsModeNotSaved) {
  HostRoleState state;
  FakePlatform p;
  p.service = svc(T::Auto, R::Running);
  p.save_failure = "app.toml: Permission denied (os error 13)";
  auto v = apply_host_role(state, p, HostRole::app);
  ASSERT_TRUE(v);
  EXPECT_EQ(p.calls, (Calls{"helper off", "save app"}));  // no start
  EXPECT_EQ(p.facts.state, A::off);
  EXPECT_EQ(v->message, UiMessage::key("host.role.err.mode_not_saved",
                                       {{"detail", "app.toml: Permission denied (os error 13)"}}));
  EXPECT_EQ(v->choice, HostRole::off);  // the service is off, the choice was not saved
}

TEST(HostRoleSwitch, StepFailuresBecomeTheMessage) {
  {
    SCOPED_TRACE("save failure before any helper");
    HostRoleState state;
    FakePlatform p;
    p.save_failure = "app.toml: disk full";
    auto v = apply_host_role(state, p, HostRole::app);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->message, UiMessage::text("app.toml: disk full"));
    EXPECT_EQ(p.calls, (Calls{"save app"}));
  }
  {
    SCOPED_TRACE("helper failure");
    HostRoleState state;
    FakePlatform p;
    p.helper_script.push_back(std::unexpected(role_helper_failure_message(13)));
    auto v = apply_host_role(state, p, HostRole::unattended);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->message, role_helper_failure_message(13));
    EXPECT_EQ(v->choice, HostRole::off);
  }
  {
    SCOPED_TRACE("start failure");
    HostRoleState state;
    FakePlatform p;
    p.start_failure = UiMessage::key("apphost.toml_write", {{"error", "x"}});
    auto v = apply_host_role(state, p, HostRole::app);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->message, p.start_failure);
    EXPECT_TRUE(p.saved);
  }
}

TEST(HostRoleSwitch, PlanningFailureChangesNothing) {
  HostRoleState state;
  state.message = UiMessage::key("host.role.cancelled");
  FakePlatform p;
  p.facts.pin_set = false;
  EXPECT_EQ(apply_host_role(state, p, HostRole::app),
            std::unexpected(UiMessage::key("err.app_pin_required")));
  EXPECT_TRUE(p.calls.empty());
  EXPECT_TRUE(p.published.empty());
  EXPECT_EQ(state.message, UiMessage::key("host.role.cancelled"));
}

TEST(HostRoleSwitch, SecondSwitchWaitsThenPlansAgainstTheNewState) {
  HostRoleState state;
  FakePlatform p;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the first call waits in the helper. The hook stays in place while it runs: replacing
  // it then would free the closure the first switch's thread is still waiting in.
  std::atomic<bool> first_call{true};
  p.in_helper = [&entered, released, &first_call] {
    if (!first_call.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async,
                          [&] { return apply_host_role(state, p, HostRole::unattended); });
  entered.get_future().wait();
  // While the first waits for the helper, reconciliation only publishes "switching".
  const HostRoleView during = autostart_app_mode(state, p);
  EXPECT_EQ(during.phase, P::switching);
  auto second = std::async(std::launch::async,
                           [&] { return apply_host_role(state, p, HostRole::unattended); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(first.get());
  auto v = second.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->phase, P::service_running);
  EXPECT_EQ(p.calls, (Calls{"helper on"}));  // the second found nothing to do
}

TEST(HostRoleReconcile, FollowsTheServiceAndPublishesOnlyChanges) {
  HostRoleState state;
  FakePlatform p;
  p.saved = true;
  // No PIN yet: nothing to start.
  p.facts.pin_set = false;
  EXPECT_EQ(autostart_app_mode(state, p).phase, P::app_needs_pin);
  EXPECT_EQ(autostart_app_mode(state, p).phase, P::app_needs_pin);
  EXPECT_EQ(p.published.size(), 1u);  // two equal views, one event
  // With a PIN, the next check starts the host.
  p.facts.pin_set = true;
  EXPECT_EQ(autostart_app_mode(state, p).phase, P::app_running);
  // The service starts by other means: the host is stopped.
  p.service = svc(T::Demand, R::Running);
  EXPECT_EQ(autostart_app_mode(state, p).phase, P::service_running);
  EXPECT_EQ(p.facts.state, A::off);
  // A Demand service stopped: the host runs again.
  p.service = svc(T::Demand, R::Stopped);
  EXPECT_EQ(autostart_app_mode(state, p).phase, P::app_running);
  // An Auto service that stopped leaves it stopped.
  p.service = svc(T::Auto, R::Stopped);
  EXPECT_EQ(autostart_app_mode(state, p).phase, P::service_not_running);
  // An error after exit 1 is left alone.
  p.service = svc(T::Demand, R::Stopped);
  p.facts = app(A::error, true, 1);
  EXPECT_EQ(autostart_app_mode(state, p).phase, P::app_error);
  EXPECT_EQ(p.calls, (Calls{"start", "stop", "start", "stop"}));
}

TEST(HostRoleReconcile, FailedStartIsLoggedInRussianAndDropped) {
  HostRoleState state;
  FakePlatform p;
  p.saved = true;
  p.start_failure = UiMessage::key("err.app_pin_required");
  std::vector<std::string> lines;
  std::mutex m;
  zv::app::log::ScopedDispatch scope(zv::app::log::make_dispatcher(
      zv::app::log::Filter::parse("warn").value(), [&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
      }));
  const HostRoleView v = autostart_app_mode(state, p);
  EXPECT_EQ(v.phase, P::app_starting);
  EXPECT_FALSE(v.message);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("corvane_lib::host_role"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("автозапуск режима приложения: " +
                          i18n::render_message(*p.start_failure, i18n::Lang::ru)),
            std::string::npos)
      << lines[0];
}

// A receiver that reads the choice back, and a status change it causes that polls again, both
// on the publishing thread, as the tray's marks and the app-mode host's status do.
TEST(HostRoleReconcile, AReceiverMayReadAndPublishAgainWithinTheHandOn) {
  HostRoleState state;
  FakePlatform p;
  std::vector<std::optional<HostRole>> read;
  int depth = 0;
  p.on_publish = [&] {
    read.push_back(state.published_choice());
    if (depth++ == 0) {
      p.saved = true;
      p.facts = app(A::running);
      poll_host_role(state, p);
    }
  };
  poll_host_role(state, p);
  ASSERT_EQ(p.published.size(), 2u);
  EXPECT_EQ(p.published[1].choice, HostRole::app);
  EXPECT_EQ(read, (std::vector<std::optional<HostRole>>{p.published[0].choice, HostRole::app}));
}

TEST(HostRoleReconcile, ViewReadsTheServiceOnceUntilRefreshed) {
  HostRoleState state;
  FakePlatform p;
  EXPECT_EQ(host_role_view(state, p).phase, P::off);
  p.service = svc(T::Auto, R::Running);
  EXPECT_EQ(host_role_view(state, p).phase, P::off);  // the cache
  poll_host_role(state, p);
  EXPECT_EQ(p.published.back().phase, P::off);
  EXPECT_EQ(autostart_app_mode(state, p).phase, P::service_running);
}

TEST(HostRoleReconcile, PollLoopChecksAtOnceAndEndsOnStop) {
  HostRoleState state;
  std::stop_source stop;
  std::promise<void> checked;
  bool once = false;
  struct Counting : FakePlatform {
    std::function<void()> on_query;
    RoleService query_role_service() override {
      if (on_query) on_query();
      return FakePlatform::query_role_service();
    }
  } counting;
  counting.on_query = [&] {
    if (!once) {
      once = true;
      checked.set_value();
    }
  };
  std::thread loop([&] { host_role_poll_loop(state, counting, stop.get_token()); });
  checked.get_future().wait();
  stop.request_stop();
  loop.join();  // at once: the 2-s pause ends on the stop
  EXPECT_EQ(counting.published.size(), 1u);
}
}  // namespace
}  // namespace corvane::host_role

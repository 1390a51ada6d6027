/*
 * Checks how the dispatcher takes bodies and runs them. A body is attached to a command id, its
 * parameters are filled from the window, the managed states and the JSON payload, and its result
 * or the first failure goes to the call's responder. Synchronous bodies answer before dispatch
 * returns, so their tests read the last answer at once. Task bodies need a runtime and a
 * CommandTasks set on the dispatcher first, and their tests wait for a number of answers.
 */
#include "corvane/core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include "corvane/bodies/session/session_bodies.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/core/command_task.hpp"

#include "test_calls.hpp"

namespace corvane {
namespace {

// The managed state that bodies ask for by type; the flag lets a test see that a body wrote to the
// managed object itself.
struct AppState {
  bool advanced = false;
};

using calls::Answered;
using calls::TestWindow;
using DispatcherTest = calls::CallTest;

TEST_F(DispatcherTest, PermittedCommandWithoutBodyIsNotFound) {
  dispatcher.dispatch(call(CommandId::get_state, "{}"));
  EXPECT_FALSE(last().ok);
  EXPECT_EQ(last().json, R"("Command get_state not found")");
}

// A body of the wrong form for its command's kind does not compile: each kind takes its form.
template <CommandId Id, typename Body>
concept Attachable = requires(Dispatcher& d, Body b) {
  // A call that does not fit makes the concept false instead of stopping the build, which is what
  // lets the refusals below be asserted. That holds only while attach states its limits in its
  // declaration; a static_assert inside its body would not be seen here.
  d.attach<Id>(std::move(b));
};
static_assert(Attachable<CommandId::get_state, SyncBody>);   // inline
static_assert(Attachable<CommandId::list_hosts, SyncBody>);  // wrapper
static_assert(Attachable<CommandId::status, TaskBody>);      // inline task
static_assert(Attachable<CommandId::host_admin, TaskBody>);  // wrapper task
static_assert(!Attachable<CommandId::status, SyncBody>);
static_assert(!Attachable<CommandId::host_admin, SyncBody>);
static_assert(!Attachable<CommandId::get_state, TaskBody>);
static_assert(!Attachable<CommandId::list_hosts, TaskBody>);

// A second body of one command is refused: the first one answers, and the dispatcher names the
// first command attached twice (start-up stops with it).
TEST_F(DispatcherTest, ASecondBodyIsRefusedAndNamed) {
  // The text is captured by copy, so each body owns its answer after this lambda has returned.
  auto text = [](std::string t) {
    return sync_body([t]() -> CommandResult { return answer_text(t); });
  };
  EXPECT_FALSE(dispatcher.refused());
  dispatcher.attach<CommandId::get_state>(text("first"));
  dispatcher.attach<CommandId::list_hosts>(text("hosts"));
  EXPECT_FALSE(dispatcher.refused());
  // list_hosts is repeated before get_state although it was attached after it. The name reported
  // must therefore be that of the first refusal, not of the earliest command, and the later
  // refusal must not replace it.
  dispatcher.attach<CommandId::list_hosts>(text("again"));
  dispatcher.attach<CommandId::get_state>(text("second"));
  ASSERT_TRUE(dispatcher.refused());
  EXPECT_EQ(*dispatcher.refused(), CommandId::list_hosts);
  dispatcher.dispatch(call(CommandId::get_state, "{}"));
  EXPECT_EQ(last().json, R"("first")");
  dispatcher.dispatch(call(CommandId::list_hosts, "{}"));
  EXPECT_EQ(last().json, R"("hosts")");
}

TEST_F(DispatcherTest, ArgumentRulesAnswerTheShellsTexts) {
  // State, then the payload in order; the first failure answers and the body never runs.
  int ran = 0;
  // The dispatcher does not judge windows: this panel command runs for main here, and the
  // permission check belongs to the routing in front of it.
  dispatcher.attach<CommandId::panel_action>(
      sync_body([&](Window w, State<"state", AppState>, Arg<"action", std::string> a,
                    OptArg<"lag", std::uint64_t> lag) -> CommandResult {
        ++ran;
        EXPECT_EQ(w->label(), "main");
        return answer_text(a.value + ":" + (lag.value ? std::to_string(*lag.value) : "-"));
      }));
  struct Case {
    std::string_view payload;
    bool managed;
    bool ok;
    std::string_view json;
  };
  // The row without the state has to stay first, because nothing takes the state away again once a
  // later row has managed it. Null is a type error for the required action but counts as absent
  // for the optional lag, and a member no parameter asks for is ignored. The last row gives lag 12
  // and so answers "move:12".
  const Case cases[] = {
      {R"({"action":"move"})", false, false,
       R"("state not managed for field `state` on command `panel_action`. You must call `.manage()` before using this command")"},
      {R"({})", true, false, R"("command panel_action missing required key action")"},
      {R"({"action":7})", true, false,
       R"("invalid args `action` for command `panel_action`: invalid type: integer `7`, expected a string")"},
      {R"({"action":null})", true, false,
       R"("invalid args `action` for command `panel_action`: invalid type: null, expected a string")"},
      {R"({"action":"move","lag":-1})", true, false,
       R"("invalid args `lag` for command `panel_action`: invalid value: integer `-1`, expected u64")"},
      {R"({"action":"move","lag":1.5})", true, false,
       R"("invalid args `lag` for command `panel_action`: invalid type: floating point `1.5`, expected u64")"},
      {R"({"action":"move","lag":"3"})", true, false,
       R"("invalid args `lag` for command `panel_action`: invalid type: string \"3\", expected u64")"},
      {R"({"action":"move"})", true, true, R"("move:-")"},
      {R"({"action":"move","lag":null})", true, true, R"("move:-")"},
      {R"({"action":"move","lag":12,"extra":[1]})", true, true, R"("move:12")"},
  };
  // Counts the rows that should reach the body. Comparing after every row shows at which one the
  // body ran when a failure should have stopped it.
  int ok_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    if (c.managed) states.manage(std::make_shared<AppState>());
    dispatcher.dispatch(call(CommandId::panel_action, c.payload));
    EXPECT_EQ(last().ok, c.ok);
    EXPECT_EQ(last().json, c.json);
    if (c.ok) ++ok_runs;
    EXPECT_EQ(ran, ok_runs);
  }
}

TEST_F(DispatcherTest, ADecoderSeesTheMembersThePageGaveTwice) {
  dispatcher.attach<CommandId::get_state>(
      sync_body([](Arg<"request", session::ConnectRequest> r) -> CommandResult {
        return answer_text(r.value.address);
      }));
  // The payload itself holds the pin once, so the refusal can come only from the list of repeats
  // set on the invocation. The list must be set before dispatch, which takes the invocation over.
  auto inv = call(CommandId::get_state, R"({"request":{"address":"b:2","pin":"2"}})");
  // Only a direct member of the request counts: /request/pin becomes a duplicate field, while
  // /other/x belongs to another argument and /request/deep/x lies a level too low.
  inv.set_repeated({"/request/pin", "/other/x", "/request/deep/x"});
  dispatcher.dispatch(std::move(inv));
  EXPECT_EQ(last().json,
            R"("invalid args `request` for command `get_state`: duplicate field `pin`")");
  auto fine = call(CommandId::get_state, R"({"request":{"address":"b:2"}})");
  fine.set_repeated({"/other/x", "/request/deep/x"});
  dispatcher.dispatch(std::move(fine));
  EXPECT_EQ(last().json, R"("b:2")") << "repeats elsewhere are not the form's";
}

TEST_F(DispatcherTest, WindowThatShowsNoWebviewIsRefused) {
  // The same command is sent twice, first from a window made without a webview and then from the
  // default one, so only the window can account for the different outcome.
  dispatcher.attach<CommandId::update_prepare>(
      sync_body([](WebviewWindow) -> CommandResult { return answer_null(); }));
  dispatcher.dispatch(
      call(CommandId::update_prepare, "{}", "", std::make_shared<TestWindow>("main", false)));
  EXPECT_FALSE(last().ok);
  dispatcher.dispatch(call(CommandId::update_prepare, "{}"));
  EXPECT_TRUE(last().ok);
  EXPECT_EQ(last().json, "null");
}

TEST_F(DispatcherTest, InlineAndWrapperBodiesAnswerInsideTheCall) {
  states.manage(std::make_shared<AppState>());
  // The size of the answer list is checked without waiting, which would fail if either body were
  // put off until after dispatch.
  dispatcher.attach<CommandId::set_show_advanced>(
      sync_body([](State<"state", AppState> s, Arg<"on", bool> on) -> CommandResult {
        s->advanced = on.value;
        return answer_bool(on.value);
      }));
  dispatcher.attach<CommandId::set_theme>(
      sync_body([](Window, Arg<"theme", std::string> t) -> CommandResult {
        if (t.value != "a")
          return reject_json(R"({"key":"err.unknown_theme","args":{"value":"x"}})");
        return answer_text(t.value);
      }));
  dispatcher.dispatch(call(CommandId::set_show_advanced, R"({"on":true})"));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_TRUE(last().ok);
  EXPECT_EQ(last().json, "true");
  // Looks the state up again by type, to show that the body changed the managed object and not a
  // copy.
  EXPECT_TRUE(states.find<AppState>()->advanced);
  dispatcher.dispatch(call(CommandId::set_theme, R"({"theme":"x"})"));
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_FALSE(last().ok);
  // The rejection arrives as the JSON object it was given, not wrapped into a quoted text.
  EXPECT_EQ(last().json, R"({"key":"err.unknown_theme","args":{"value":"x"}})");
}

TEST_F(DispatcherTest, TasksAnswerInEitherOrder) {
  auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 2});
  ASSERT_TRUE(rt);
  CommandTasks tasks(*rt);
  // Must come before the first task command is dispatched, since task bodies run through this
  // object.
  dispatcher.set_tasks(&tasks);
  // The first call waits until the second has answered: the answers come in reverse order.
  zv::runtime::asio::steady_timer gate_timer(rt->context(),
                                             std::chrono::steady_clock::time_point::max());
  auto* gate = &gate_timer;  // the bodies outlive this test's run time, but never run again
  // The gate's expiry is the largest time point, so it does not run out by itself; the wait ends
  // when the other body cancels it.
  dispatcher.attach<CommandId::status>(
      task_body([gate](Window) -> zv::runtime::Task<CommandResult> {
        boost::system::error_code ec;
        // A cancelled wait reports an error. redirect_error stores it in ec where plain
        // use_awaitable would throw, so the body goes on to its answer.
        co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return answer_text("first");
      }));
  dispatcher.attach<CommandId::connect>(
      task_body([gate](Arg<"request", zv::control::Json>) -> zv::runtime::Task<CommandResult> {
        gate->cancel();
        co_return answer_text("second");
      }));
  dispatcher.dispatch(call(CommandId::status, "{}", "status"));
  EXPECT_TRUE(answers.got.empty());  // a task: nothing answered inside the call
  dispatcher.dispatch(call(CommandId::connect, R"({"request":{}})", "connect"));
  ASSERT_TRUE(answers.wait_for(2));
  // Each entry pairs the name given to the call with its answer, in order of arrival, so index 0
  // is the call dispatched second.
  EXPECT_EQ(answers.got[0].first, "connect");
  EXPECT_EQ(answers.got[0].second.json, R"("second")");
  EXPECT_EQ(answers.got[1].first, "status");

  // A task's argument failure is answered by the task with the same texts.
  dispatcher.dispatch(call(CommandId::connect, "{}", "bad"));
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(answers.got[2].second.json, R"("command connect missing required key request")");
  // Closed by hand because the gate timer is declared after the tasks and would otherwise be
  // destroyed before them, while a body holds a pointer to it.
  tasks.close();
}

TEST_F(DispatcherTest, ClosingTheTasksAnswersTheCallsStillRunning) {
  auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 2});
  ASSERT_TRUE(rt);
  CommandTasks tasks(*rt);
  dispatcher.set_tasks(&tasks);
  // A wrapper task this time (host_settings); the inline-task kind is above.
  dispatcher.attach<CommandId::host_settings>(
      task_body([](Arg<"mode", std::string>) -> zv::runtime::Task<CommandResult> {
        // An hour is far longer than the test runs, so the answer has to come from closing the
        // tasks and not from the body.
        co_await zv::runtime::timer(std::chrono::hours(1));
        co_return answer_null();
      }));
  dispatcher.dispatch(call(CommandId::host_settings, R"({"mode":"app"})"));
  tasks.close();
  // Waits for the answer, so the test does not rely on its having arrived by the time close
  // returns.
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_FALSE(last().ok);
  // The argument was valid, so this text stands for a call that started and was cut off, not for a
  // refused one.
  EXPECT_EQ(last().json, R"("Command host_settings was not answered")");
}

}  // namespace
}  // namespace corvane

/*
 * Checks the way of a page call from posted text to reply: the text is parsed and wiped, the
 * command is judged against the label of the calling window, and one JSON answer comes back. The
 * parser, the envelopes and the injected script are tested on their own. The routing tests share a
 * fixture that joins two small bodies, a recorder for emit calls and the collected answers of the
 * call fixture. Parsing writes into the buffer it is given, so the helpers here work on strings of
 * their own.
 */
#include "corvane/core/bridge.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/core/command_body.hpp"
#include "test_calls.hpp"

namespace corvane {
namespace {

// Takes the text by value because parsing needs writable bytes and zeroes them. The caller's
// string stays whole, so a failed case can still be printed by its text.
std::expected<PageCall, std::string> parse(std::string text) {
  return parse_page_message(std::span<char>(text.data(), text.size()));
}

TEST(BridgeTest, MessageParsingAndZeroing) {
  std::string text = R"({"cmd":"get_state","args":{"pin":"123456"}})";
  auto call = parse_page_message(std::span<char>(text.data(), text.size()));
  ASSERT_TRUE(call);
  EXPECT_EQ(zv::control::view_of(call->cmd), "get_state");
  // The value is read after the buffer was wiped, so the parsed call must not point back into the
  // posted text.
  EXPECT_EQ(call->args["pin"].get<zv::control::WipedString>(), "123456");
  EXPECT_EQ(text, std::string(text.size(), '\0'));  // the posted text is zeroed once parsed

  EXPECT_TRUE(call->repeated.empty());

  // A member given twice within the arguments is kept once, and named.
  std::string twice =
      R"({"cmd":"connect","cmd":"connect","args":{"request":{"pin":"111111","pin":"222222"}}})";
  // The paths start below the arguments, so the doubled pin is /request/pin and not
  // /args/request/pin.
  auto repeated = parse_page_message(std::span<char>(twice.data(), twice.size()));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->repeated, std::vector<std::string>{"/request/pin"})
      << "only the arguments' repeats, relative to them";
  EXPECT_EQ(twice, std::string(twice.size(), '\0'));

  // The arguments may be left out or given as null; any other value that is not an object is
  // refused, as the [] among the bad texts shows.
  EXPECT_TRUE(parse(R"({"cmd":"x"})"));
  EXPECT_TRUE(parse(R"({"cmd":"x","args":null})"));
  // Each text breaks one rule: an object at the root, a command name that is present and is a
  // text, arguments in an object, valid UTF-8, nothing after the JSON, and a bounded depth (here
  // 200 nested arrays).
  for (std::string bad :
       {std::string("1"), std::string("[]"), std::string(R"({"args":{}})"),
        std::string(R"({"cmd":1,"args":{}})"), std::string(R"({"cmd":"x","args":[]})"),
        std::string("{\"cmd\":\"\xff\"}"), std::string(R"({"cmd":"x"} x)"),
        std::string(200, '[') + std::string(200, ']')}) {
    auto r = parse(bad);
    EXPECT_FALSE(r) << bad;
    // EXPECT_FALSE lets the test go on after a failure, and error() may not be read from a result
    // that holds a value.
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("invalid message: "));
    }
  }
}

TEST(BridgeTest, EnvelopesAndBridgeScript) {
  // The second argument is already JSON and goes in unchanged: null stays bare, and a text must
  // bring its own quotes.
  EXPECT_EQ(reply_envelope(true, "null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(false, R"("no")"), R"({"ok":false,"error":"no"})");
  // The embedded page-bridge.js, called with the window, the version and the recording switch
  // (only a driven test build keeps the page's calls).
  const std::string script = bridge_script();
  EXPECT_TRUE(script.starts_with("(\n// The bridge")) << script.substr(0, 40);
  EXPECT_NE(script.find("function installPageBridge(window, version, recordCalls)"),
            std::string::npos);
  // The script's function stands in brackets and is called on the spot. The newline before the
  // closing bracket keeps a line comment at the end of the source from swallowing it. The version
  // is spelled out here, so both lines have to follow a version change.
  EXPECT_TRUE(script.ends_with("\n)(window, \"0.4.33\", false);\n"));
  EXPECT_TRUE(bridge_script(true).ends_with("\n)(window, \"0.4.33\", true);\n"));
}

// Records the emit calls the routing hands on.
struct RecordingEmits : EmitPort {
  // One entry per call, written as event@target:payload, with * when the call names no target.
  std::vector<std::string> got;
  void emit_now(const EmitCall& call) override {
    got.push_back(call.event + "@" + call.target.value_or("*") + ":" + call.payload_json);
  }
};

class RouteTest : public calls::CallTest {
 protected:
  // One body for each window's side of the permission table. The first answers with the label it
  // was given, which shows that the calling window reaches the body. list_hosts gets no body on
  // purpose, for the row that expects "not found".
  void SetUp() override {
    dispatcher.attach<CommandId::get_state>(
        sync_body([](Window w) -> CommandResult { return answer_text(w->label()); }));
    dispatcher.attach<CommandId::panel_visible>(
        sync_body([](Arg<"visible", bool> v) -> CommandResult { return answer_bool(v.value); }));
  }
  // Sends one message as the window of that label and returns its answer. The message is a copy,
  // since routing zeroes it, and the answers are counted before and after so that a missing or a
  // second answer fails in whichever test called.
  calls::Answered route(std::string_view label, std::string message) {
    auto window = std::make_shared<calls::TestWindow>(std::string(label));
    const std::size_t before = answers.got.size();
    // The responder is handed over with the call. The attached bodies are synchronous, so the
    // answer can be checked straight after this returns, without waiting.
    route_page_call(std::span<char>(message.data(), message.size()), window,
                    std::make_unique<calls::TestResponder>(answers, "route"), dispatcher, emits);
    EXPECT_EQ(message, std::string(message.size(), '\0')) << "the posted text is zeroed";
    EXPECT_EQ(answers.got.size(), before + 1) << "every call is answered once, at once";
    return last();
  }
  RecordingEmits emits;
};

// (window, message) → reply, without a display: the permission of each window, the emit call of
// `main`, a permitted command without a body, and messages that do not parse.
TEST_F(RouteTest, WindowAndMessageGiveTheReply) {
  struct Case {
    std::string_view label;
    std::string_view message;
    bool ok;
    std::string_view json;
  };
  // The rows also fix the order of the checks. Parsing comes first: main sending panel_visible
  // with [] hears about the arguments, not about the permission. Permission comes before the
  // search for a body: no_such is refused by the ACL, while list_hosts, which main may call, is
  // not found.
  const Case cases[] = {
      {"main", R"({"cmd":"get_state"})", true, R"("main")"},
      {"panel", R"({"cmd":"get_state"})", false, R"("Command get_state not allowed by ACL")"},
      {"panel", R"({"cmd":"panel_visible","args":{"visible":true}})", true, "true"},
      {"main", R"({"cmd":"panel_visible","args":{"visible":true}})", false,
       R"("Command panel_visible not allowed by ACL")"},
      {"", R"({"cmd":"get_state"})", false, R"("Command get_state not allowed by ACL")"},
      {"main", R"({"cmd":"list_hosts"})", false, R"("Command list_hosts not found")"},
      {"main", R"({"cmd":"no_such"})", false, R"("Command no_such not allowed by ACL")"},
      {"main", R"({"cmd":"Get_state"})", false, R"("Command Get_state not allowed by ACL")"},
      {"main", R"({"cmd":"shell:emit","args":{"event":"x","payload":{"a":1}}})", true, "null"},
      {"main", R"({"cmd":"shell:emit","args":{"event":"y","payload":2,"target":"panel"}})", true,
       "null"},
      {"main", R"({"cmd":"shell:emit","args":{"event":1}})", false,
       R"("emit: the event name is not a text")"},
      {"main", R"({"cmd":"shell:emit","args":{"event":"z","target":5}})", false,
       R"("emit: the target is not a text")"},
      {"panel", R"({"cmd":"shell:emit","args":{"event":"x"}})", false,
       R"("Command shell:emit not allowed by ACL")"},
      {"main", R"({"cmd":"panel_visible","args":[]})", false,
       R"("invalid message: the arguments are not an object")"},
      {"main", R"([1])", false, R"("invalid message: not an object")"},
      {"main", "{\"cmd\":\"\xff\"}", false, R"("invalid message: not UTF-8")"},
      {"main", R"({"cmd":"get_state"} x)", false,
       R"("invalid message: not JSON, or nested too deep")"},
      {"panel", R"({"args":{}})", false, R"("invalid message: no command name")"},
  };
  // All rows run on one fixture, so the recorded emit calls add up until the check after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.message));
    const auto got = route(c.label, std::string(c.message));
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.json, c.json);
  }
  EXPECT_EQ(emits.got, (std::vector<std::string>{R"(x@*:{"a":1})", "y@panel:2"}))
      << "only the two well-formed emit calls of main are handed on";
}

// The arguments' members given twice go with the call to its body, which may refuse them.
TEST_F(RouteTest, RepeatedMembersReachTheBody) {
  std::vector<std::string> seen;
  // Built from a raw SyncBody because the body needs the invocation itself to read the repeats. It
  // then has to resolve the call on its own, or route() would miss its one answer.
  dispatcher.attach<CommandId::set_theme>(SyncBody{[&](Invocation&& inv, DispatchContext&) {
    seen = inv.repeated();
    inv.resolve("null");
  }});
  EXPECT_TRUE(route("main", R"({"cmd":"set_theme","args":{"theme":"a","theme":"b"}})").ok);
  EXPECT_EQ(seen, std::vector<std::string>{"/theme"});
}

}  // namespace
}  // namespace corvane

/*
 * Checks the text exchanged with the panel page. An incoming call, a name plus a JSON payload, is
 * reduced to a kind and an action; outgoing results and events become single lines of text. The
 * expected lines are spelled out byte for byte, so a change of key order, spacing or escaping
 * fails here.
 */
#include "corvane/panel/bridge.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace corvane::panel {
namespace {

using Kind = PanelCall::Kind;

TEST(PanelBridge, OnlyTheTwoCallsAreRecognised) {
  const struct {
    const char* name;
    const char* payload;
    // An empty initialiser is the result for a call that is not recognised. A ready call ignores
    // its payload, while an action needs a JSON object whose "action" is a string, even an empty
    // one; other keys are ignored.
    PanelCall call;
  } cases[] = {
      {"panel_ready", "{}", {Kind::Ready, ""}},
      {"panel_ready", "not json", {Kind::Ready, ""}},
      {"panel_action", R"({"action":"audio"})", {Kind::Action, "audio"}},
      {"panel_action", R"({"action":"volume 50 save","lag":3})", {Kind::Action, "volume 50 save"}},
      {"panel_action", R"({"action":""})", {Kind::Action, ""}},
      {"panel_visible", R"({"visible":true})", {}},
      {"panel_extent", R"({"action":"audio"})", {}},
      {"panel_readyx", "{}", {}},
      {"", "{}", {}},
      {"panel_action", "{}", {}},
      {"panel_action", R"({"act":"audio"})", {}},
      {"panel_action", R"({"action":5})", {}},
      {"panel_action", R"({"action":null})", {}},
      {"panel_action", R"({"action":["audio"]})", {}},
      {"panel_action", R"(["audio"])", {}},
      {"panel_action", R"("audio")", {}},
      {"panel_action", R"({"action":"audio")", {}},
      {"panel_action", "audio", {}},
      {"panel_action", "", {}},
      {"panel_action", "{\"action\":\"a\xff\"}", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_panel_call(c.name, c.payload), c.call) << c.name << " " << c.payload;
}

TEST(PanelBridge, ReplyLinesAreOneLineOfCompactJson) {
  nlohmann::json object = nlohmann::json::object();
  // Inserted as b, then a, yet written as a, then b: nlohmann::json keeps object keys sorted.
  object["b"] = 1;
  object["a"] = 2;
  EXPECT_EQ(panel_reply_line(7, object), R"(panel reply 7 ok {"a":2,"b":1})");
  EXPECT_EQ(panel_reply_line(2, nlohmann::json(true)), "panel reply 2 ok true");
  EXPECT_EQ(panel_reply_line(std::numeric_limits<std::uint64_t>::max(), nlohmann::json(false)),
            "panel reply 18446744073709551615 ok false");
  // Error text is written as a JSON string, so a line break becomes \n and cannot split the reply.
  // A byte that is not UTF-8 turns into U+FFFD.
  const struct {
    const char* error;
    const char* line;
  } errors[] = {
      {"x\"y", R"(panel reply 7 err "x\"y")"},
      {"a\\b", R"(panel reply 7 err "a\\b")"},
      {"one\ntwo\r", R"(panel reply 7 err "one\ntwo\r")"},
      {"unknown panel call", R"(panel reply 7 err "unknown panel call")"},
      {"bad \xff byte", "panel reply 7 err \"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& e : errors)
    EXPECT_EQ(panel_reply_line(7, std::unexpected(std::string(e.error))), e.line) << e.error;

  // A value the library cannot write: the "err" form carries its text.
  nlohmann::json bad = nlohmann::json::object();
  bad["text"] = "\xff";
  const std::string line = panel_reply_line(9, bad);
  EXPECT_TRUE(line.starts_with("panel reply 9 err \"")) << line;
  EXPECT_NE(line.find("invalid UTF-8 byte"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(PanelBridge, EmitLines) {
  EXPECT_EQ(panel_emit_line("panel-ui", nlohmann::json("edge")), R"(panel emit panel-ui "edge")");
}

}  // namespace
}  // namespace corvane::panel

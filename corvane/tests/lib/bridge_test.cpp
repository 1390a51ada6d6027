/*
 * Checks the exchange with the page: a posted JSON message is parsed into a command with
 * arguments, and replies and the bridge script are built as text. Parsing takes a writable span
 * because it zeroes the posted text, which may hold a PIN.
 */
#include "corvane/core/bridge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Takes the text by value, so the zeroing hits this copy and the caller's string can still be
// printed when a check fails.
std::expected<PageCall, std::string> parse(std::string text) {
  return parse_page_message(std::span<char>(text.data(), text.size()));
}

TEST(BridgeTest, MessageParsingAndZeroing) {
  std::string text = R"({"cmd":"get_state","args":{"pin":"123456"}})";
  auto call = parse_page_message(std::span<char>(text.data(), text.size()));
  ASSERT_TRUE(call);
  EXPECT_EQ(zv::control::view_of(call->cmd), "get_state");
  EXPECT_EQ(call->args["pin"].get<zv::control::WipedString>(), "123456");
  EXPECT_EQ(text, std::string(text.size(), '\0'));  // the posted text is zeroed once parsed

  EXPECT_TRUE(call->repeated.empty());

  // A member given twice within the arguments is kept once, and named.
  std::string twice =
      R"({"cmd":"connect","cmd":"connect","args":{"request":{"pin":"111111","pin":"222222"}}})";
  auto repeated = parse_page_message(std::span<char>(twice.data(), twice.size()));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->repeated, std::vector<std::string>{"/request/pin"})
      << "only the arguments' repeats, relative to them";
  EXPECT_EQ(twice, std::string(twice.size(), '\0'));

  // "args" may be absent or null; another kind that is not an object, such as the array below, is
  // refused.
  EXPECT_TRUE(parse(R"({"cmd":"x"})"));
  EXPECT_TRUE(parse(R"({"cmd":"x","args":null})"));
  for (std::string bad :
       {std::string("1"), std::string("[]"), std::string(R"({"args":{}})"),
        std::string(R"({"cmd":1,"args":{}})"), std::string(R"({"cmd":"x","args":[]})"),
        std::string("{\"cmd\":\"\xff\"}"), std::string(R"({"cmd":"x"} x)"),
        std::string(200, '[') + std::string(200, ']')}) {
    auto r = parse(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("invalid message: "));
    }
  }
}

TEST(BridgeTest, EnvelopesAndBridgeScript) {
  // The second argument is finished JSON and is inserted as it stands, so a string must arrive
  // with its quotes.
  EXPECT_EQ(reply_envelope(true, "null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(false, R"("no")"), R"({"ok":false,"error":"no"})");
  EXPECT_NE(bridge_script().find(R"(P.resolve("0.4.33"))"), std::string::npos);
  // Only a driven test build keeps the page's calls.
  EXPECT_NE(bridge_script().find("var record = false ?"), std::string::npos);
  EXPECT_NE(bridge_script(true).find("var record = true ?"), std::string::npos);
}

}  // namespace
}  // namespace corvane

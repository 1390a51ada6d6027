#include <gtest/gtest.h>

#include <string>

#include "corvane/session/connect_request.hpp"
#include "zv/control/json_reader.hpp"

namespace corvane::session {
namespace {

TEST(ConnectRequest, TheFormAsAnObjectOrAnArray) {
  const auto empty = read_connect_request_text("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, ConnectRequest{}) << "every member may be missing";

  const auto full = read_connect_request_text(
      R"({"mode":" ID ","address":" a:1 ","server":"rv.example:7301","id":"0 01 234 567",)"
      R"("pin":" 123456","fingerprint":"ZV1-AB","local_cursor":true,"extra":[1,{"x":null}]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mode, ConnectMode::id);
  EXPECT_EQ(full->address, " a:1 ") << "the texts are kept as sent";
  EXPECT_EQ(full->id, "0 01 234 567");
  EXPECT_EQ(full->pin.view(), " 123456");
  EXPECT_TRUE(full->local_cursor);

  const auto array = read_connect_request_text(R"(["id", "", "", "42", "", "", false])");
  const auto object = read_connect_request_text(R"({"mode":"id","id":"42"})");
  ASSERT_TRUE(array && object);
  EXPECT_EQ(*array, *object);
  const auto short_array = read_connect_request_text(R"(["Id", "", "srv:1"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->mode, ConnectMode::id) << "ASCII letter case plays no part";
  EXPECT_EQ(short_array->server, "srv:1");
  EXPECT_FALSE(short_array->local_cursor) << "missing trailing members take their defaults";

  for (const char* mode : {R"({"mode":"address"})", R"({"mode":""})", R"({"mode":"i d"})"}) {
    const auto r = read_connect_request_text(mode);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, ConnectMode::address) << mode;
  }
}

TEST(ConnectRequest, BadFormsAreRefusedWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message;
  } const cases[] = {
      {R"({"pin":null})", "invalid type: null, expected a string"},
      {R"({"pin":123456})", "invalid type: integer, expected a string"},
      {R"({"local_cursor":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"address":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"pin":"111111","pin":"222222"})", "duplicate field `pin`"},
      {R"({"mode":"id","id":"1","mode":"address"})", "duplicate field `mode`"},
      {R"(["", "", "", "", "", "", false, 1])",
       "invalid length 8, expected struct ConnectRequest with 7 elements"},
      {R"(["", "", "", "", null])", "invalid type: null, expected a string"},
      {R"("text")", R"(invalid type: string "text", expected struct ConnectRequest)"},
      {R"(null)", "invalid type: null, expected struct ConnectRequest"},
      {R"({"pin":"1")", "the connect form is not JSON"},
  };
  for (const auto& c : cases) {
    const auto r = read_connect_request_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
    EXPECT_EQ(r.error().find("123456"), std::string::npos) << "a PIN is never quoted back";
  }
  // Repeats elsewhere are not the form's own members.
  EXPECT_TRUE(read_connect_request_text(R"({"extra":{"a":1,"a":2},"other":1,"other":2})"));
}

TEST(ConnectRequest, TheParsedFormWithTheRepeatsItsTextHad) {
  auto value = zv::control::parse_json_text(R"({"pin":"1","id":"2"})");
  ASSERT_TRUE(value);
  const std::vector<std::string> repeated{"id"};
  const auto r = read_connect_request(*value, repeated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `id`");
  EXPECT_TRUE(read_connect_request(*value));
}

TEST(ConnectRequest, TargetsAndHostKeys) {
  auto by_id = read_connect_request_text(
      R"({"mode":"id","server":" rv:1 ","id":"0 01 234 567","pin":"123456","fingerprint":" ZV1-X "})");
  ASSERT_TRUE(by_id);
  const ConnectTarget t = new_connect_target(*by_id);
  EXPECT_EQ(t, (ConnectTarget{ConnectMode::id, "", "rv:1", "0 01 234 567", "ZV1-X", false}));
  EXPECT_EQ(host_key(t), "id:1234567");

  auto by_address = read_connect_request_text(R"({"address":"\u00a0host.example:47989 \t"})");
  ASSERT_TRUE(by_address);
  EXPECT_EQ(host_key(new_connect_target(*by_address)), "host.example:47989");
  EXPECT_EQ(host_key(new_connect_target(ConnectRequest{})), "");
}

}  // namespace
}  // namespace corvane::session

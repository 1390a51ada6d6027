// The desktop application's reading of replies, through both entry points: the text of a
// control line (members in text order, repeats seen) and the parsed object of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "reply_fixtures.hpp"
#include "zv/control/frame.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/control/reply_decode.hpp"

namespace zv::control {
namespace {

// One text and what it decodes to: the reply written back as the host would write it, or the
// failure's word; `from_value` when the parsed object decodes otherwise (a repeat read as its
// last value, another first fault in name order); `names` a text the diagnostic must hold.
struct DecodeRow {
  std::string text;
  std::string want;
  std::string from_value = {};
  std::string names = {};
};

std::string outcome_of(const std::expected<Reply, ReplyDecodeError>& r) {
  return r ? reply_text(*r) : std::string(kind_word(r.error().kind));
}

void run_rows(const std::vector<DecodeRow>& rows) {
  for (const auto& row : rows) {
    const auto text = deserialize_reply(row.text);
    EXPECT_EQ(outcome_of(text), row.want) << row.text;
    if (!text && !row.names.empty()) {
      EXPECT_NE(text.error().diagnostic.find(row.names), std::string::npos)
          << row.text << "\n"
          << text.error().diagnostic;
    }
    auto parsed = parse_json_text(row.text);
    if (!parsed) {
      EXPECT_EQ(row.want, "syntax") << row.text;
      continue;
    }
    const auto value = deserialize_reply_value(std::move(*parsed));
    EXPECT_EQ(outcome_of(value), row.from_value.empty() ? row.want : row.from_value) << row.text;
    EXPECT_TRUE(parsed->empty() || parsed->is_null()) << "the parsed value is consumed";
  }
}

std::string nested_in_extra(int depth) {
  return R"({"type":"Subscribed","id":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}";
}

const std::string kAck =
    R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1","caller_session":2,"console_session":null})";
std::string ack_with_level(std::string_view level) {
  return R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":)" +
         std::string(level) + R"(,"caller_session":2})";
}
const std::string kAckT2 =
    R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t2","caller_session":2,"console_session":null})";
const std::string kDenied = R"({"type":"Error","id":7,"code":"denied","message":"..."})";
std::string error_with(std::string_view more) {
  return R"({"type":"Error","id":7,"code":"denied","message":"...",)" + std::string(more) + "}";
}

TEST(ControlReplyDecode, DispatchHandshakeSubscriptionLagAndError) {
  const std::string sub3 = R"({"type":"Subscribed","id":3})";
  const std::string sub = R"({"type":"Subscribed","id":)";
  run_rows({
      // The tag anywhere, other members ignored whatever they hold.
      {sub3, sub3},
      {R"({"id":3,"type":"Subscribed"})", sub3},
      {R"({"type":"Subscribed","id":3,"extra":[1,{}],"more":{"type":"Lagged"}})", sub3},
      {R"(  {"id":3,"type":"Subscribed"} )"
       "\r\n\t",
       sub3},
      // The tag itself.
      {R"({"id":3})", "missing_member", "", "`type`"},
      {"{}", "missing_member", "", "`type`"},
      {R"({"type":"subscribed","id":3})", "unmatched_name", "", "`HelloAck`, `Status`"},
      {R"({"type":"Quit","id":3})", "unmatched_name"},
      {R"({"type":2,"id":3})", "invalid_type", "", "variant identifier"},
      {R"({"type":{"Subscribed":null},"id":3})", "invalid_type"},
      {R"({"type":null,"id":3})", "invalid_type"},
      {R"({"type":"Subscribed","id":1,"id":2})", "duplicate_member", sub + "2}", "`id`"},
      {R"({"type":"Lagged","type":"Lagged","dropped":1})", "duplicate_member",
       R"({"type":"Lagged","dropped":1})", "`type`"},
      // A repeat the variant ignores passes either way.
      {R"({"type":"Subscribed","id":3,"x":1,"x":2})", sub3},
      // Not an object or an array.
      {R"("Subscribed")", "invalid_type", "", "internally tagged enum Reply"},
      {"7", "invalid_type"},
      {"true", "invalid_type"},
      {"null", "invalid_type"},
      // The array form: the tag first, then the fields in order.
      {R"(["Lagged",7])", R"({"type":"Lagged","dropped":7})"},
      {R"(["Lagged"])", "invalid_length", "", "struct variant Reply::Lagged with 1 element"},
      {R"(["Lagged",7,8])", "surplus_elements"},
      {"[]", "missing_member", "", "`type`"},
      {"[7]", "invalid_type", "", "variant identifier"},
      {R"(["Error","internal"])", "invalid_type", "", "struct variant Reply::Error"},
      {R"(["Error",7,"denied","..."])", "invalid_type"},
      {R"(["Subscribed",5])", sub + "5}"},
      // Integers: within the width, without fraction or exponent.
      {sub + "4294967295}", sub + "4294967295}"},
      {sub + "4294967296}", "invalid_value"},
      {sub + "-1}", "invalid_value"},
      {sub + "1.0}", "invalid_type"},
      {sub + "1e3}", "invalid_type"},
      {sub + "18446744073709551616}", "invalid_type"},
      {sub + R"("1"})", "invalid_type"},
      {sub + "null}", "invalid_type"},
      {sub + "true}", "invalid_type"},
      {sub + "[1]}", "invalid_type"},
      // Syntax: only for text; 127 levels of nesting are read, 128 are not.
      {R"({"type":"Subscribed","id":1)", "syntax"},
      {R"({"type":"Subscribed","id":1} x)", "syntax"},
      {R"({"type":"Subscribed","id":01})", "syntax"},
      {"", "syntax"},
      {nested_in_extra(126), R"({"type":"Subscribed","id":1})"},
      {nested_in_extra(127), "syntax"},
      // HelloAck: optional console session and mode, null the same as absent.
      {kAck, kAck},
      {kAck.substr(0, kAck.size() - 1) + R"(,"mode":"app"})",
       kAck.substr(0, kAck.size() - 1) + R"(,"mode":"app"})"},
      {kAck.substr(0, kAck.size() - 1) + R"(,"mode":null})", kAck},
      {ack_with_level(R"("t1")"), kAck},
      {kAck.substr(0, kAck.size() - 1) + R"(,"mode":"App"})", "unmatched_name", "",
       "`service`, `app`"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1"})",
       "missing_member", "", "`caller_session`"},
      {R"({"type":"HelloAck","service_version":"x","level":"t1","caller_session":2})",
       "missing_member", "", "`id`"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1","caller_session":null})",
       "invalid_type"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1","caller_session":-2})",
       "invalid_value"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1","caller_session":2,"console_session":4294967296})",
       "invalid_value"},
      {R"({"type":"HelloAck","id":1,"proto":-1,"service_version":"x","level":"t1","caller_session":2})",
       "invalid_value"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":null,"level":"t1","caller_session":2})",
       "invalid_type"},
      // Enumerations: a word, or an object of one member whose value is null or {}.
      {ack_with_level(R"({"t2":null})"), kAckT2},
      {ack_with_level(R"({"t2":{}})"), kAckT2},
      {ack_with_level(R"("T1")"), "unmatched_name", "", "`t0`, `t1`, `t2`"},
      {ack_with_level(R"("t3")"), "unmatched_name"},
      {ack_with_level(R"({"t3":null})"), "unmatched_name"},
      {ack_with_level(R"({"t1":0})"), "invalid_type"},
      {ack_with_level(R"({"t1":{"x":1}})"), "invalid_type"},
      {ack_with_level(R"({"t1":null,"t2":null})"), "invalid_value", "", "map with a single key"},
      {ack_with_level("{}"), "invalid_value"},
      {ack_with_level("1"), "invalid_type", "", "string or map"},
      {ack_with_level("null"), "invalid_type"},
      {ack_with_level(R"(["t1"])"), "invalid_type"},
      // HelloAck as an array: the first six fields needed, console session as null.
      {R"(["HelloAck",1,1,"x","t2",2,null])", kAckT2},
      {R"(["HelloAck",1,1,"x","t2",2,null,"service"])",
       kAckT2.substr(0, kAckT2.size() - 1) + R"(,"mode":"service"})"},
      {R"(["HelloAck",1,1,"x","t2",2,null,null])", kAckT2},
      {R"(["HelloAck",1,1,"x","t2",2])", "invalid_length", "",
       "struct variant Reply::HelloAck with 7 elements"},
      {R"(["HelloAck",1,1,"x","t2",2,null,"app",1])", "surplus_elements"},
      // Subscribed and Lagged.
      {R"({"type":"Subscribed","id":0})", R"({"type":"Subscribed","id":0})"},
      {R"({"type":"Subscribed"})", "missing_member", "", "`id`"},
      {R"({"type":"Lagged","dropped":18446744073709551615})",
       R"({"type":"Lagged","dropped":18446744073709551615})"},
      {R"({"type":"Lagged","dropped":-1})", "invalid_value"},
      {R"({"type":"Lagged","dropped":1.5})", "invalid_type"},
      {R"({"type":"Lagged"})", "missing_member", "", "`dropped`"},
      // Error: the flattened record, object form only.
      {kDenied, kDenied},
      {error_with(R"("supported":[1])"), error_with(R"("supported":[1])")},
      {error_with(R"("supported":[])"), error_with(R"("supported":[])")},
      {error_with(R"("supported":null,"fields":null)"), kDenied},
      {error_with(R"("fields":{"video.fps":"invalid_value"})"),
       error_with(R"("fields":{"video.fps":"invalid_value"})")},
      {error_with(R"("fields":{"b":"x","a":"y","b":"z"})"),
       error_with(R"("fields":{"a":"y","b":"z"})")},
      {error_with(R"("fields":{"video.fps":1})"), "invalid_type"},
      {error_with(R"("fields":["video.fps"])"), "invalid_type"},
      {error_with(R"("supported":[1,-1])"), "invalid_value"},
      {error_with(R"("supported":[4294967296])"), "invalid_value"},
      {error_with(R"("supported":[1.0])"), "invalid_type"},
      {error_with(R"("supported":1)"), "invalid_type"},
      {error_with(R"("request":"SetPin","level":"t9")"), kDenied},
      {R"({"type":"Error","id":7,"code":"timeout","message":"..."})", "unmatched_name", "",
       "`unsupported_proto`, `unknown_type`, `bad_request`, `denied`, `not_found`, `invalid`, "
       "`conflict`, `rate_limited`, `io`, `internal`"},
      {R"({"type":"Error","id":7,"code":1,"message":"..."})", "invalid_type"},
      {R"({"type":"Error","id":7,"code":{"denied":null},"message":"..."})", kDenied},
      {R"({"type":"Error","id":7,"code":"denied"})", "missing_member", "", "`message`"},
      {R"({"type":"Error","message":"...","code":"denied"})", "missing_member", "", "`id`"},
      // Faults in more than one member: the text reports the first in its order, the parsed
      // value the first in name order.
      {R"({"type":"Error","message":1,"id":-1,"code":"denied"})", "invalid_type", "invalid_value"},
      // A nested record as an array inside an object, and the reverse.
      {R"({"type":"ClientConnected","client":[5,"fp","relay",null,1,2]})",
       R"({"type":"ClientConnected","client":{"session":5,"client_fingerprint":"fp","path":"relay","peer_ip":null,"since_unix":1,"duration_s":2}})"},
      {R"(["ClientConnected",{"session":5,"client_fingerprint":"fp","path":"relay","since_unix":1,"duration_s":2}])",
       R"({"type":"ClientConnected","client":{"session":5,"client_fingerprint":"fp","path":"relay","peer_ip":null,"since_unix":1,"duration_s":2}})"},
  });
}

// What the fixtures' replies come back as: the status's clients in the order the host writes
// them, and no request name (which the host keeps for its log and never sends).
Reply as_written(Reply r) {
  if (auto* s = std::get_if<Status>(&r))
    std::ranges::stable_sort(s->report.clients, {}, [](const Client& c) { return c.session; });
  if (auto* e = std::get_if<ErrorRecord>(&r)) e->request_name.reset();
  return r;
}

TEST(ControlReplyDecode, EveryWrittenReplyDecodesEqualThroughBothEntryPoints) {
  for (const auto& golden : fixtures::reply_goldens()) {
    const Reply want = as_written(golden.reply);
    const auto text = deserialize_reply(golden.text);
    ASSERT_TRUE(text) << golden.text << "\n" << text.error().diagnostic;
    EXPECT_TRUE(*text == want) << golden.text;
    auto parsed = parse_json_text(golden.text);
    ASSERT_TRUE(parsed);
    const auto value = deserialize_reply_value(std::move(*parsed));
    ASSERT_TRUE(value) << golden.text << "\n" << value.error().diagnostic;
    EXPECT_TRUE(*value == want) << golden.text;
    // The frame the host sends, read the way the control client reads it.
    auto frame = encode_control_frame(golden.reply);
    ASSERT_TRUE(frame);
    auto body = decode_frame_body(std::span(*frame).subspan(4));
    ASSERT_TRUE(body);
    const auto framed = deserialize_reply_value(std::move(*body));
    ASSERT_TRUE(framed);
    EXPECT_TRUE(*framed == want) << golden.text;
    wipe_and_free_bytes(*frame);
  }
}

TEST(ControlReplyDecode, TextFailuresTellWhereAndParsedOnesDoNot) {
  const auto bad_id = deserialize_reply("{\"type\":\"Subscribed\",\n  \"id\":-1}");
  ASSERT_FALSE(bad_id);
  EXPECT_NE(bad_id.error().diagnostic.find("line 2 column 9"), std::string::npos)
      << bad_id.error().diagnostic;
  const auto cut = deserialize_reply("{\"type\":\n\n\"Subscr");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ReplyDecodeError::Kind::Syntax);
  EXPECT_NE(cut.error().diagnostic.find("line 3"), std::string::npos) << cut.error().diagnostic;
  auto parsed = parse_json_text("{\"type\":\"Subscribed\",\n  \"id\":-1}");
  ASSERT_TRUE(parsed);
  const auto value = deserialize_reply_value(std::move(*parsed));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, ReplyDecodeError::Kind::InvalidValue);
  EXPECT_EQ(value.error().diagnostic.find("line"), std::string::npos) << value.error().diagnostic;
}

}  // namespace
}  // namespace zv::control

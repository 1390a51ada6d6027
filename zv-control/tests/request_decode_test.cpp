#include <gtest/gtest.h>

#include <string>

#include "zv/control/hello.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/control/request.hpp"

namespace zv::control {
namespace {

// The level a row is decoded at; Every runs it with no level and at t0, t1 and t2.
enum class At : std::uint8_t { None, T0, T1, T2, Every };

struct Row {
  std::string text;
  At at;
  std::string_view want;  // the request's "type" when it decodes, else the error word
  std::uint32_t id;       // the request's id or the error's
};

std::vector<std::optional<AccessLevel>> levels_of(At at) {
  switch (at) {
    case At::None:
      return {std::nullopt};
    case At::T0:
      return {AccessLevel::T0};
    case At::T1:
      return {AccessLevel::T1};
    case At::T2:
      return {AccessLevel::T2};
    case At::Every:
      return {std::nullopt, AccessLevel::T0, AccessLevel::T1, AccessLevel::T2};
  }
  return {};
}

std::pair<std::string, std::uint32_t> outcome(const std::string& text,
                                              std::optional<AccessLevel> level) {
  auto value = parse_json_text(text);
  if (!value) return {"<not json>", 0};
  auto r = decode_request_value(*value, level);
  wipe_json_value(*value);
  if (r) return {std::string(request_name(*r)), request_id(*r)};
  return {std::string(wire_name(r.error().code)), r.error().id};
}

std::string keys_config(int set, int unset) {
  std::string s = R"({"type":"SetConfig","id":6,"base_revision":"absent","set":{)";
  for (int i = 0; i < set; ++i) s += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":1");
  s += R"(},"unset":[)";
  for (int i = 0; i < unset; ++i) s += (i ? "," : "") + ("\"u" + std::to_string(i) + "\"");
  return s + "]}";
}

TEST(ControlRequest, DecodingTable) {
  const std::string fps_only =
      R"({"type":"SetConfig","id":5,"base_revision":"r","set":{"video.fps":60},"unset":[]})";
  const std::vector<Row> rows = {
      // Not an object, or an empty one.
      {"[]", At::Every, "bad_request", 0},
      {"{}", At::Every, "bad_request", 0},
      {"7", At::Every, "bad_request", 0},
      // The reply id: only a plain integer below 2^32.
      {R"({"type":"GetStatus","id":7,"pin":"123456","whatever":[1]})", At::Every, "GetStatus", 7},
      {R"({"id":7,"whatever":null,"type":"GetStatus"})", At::Every, "GetStatus", 7},
      {R"({"type":"GetStatus"})", At::Every, "bad_request", 0},
      {R"({"type":"GetStatus","id":0})", At::Every, "bad_request", 0},
      {R"({"type":"GetStatus","id":4294967295})", At::Every, "GetStatus", 4294967295u},
      {R"({"type":"GetStatus","id":4294967296})", At::Every, "bad_request", 0},
      {R"({"type":"GetStatus","id":7.0})", At::Every, "bad_request", 0},
      {R"({"type":"GetStatus","id":7e0})", At::Every, "bad_request", 0},
      {R"({"type":"GetStatus","id":-7})", At::Every, "bad_request", 0},
      {R"({"type":"GetStatus","id":-0})", At::Every, "bad_request", 0},
      {R"({"type":"GetStatus","id":"7"})", At::Every, "bad_request", 0},
      {R"({"type":"GetStatus","id":1,"id":8})", At::Every, "GetStatus", 8},
      // The kind.
      {R"({"type":3,"id":7})", At::Every, "bad_request", 7},
      {R"({"id":7})", At::Every, "bad_request", 7},
      {R"({"type":"Reboot","id":7})", At::Every, "unknown_type", 7},
      {R"({"type":"getstatus","id":7})", At::Every, "unknown_type", 7},
      {R"({"type":"Quit","id":7})", At::Every, "unknown_type", 7},
      {R"({"type":"Subscribe","id":2})", At::Every, "Subscribe", 2},
      {R"({"type":"GetConfig","id":2})", At::Every, "GetConfig", 2},
      // Levels before the body.
      {R"({"type":"SetPin","id":3})", At::T0, "denied", 3},
      {R"({"type":"SetPin","id":3})", At::T1, "denied", 3},
      {R"({"type":"SetPin","id":3})", At::T2, "bad_request", 3},
      {R"({"type":"SetPin","id":3})", At::None, "bad_request", 3},
      {R"({"type":"SetPin","id":3,"pin":"012345"})", At::T2, "SetPin", 3},
      {R"({"type":"DisconnectClient","id":3,"session":"x"})", At::T0, "denied", 3},
      {R"({"type":"DisconnectClient","id":3,"session":"x"})", At::T1, "bad_request", 3},
      {R"({"type":"DisconnectClient","id":3,"session":18446744073709551615})", At::T1,
       "DisconnectClient", 3},
      {R"({"type":"DisconnectClient","id":3,"session":18446744073709551616})", At::T1,
       "bad_request", 3},
      {R"({"type":"DisconnectClient","id":3,"session":-1})", At::T1, "bad_request", 3},
      // SetConfig: t1 when the raw object names "video.fps" alone.
      {fps_only, At::T1, "SetConfig", 5},
      {fps_only, At::T0, "denied", 5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{"video.fps":60,"audio.bitrate_kbps":96},"unset":[]})",
       At::T1, "denied", 5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{},"unset":[]})", At::T1, "denied",
       5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{},"unset":[]})", At::T2,
       "SetConfig", 5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{"video.fps":60},"unset":["video.fps"]})",
       At::T1, "SetConfig", 5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":["video.fps"],"unset":["video.fps"]})",
       At::T1, "denied", 5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":["video.fps"],"unset":["video.fps"]})",
       At::T2, "bad_request", 5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{"video.fps":60},"unset":[1]})",
       At::T1, "denied", 5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{"video.fps":60}})", At::T1,
       "bad_request", 5},
      {R"({"type":"SetConfig","id":5,"set":{"video.fps":60},"unset":[]})", At::T1, "bad_request",
       5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{"video.fps":-0},"unset":[]})",
       At::T1, "invalid", 5},
      // Validation.
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{},"unset":["log.dir"]})", At::T2,
       "invalid", 5},
      {R"({"type":"SetConfig","id":5,"base_revision":"r","set":{"encoder.backend":"software"},"unset":[]})",
       At::T2, "invalid", 5},
      {keys_config(20, 13), At::T2, "bad_request", 6},
      {keys_config(20, 12), At::T2, "invalid", 6},  // the count passes, the keys do not
      {keys_config(32, 0), At::T2, "invalid", 6},
      {keys_config(33, 0), At::None, "bad_request", 6},
      // Hello.
      {R"({"type":"Hello","id":1,"proto":1,"client":"corvane/1.2_3-4+x"})", At::Every, "Hello", 1},
      {R"({"type":"Hello","id":1,"proto":1,"client":")" + std::string(64, 'a') + "\"}", At::Every,
       "Hello", 1},
      {R"({"type":"Hello","id":1,"proto":1,"client":")" + std::string(65, 'a') + "\"}", At::Every,
       "bad_request", 1},
      {R"({"type":"Hello","id":1,"proto":1,"client":""})", At::Every, "bad_request", 1},
      {R"({"type":"Hello","id":1,"proto":1,"client":"a b"})", At::Every, "bad_request", 1},
      {R"({"type":"Hello","id":1,"proto":1,"client":"ж"})", At::Every, "bad_request", 1},
      {R"({"type":"Hello","id":1,"proto":2,"client":"a"})", At::Every, "Hello", 1},
      {R"({"type":"Hello","id":1,"client":"a"})", At::Every, "bad_request", 1},
      {R"({"type":"Hello","id":0,"proto":1,"client":"a"})", At::Every, "bad_request", 0},
  };
  for (const auto& row : rows)
    for (const auto level : levels_of(row.at)) {
      const auto [word, id] = outcome(row.text, level);
      EXPECT_EQ(word, row.want) << row.text << " at "
                                << (level ? std::string(name_of(*level)) : "none");
      EXPECT_EQ(id, row.id) << row.text;
    }
}

TEST(ControlRequest, RefusalsCarryTheirTextsAndDetails) {
  const auto decode = [](std::string_view text, std::optional<AccessLevel> level) {
    auto value = parse_json_text(text);
    EXPECT_TRUE(value) << text;
    return decode_request_value(*value, level);
  };
  auto denied = decode(R"({"type":"SetPin","id":3})", AccessLevel::T0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "недостаточно прав");
  EXPECT_EQ(denied.error().request_name, "SetPin");

  auto unknown = decode(R"({"type":"X","id":3})", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "неизвестный тип запроса");
  EXPECT_FALSE(unknown.error().request_name);

  auto fields = decode(
      R"({"type":"SetConfig","id":5,"base_revision":"r","set":{"video.fps":0,"log.dir":"/x","video.codec":"h264"},"unset":["nope","video.fps"]})",
      AccessLevel::T2);
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error().message, "неверные параметры");
  const std::map<std::string, std::string> want = {
      {"log.dir", "not_allowed"}, {"nope", "not_allowed"}, {"video.fps", "invalid_value"}};
  EXPECT_EQ(fields.error().fields, want);

  for (const char* pin : {"12345", "1234567", "12a456", " 123456", "１２３４５６"}) {
    auto r =
        decode(std::string(R"({"type":"SetPin","id":4,"pin":")") + pin + "\"}", AccessLevel::T2);
    ASSERT_FALSE(r) << pin;
    EXPECT_EQ(r.error().code, ControlErrorCode::Invalid) << pin;
    EXPECT_EQ(r.error().message, "неверные параметры");
    EXPECT_FALSE(r.error().fields);
  }
}

TEST(ControlRequest, DecodedMembers) {
  auto value = parse_json_text(
      R"({"type":"SetConfig","id":5,"base_revision":"abc","set":{"video.fps":60,"host.display":2},"unset":["video.fec","audio.enabled"]})");
  ASSERT_TRUE(value);
  auto r = decode_request_value(*value, AccessLevel::T2);
  ASSERT_TRUE(r);
  const auto& c = std::get<SetConfig>(*r);
  EXPECT_EQ(c.base_revision, "abc");
  ASSERT_EQ(c.set.size(), 2u);
  EXPECT_EQ(c.set.begin()->first, "host.display");  // by key bytes
  EXPECT_EQ(c.set.at("video.fps"), nlohmann::json(60u));
  EXPECT_EQ(c.unset, (std::vector<std::string>{"video.fec", "audio.enabled"}));
  EXPECT_FALSE(touches_only_fps(*r));
}

TEST(ControlRequest, TouchesOnlyFps) {
  const auto config = [](std::vector<std::string> set, std::vector<std::string> unset) {
    SetConfig c{1, "r", {}, std::move(unset)};
    for (auto& k : set) c.set.emplace(k, 30u);
    return Request(std::move(c));
  };
  EXPECT_TRUE(touches_only_fps(config({"video.fps"}, {})));
  EXPECT_TRUE(touches_only_fps(config({}, {"video.fps"})));
  EXPECT_TRUE(touches_only_fps(config({"video.fps"}, {"video.fps"})));
  EXPECT_FALSE(touches_only_fps(config({}, {})));
  EXPECT_FALSE(touches_only_fps(config({"video.fps"}, {"video.fec"})));
  EXPECT_FALSE(touches_only_fps(config({"Video.fps"}, {})));
  EXPECT_FALSE(touches_only_fps(GetStatus{1}));
}

TEST(ControlRequest, HelloGate) {
  using K = HelloOutcome::Kind;
  const HelloConnectionInfo info{AccessLevel::T1, 3, std::nullopt};
  const Request hello = Hello{9, 1, "app"};
  struct Case {
    std::uint8_t state;
    Request request;
    K want;
    std::uint8_t after;
  };
  const std::vector<Case> cases = {
      {0, hello, K::Ack, 1},
      {0, GetStatus{2}, K::Close, 2},
      {0, Hello{9, 2, "app"}, K::ErrorAndClose, 2},
      {0, Hello{9, 1, "a b"}, K::ErrorAndClose, 2},
      {1, GetStatus{2}, K::Proceed, 1},
      {1, hello, K::Close, 2},
      {2, hello, K::Close, 2},
      {2, GetStatus{2}, K::Close, 2},
  };
  for (const auto& c : cases) {
    std::uint8_t state = c.state;
    const auto out = handle_hello(state, c.request, info);
    EXPECT_EQ(out.kind, c.want) << int(c.state) << " " << request_name(c.request);
    EXPECT_EQ(state, c.after) << int(c.state) << " " << request_name(c.request);
    EXPECT_EQ(out.reply.has_value(), c.want == K::Ack || c.want == K::ErrorAndClose);
  }
  std::uint8_t state = 0;
  auto ack = handle_hello(state, hello, info);
  EXPECT_EQ(reply_text(*ack.reply),
            R"({"type":"HelloAck","id":9,"proto":1,"service_version":"0.4.33","level":"t1",)"
            R"("caller_session":3,"console_session":null})");
  state = 0;
  auto refused = handle_hello(state, Hello{9, 2, "app"}, info);
  EXPECT_EQ(
      reply_text(*refused.reply),
      R"({"type":"Error","id":9,"code":"unsupported_proto","message":"версия канала не поддерживается","supported":[1]})");
}

}  // namespace
}  // namespace zv::control

// The requests as the desktop application sends them: one exact frame each, read back equal
// by the host's own request decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zv/control/frame.hpp"
#include "zv/control/json_reader.hpp"

namespace zv::control {
namespace {

std::string text_of(const WipedBytes& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4);
}

std::uint32_t length_of(const WipedBytes& frame) {
  return static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
         static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
}

SetConfig config(std::uint32_t id, std::string revision = {}) {
  return SetConfig{id, std::move(revision), {}, {}};
}

TEST(ControlRequestEncode, FramesAreExact) {
  SetConfig sorted = config(9, "0123456789abcdef");
  sorted.set["video.fps"] = 30u;  // filled in this order, written in byte order of the keys
  sorted.set["audio.bitrate_kbps"] = 128u;
  sorted.set["host.display"] = nlohmann::json{{"b", nullptr}, {"a", {true, -1, 0.5, "x"}}};
  sorted.unset = {"video.codec", "audio.enabled", "video.codec"};
  const struct {
    Request request;
    std::string_view text;
  } cases[] = {
      {GetStatus{0}, R"({"type":"GetStatus","id":0})"},
      {Subscribe{2}, R"({"type":"Subscribe","id":2})"},
      {GetConfig{3}, R"({"type":"GetConfig","id":3})"},
      {Hello{1, kControlProto, std::string(kCorvaneClient)},
       R"({"type":"Hello","id":1,"proto":1,"client":"corvane/0.4.33"})"},
      {GetStatus{4294967295u}, R"({"type":"GetStatus","id":4294967295})"},
      {DisconnectClient{6, 18446744073709551615u},
       R"({"type":"DisconnectClient","id":6,"session":18446744073709551615})"},
      {SetPin{7, SecretText("123456")}, R"({"type":"SetPin","id":7,"pin":"123456"})"},
      {config(5), R"({"type":"SetConfig","id":5,"base_revision":"","set":{},"unset":[]})"},
      {sorted,
       R"({"type":"SetConfig","id":9,"base_revision":"0123456789abcdef","set":{"audio.bitrate_kbps":128,)"
       R"("host.display":{"a":[true,-1,0.5,"x"],"b":null},"video.fps":30},"unset":["video.codec","audio.enabled","video.codec"]})"},
      // The escapes: the two that need a solidus, the five short ones, other controls as
      // \u00xx in lower case; "/", DEL and non-ASCII as they are.
      {SetPin{8, SecretText("\"\\\b\f\n\r\t\x01\x1f/\x7fжЁ€")},
       "{\"type\":\"SetPin\",\"id\":8,\"pin\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\x7fжЁ€\"}"},
  };
  for (const auto& c : cases) {
    auto frame = serialize_request(c.request);
    ASSERT_TRUE(frame) << c.text;
    EXPECT_EQ(text_of(*frame), c.text);
    EXPECT_EQ(length_of(*frame), frame->size() - 4) << c.text;
    EXPECT_EQ(frame->capacity(), frame->size()) << c.text;
    wipe_and_free_bytes(*frame);
  }
  // The two frames whose bytes are fixed in full.
  auto status = serialize_request(GetStatus{0});
  ASSERT_TRUE(status);
  EXPECT_EQ(std::vector<std::uint8_t>(status->begin(), status->begin() + 4),
            (std::vector<std::uint8_t>{0x1B, 0, 0, 0}));
  auto hello = serialize_request(corvane_hello());
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::vector<std::uint8_t>(hello->begin(), hello->begin() + 4),
            (std::vector<std::uint8_t>{0x3B, 0, 0, 0}));
  EXPECT_EQ(text_of(*hello), R"({"type":"Hello","id":1,"proto":1,"client":"corvane/0.4.33"})");
  EXPECT_EQ(config(5).base_revision.size(), 0u);
  EXPECT_EQ(text_of(*serialize_request(config(5))).size(), 66u);
}

TEST(ControlRequestEncode, TheTextLimitAndTheSelfCheck) {
  // 66 bytes of text with an empty revision: the revision fills the rest to the limit.
  SetConfig at_limit = config(5, std::string(65536 - 66, 'r'));
  auto frame = serialize_request(at_limit);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 65540u);
  EXPECT_EQ(length_of(*frame), 65536u);
  at_limit.base_revision.push_back('r');
  const auto over = serialize_request(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FrameError::Kind::Length);
  EXPECT_EQ(over.error().message(), "длина кадра вне 1..=65536");
  // A long "unset" list passes the limit the same way.
  SetConfig many = config(5);
  many.unset.assign(7000, "video.codec");
  EXPECT_EQ(serialize_request(many).error().kind, FrameError::Kind::Length);

  // Text that does not read back as one JSON object, and a number with no JSON form.
  const auto not_utf8 = serialize_request(SetPin{1, SecretText("12\xff")});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, FrameError::Kind::Json);
  EXPECT_EQ(not_utf8.error().message(), "неверный JSON-объект");
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    SetConfig c = config(5);
    c.set["video.fps"] = bad;
    const auto r = serialize_request(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FrameError::Kind::Json);
  }
}

TEST(ControlRequestEncode, TheHostReadsEveryRequestBackEqual) {
  SetConfig edit = config(12, "0123456789abcdef");
  edit.set["video.fps"] = 60u;
  edit.set["audio.enabled"] = false;
  edit.set["host.listen"] = "0.0.0.0:47989";
  edit.unset = {"video.codec"};
  const Request requests[] = {corvane_hello(),
                              GetStatus{2},
                              Subscribe{3},
                              GetConfig{4294967295u},
                              DisconnectClient{5, 18446744073709551615u},
                              SetPin{6, SecretText("680514")},
                              edit};
  for (const auto& request : requests) {
    auto frame = serialize_request(request);
    ASSERT_TRUE(frame) << request_name(request);
    auto body = decode_frame_body(std::span(*frame).subspan(4));
    ASSERT_TRUE(body);
    const auto back = decode_request_and_wipe(std::move(*body), std::nullopt);
    ASSERT_TRUE(back) << text_of(*frame) << " " << back.error().message;
    EXPECT_TRUE(*back == request) << text_of(*frame);
    wipe_and_free_bytes(*frame);
  }
}

TEST(ControlLineCodec, FramesBecomeLinesAndQuitIsSortedByKey) {
  auto frame = serialize_request(GetStatus{7});
  ASSERT_TRUE(frame);
  auto line = frame_to_line(*frame);
  ASSERT_TRUE(line);
  EXPECT_TRUE(frame->empty() && frame->capacity() == 0) << "the frame is released";
  EXPECT_EQ(std::string(line->begin(), line->end()), R"(ZVCTL {"type":"GetStatus","id":7})");
  EXPECT_EQ(line->capacity(), line->size());

  auto quit = serialize_quit(3);
  ASSERT_TRUE(quit);
  EXPECT_EQ(text_of(*quit), R"({"id":3,"type":"Quit"})");
  auto quit_line = frame_to_line(*quit);
  ASSERT_TRUE(quit_line);
  // The host takes it as the line command it is.
  const std::string as_read(quit_line->begin(), quit_line->end());
  EXPECT_EQ(std::get<Quit>(parse_ctl_line(as_read + "\n")).id, 3u);
  EXPECT_EQ(text_of(*serialize_quit(4294967295u)), R"({"id":4294967295,"type":"Quit"})");

  // A frame whose text is not UTF-8 makes no line, and is released all the same.
  WipedBytes broken{2, 0, 0, 0, '"', 0xff};
  const auto refused = frame_to_line(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FrameError::Kind::Json);
  EXPECT_TRUE(broken.empty());
}

TEST(ControlLineCodec, ReplyLines) {
  const std::string sub = R"({"type":"Subscribed","id":4})";
  std::string longest = "ZVCTL " + sub;
  longest.resize(6 + 65536, ' ');
  const struct {
    std::string line;
    std::string_view want;  // "none", "length", "json", or the reply's "type"
  } cases[] = {
      {"ZVCTL " + sub, "Subscribed"},
      {"ZVCTL " + sub + "\n", "Subscribed"},
      {"ZVCTL " + sub + "\r\n", "Subscribed"},
      {"ZVCTL " + sub + " \t\r\n", "Subscribed"},
      {"ZVCTL \t" + sub, "Subscribed"},
      {longest, "Subscribed"},
      {longest + "\n", "Subscribed"},
      {longest + " ", "length"},
      {"ZVCTL ", "length"},
      {"ZVCTL \n", "length"},
      {"ZVCTL \r\n", "length"},
      {"ZVCTL " + sub + " x", "json"},
      {"ZVCTL " + sub + sub, "json"},
      {R"(ZVCTL {"type":"Subscribed"})", "json"},
      {R"(ZVCTL {"type":"GetStatus","id":4})", "json"},
      {"ZVCTL [1]", "json"},
      {"zvctl " + sub, "none"},
      {"ZVCTL" + sub, "none"},
      {"ZVCT", "none"},
      {"", "none"},
      {"zv-host: слушаю", "none"},
      {" ZVCTL " + sub, "none"},
  };
  for (const auto& c : cases) {
    const ReplyLine got = parse_reply_line(c.line);
    std::string_view word;
    if (std::holds_alternative<NotControlLine>(got)) word = "none";
    if (const auto* r = std::get_if<Reply>(&got)) word = reply_name(*r);
    if (const auto* e = std::get_if<FrameError>(&got)) word = e->kind_word();
    EXPECT_EQ(word, c.want) << c.line.substr(0, 60);
  }
}

}  // namespace
}  // namespace zv::control

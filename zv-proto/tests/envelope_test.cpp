// The control envelope: header layout, msg_type table, the writer's size limit and the
// header reader's refusals.

#include <gtest/gtest.h>

#include "hex.hpp"
#include "zv/proto/control.hpp"

namespace zv::proto {
namespace {

using test::hex;
using test::to_hex;

TEST(ControlEnvelope, AudioPlaybackBytes) {
  auto off = encode_control_envelope(AudioPlayback{.enabled = false});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(to_hex(*off), "C0 24 00 00 00 00 00");
  auto on = encode_control_envelope(AudioPlayback{.enabled = true});
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(to_hex(*on), "C0 24 00 02 00 00 00 08 01");
}

TEST(ControlEnvelope, MsgTypeOfEveryVariant) {
  const std::uint16_t expected[] = {22, 1,  2,  3,  4,  5,   6,   7,  8,   9,  10, 11, 12, 13, 14,
                                    15, 16, 48, 49, 50, 53,  51,  52, 64,  65, 66, 67, 68, 69, 70,
                                    71, 72, 73, 74, 75, 103, 104, 96, 105, 34, 36, 23, 112};
  static_assert(std::size(expected) == std::variant_size_v<ControlMessage>);
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(kControlMsgTypes[i], expected[i]) << i;

  // The ones out of numeric order.
  EXPECT_EQ(msg_type_of(PathCandidates{}), 22);
  EXPECT_EQ(msg_type_of(ClipboardSync{}), 53);
  EXPECT_EQ(msg_type_of(SwitchDisplay{}), 96);
  EXPECT_EQ(msg_type_of(VideoPlayback{}), 23);
  EXPECT_EQ(msg_type_of(PlatformStatus{}), 112);
  auto env = encode_control_envelope(ClipboardSync{.enabled = true});
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(to_hex(*env), "C0 35 00 02 00 00 00 08 01");
}

TEST(ControlEnvelope, UnknownMsgTypes) {
  std::vector<std::uint16_t> unknown = {0,  17, 21, 24, 33,  35,  37,  47,  54,
                                        63, 76, 95, 97, 102, 106, 111, 113, 65535};
  const auto body = hex("08 01");
  for (std::uint16_t t : unknown) {
    auto r = decode_control_envelope(t, body);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), ProtoError(ProtoError::UnsupportedMsgType{t}));
  }
  EXPECT_EQ(decode_control_envelope(17, {}).error().message(),
            "неизвестный msg_type control-конверта: 0x0011");
  EXPECT_EQ(decode_control_envelope(0, {}).error().message(),
            "неизвестный msg_type control-конверта: 0x0000");
  EXPECT_EQ(decode_control_envelope(65535, {}).error().message(),
            "неизвестный msg_type control-конверта: 0xffff");
}

// A body above 16 MiB would be refused by every reader; the writer refuses it instead of
// putting out a length that desynchronises the stream.
TEST(ControlEnvelope, WriterRefusesABodyAboveTheLimit) {
  ClipboardData at_limit;
  // key (1) + length varint (4) + data = 16777216 body bytes exactly
  at_limit.data.assign(kMaxControlBodyLen - 5, 0x5A);
  ASSERT_EQ(encoded_len(at_limit), kMaxControlBodyLen);
  auto ok = encode_control_envelope(at_limit);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 7u + kMaxControlBodyLen);
  auto view = read_control_envelope(*ok);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(view->payload.size(), kMaxControlBodyLen);

  ClipboardData over = std::move(at_limit);
  over.data.push_back(0x5A);
  ASSERT_EQ(encoded_len(over), kMaxControlBodyLen + 1);
  auto refused = encode_control_envelope(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ProtoError(ProtoError::LengthOverLimit{kMaxControlBodyLen + 1, kMaxControlBodyLen}));
  EXPECT_EQ(refused.error().message(), "len control-конверта 16777217 превышает лимит 16777216");
}

TEST(ControlEnvelope, ReaderRefusals) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"empty", "", "датаграмма/сообщение короче минимума: получено 0 байт, нужно ≥ 7"},
      {"short header", "C0 24 00 02 00",
       "датаграмма/сообщение короче минимума: получено 5 байт, нужно ≥ 7"},
      {"short body", "C0 24 00 02 00 00 00 08",
       "датаграмма/сообщение короче минимума: получено 8 байт, нужно ≥ 9"},
      {"not an envelope", "05 24 00 00 00 00 00",
       "первый байт не тег control-конверта 0xC0: получено 0x05"},
      {"other tag", "C1 24 00 00 00 00 00",
       "первый байт не тег control-конверта 0xC0: получено 0xc1"},
      {"length over limit", "C0 24 00 01 00 00 01",
       "len control-конверта 16777217 превышает лимит 16777216"},
      {"length far over limit", "C0 24 00 FF FF FF FF",
       "len control-конверта 4294967295 превышает лимит 16777216"},
  };
  for (const auto& c : cases) {
    auto r = read_control_envelope(hex(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST(ControlEnvelope, ReaderLeavesFollowingBytes) {
  auto bytes = hex("C0 24 00 02 00 00 00 08 01 C0 24 00 00 00 00 00 77");
  auto first = read_control_envelope(bytes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->msg_type, 36);
  EXPECT_EQ(first->consumed, 9u);
  EXPECT_EQ(to_hex(Bytes(first->payload.begin(), first->payload.end())), "08 01");
  auto second = read_control_envelope(std::span(bytes).subspan(first->consumed));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->consumed, 7u);
  EXPECT_TRUE(second->payload.empty());
}

TEST(ControlEnvelope, ErrorTexts) {
  EXPECT_EQ(ProtoError(ProtoError::OutputTooSmall{3, 7}).message(),
            "буфер назначения слишком мал: 3 байт, нужно ≥ 7");
  EXPECT_EQ(ProtoError(ProtoError::Encode{"x"}).message(), "ошибка кодирования protobuf: x");
  EXPECT_EQ(ProtoError(ProtoError::Decode{"y"}).message(), "ошибка декодирования protobuf: y");
  EXPECT_EQ(fmt::format("{}", ProtoError(ProtoError::NotEnvelope{0x05})),
            "первый байт не тег control-конверта 0xC0: получено 0x05");
}

}  // namespace
}  // namespace zv::proto

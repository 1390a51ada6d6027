#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zv/input/input_records.hpp"

namespace zv::input {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every message in `bytes`, decoded in order.
std::vector<DecodedInput> decode_all(const Bytes& bytes) {
  std::vector<DecodedInput> out;
  proto::ByteView rest(bytes);
  while (!rest.empty()) {
    auto parsed = proto::parse_hotpath_message(rest);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) break;
    out.push_back(decode_input_record(parsed->message));
    rest = rest.subspan(parsed->length);
  }
  return out;
}

DecodedInput decode_one(const Bytes& bytes) {
  auto all = decode_all(bytes);
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? DecodedInput{} : all.front();
}

TEST(InputRecords, WireMessagesDecodeToEvents) {
  const struct {
    const char* what;
    Bytes wire;
    DecodedInput want;
  } cases[] = {
      {"absolute move keeps two flag bits",
       {1, 3, 0xFF, 0xFF, 0x00, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       InjectEvent{MoveAbs{32768, -1, 3, 3}}},
      {"relative move",
       {2, 0x06, 7, 0, 0x00, 0x80, 0x01, 0x00, 0x00, 0x80, 0xFE, 0xFF},
       InjectEvent{MoveRel{0x18000, -98304, 7, 2}}},
      {"button 0 gives nothing", {3, 0, 1, 0}, std::monostate{}},
      {"button 6 gives nothing", {3, 6, 1, 0}, std::monostate{}},
      {"button state 7 is a press", {3, 5, 7, 0}, InjectEvent{Button{true, 5}}},
      {"button release", {3, 1, 0, 0}, InjectEvent{Button{false, 1}}},
      {"wheel", {4, 0xFD, 0x88, 0xFF, 0x78, 0x00, 0, 0}, InjectEvent{Wheel{-120, 120, 1}}},
      {"key flags 0x0F set all four bits",
       {5, 0x0F, 0x45, 0x00, 0x05, 0x01},
       InjectEvent{Key{0x45, 0x0105, true, true, true, true}}},
      {"key release", {5, 0x00, 0x1E, 0x00, 0, 0}, InjectEvent{Key{0x1E, 0, false}}},
      {"tick end flags 0xFE is not a tick flag",
       {8, 0xFE, 3, 0, 0x78, 0x56, 0x34, 0x12},
       TickEnd{false, 3, 0x12345678}},
      {"tick end flag bit 0", {8, 0x01, 0, 0, 0, 0, 0, 0}, TickEnd{true, 0, 0}},
      {"empty unicode text", {0x40, 4, 0, 0x03, 0, 0x01, 0}, InjectEvent{Text{"", 1, 3}}},
      {"unicode text",
       {0x40, 6, 0, 0x00, 0, 0, 0, 0xD0, 0xB6},
       InjectEvent{Text{"\xD0\xB6", 0, 0}}},
      {"unicode text that is not UTF-8 gives nothing",
       {0x40, 5, 0, 0x00, 0, 0, 0, 0xC3},
       std::monostate{}},
      {"ping is not input",
       {32, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0},
       std::monostate{}},
      {"control envelope is not input", {0xC0, 1, 0, 0, 0, 0, 0}, std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_one(c.wire), c.want);
  }
}

TEST(InputRecords, EncodingGivesTheWireMessagesBack) {
  // Bytes as a viewer writes them; reserved bytes and unused flag bits are zero, states
  // are 1 or 0, so decoding and encoding again must give exactly these bytes.
  const Bytes wire = {
      1,    2,    0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00,  // MoveAbs
      2,    0x01, 9,    0,    0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00,  // MoveRel
      3,    2,    1,    0,                                                     // Button
      4,    0x02, 0,    0,    0x88, 0xFF, 0,    0,                             // Wheel
      5,    0x0F, 0x38, 0x00, 0x20, 0x00,                                      // Key
      0x40, 7,    0,    0x02, 0,    0x01, 0x00, 0xE2, 0x82, 0xAC,              // KeyUnicode €
  };
  std::vector<InjectEvent> events;
  for (auto& d : decode_all(wire)) {
    ASSERT_TRUE(std::holds_alternative<InjectEvent>(d));
    events.push_back(std::get<InjectEvent>(d));
  }
  ASSERT_EQ(events.size(), 6u);
  Bytes want = wire;
  want.insert(want.end(), {8, 0x01, 6, 0, 0x40, 0x42, 0x0F, 0x00});
  EXPECT_EQ(encode_input_batch(events, 1'000'000, 0x01), want);
}

TEST(InputRecords, TickEndCountsTheEvents) {
  EXPECT_EQ((encode_input_batch({}, 0x0A0B0C0D, 0x55)),
            (Bytes{8, 0x55, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}));

  const std::vector<InjectEvent> many(70000, InjectEvent{Button{true, 1}});
  const Bytes out = encode_input_batch(many, 7, 0);
  ASSERT_EQ(out.size(), 70000u * 4 + 8);
  const auto d = decode_one(Bytes(out.end() - 8, out.end()));
  EXPECT_EQ(d, (DecodedInput{TickEnd{false, 65535, 7}}));
}

TEST(InputRecords, LongTextIsSplitBetweenCharacters) {
  // Longer than one message holds, with a two-byte character across the cut.
  std::string text(65530, 'a');
  text += "\xD0\xB6\xD0\xB6";
  const std::vector<InjectEvent> events{Text{text, 0, 0}};
  std::string joined;
  auto decoded = decode_all(encode_input_batch(events, 0, 0));
  ASSERT_EQ(decoded.size(), 3u);  // two messages of text, then the tick end
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& e = std::get<InjectEvent>(decoded[i]);
    joined += std::get<Text>(e).text;
  }
  EXPECT_EQ(std::get<Text>(std::get<InjectEvent>(decoded[0])).text.size(), 65530u);
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace zv::input

// The protocol-buffer rules of control bodies: what the writer omits and how it writes,
// how the reader merges, skips and refuses, and the exact texts of its faults.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/error_code.hpp"

namespace zv::proto {
namespace {

using test::hex;
using test::to_hex;

// Encodes the body alone, without an envelope, and returns it as spaced hex for comparison.
std::string body_hex(const ControlMessage& m) {
  return to_hex(encode_control_body(m));
}

TEST(ProtoEncode, WritingRules) {
  struct Case {
    const char* name;
    ControlMessage msg;
    const char* bytes;
  };
  // A key is the field number times 8 plus the wire type, written as a varint. Field 16 with type
  // 2 is 130, which no longer fits seven bits and becomes 82 01; field 35 with type 0 is 280, or
  // 98 02. A negative int32 is sign-extended to 64 bits first, hence ten bytes for -1. Nested
  // records nest their lengths: in "one refresh rate" the display holds 8 bytes, its mode 5, and
  // the packed run 3, with 60000 as E0 D4 03.
  const Case cases[] = {
      {"int32 -1 takes ten bytes", AuthResponse{.method = -1}, "08 FF FF FF FF FF FF FF FF FF 01"},
      {"two-byte key of field 16 (length-delimited)", Capabilities{.locale = "x"}, "82 01 01 78"},
      {"two-byte key of field 17 (varint)", Capabilities{.max_pixel_rate_mps = 1}, "88 01 01"},
      {"two-byte key of field 32", Capabilities{.files_directions = 1}, "80 02 01"},
      {"two-byte key of field 35", Capabilities{.clipboard_max_file_group_bytes = 1}, "98 02 01"},
      {"one packed element",
       AuthChallenge{.methods = {static_cast<std::int32_t>(AuthMethod::METHOD_PIN)}}, "0A 01 02"},
      {"packed negative int32", Capabilities{.cursor_formats = {-1, 1}},
       "7A 0B FF FF FF FF FF FF FF FF FF 01 01"},
      {"float 1.0", SessionConfigRequest{.client_scale = 1.0f}, "5D 00 00 80 3F"},
      {"float 0.0 omitted", SessionConfigRequest{.client_scale = 0.0f}, ""},
      {"float -0.0 omitted", SessionConfigRequest{.client_scale = -0.0f}, ""},
      {"present empty nested record", SessionConfig{.chosen = CodecProfile{}}, "1A 00"},
      {"absent nested record", CodecSwitch{.width = 1}, "10 01"},
      {"false bool omitted", VideoPlayback{}, ""},
      {"only the later bool", VideoPlayback{.decoder_kept = true}, "10 01"},
      {"empty string omitted", Error{.code = 16, .message = "", .severity = 1}, "08 10 18 01"},
      {"empty list element written", FileDigest{.blake3_blocks = {{}, {}}}, "2A 00 2A 00"},
      {"empty repeated bytes omitted", FileDigest{.job_id = 1}, "08 01"},
      {"all-default entry still written", ClipboardFormatList{.entries = {Entry{}}}, "0A 00"},
      {"only last", ClipboardData{.last = true}, "28 01"},
      {"only port_mapped", PathCandidates{.port_mapped = true}, "18 01"},
      {"native mode present but zero", DisplayList{.displays = {{.native = DisplayMode{}}}},
       "0A 03 8A 01 00"},
      {"captured", DisplayList{.displays = {{.captured = true}}}, "0A 03 90 01 01"},
      {"scale 1.5", DisplayList{.displays = {{.scale = 1.5f}}}, "0A 05 45 00 00 C0 3F"},
      {"generation only", DisplayList{.generation = 7}, "10 07"},
      {"one refresh rate", DisplayList{.displays = {{.modes = {{.refresh_mhz = {60000}}}}}},
       "0A 08 82 01 05 1A 03 E0 D4 03"},
      {"entry count key", FileJobRequest{.entry_count = 1}, "80 01 01"},
      {"DiskFull code", FileJobAccept{.code = static_cast<std::uint32_t>(ErrorCode::DiskFull)},
       "18 83 02"},
      {"u64 max", Hello{.t1_ns = std::numeric_limits<std::uint64_t>::max()},
       "48 FF FF FF FF FF FF FF FF FF 01"},
  };
  // The expected text goes through hex and to_hex as well, so spacing or letter case in the table
  // cannot cause a mismatch.
  for (const auto& c : cases) EXPECT_EQ(body_hex(c.msg), to_hex(hex(c.bytes))) << c.name;

  // A NaN compares unequal to 0.0 and is written.
  auto nan = encode_control_body(
      SessionConfigRequest{.client_scale = std::numeric_limits<float>::quiet_NaN()});
  // One key byte and four float bytes; 0x5D is field 11 with wire type 5. The payload is not
  // compared because a NaN has many bit patterns.
  ASSERT_EQ(nan.size(), 5u);
  EXPECT_EQ(nan[0], 0x5D);
}

// Checks that the length computed in advance agrees with the bytes written. The writer puts a
// nested record's length before its contents, so a wrong encoded_len would corrupt everything
// after it.
TEST(ProtoEncode, NestedLengthsAndDisplayInfoSize) {
  DisplayInfo info{.display_id = 1,
                   .scale = 2.0f,
                   .primary = true,
                   .hdr = true,
                   .virtual_display = true,
                   .cursor_baked_into_frame = true,
                   .modes = {{.width = 1, .height = 1, .refresh_mhz = {60000, 120000}}, {}},
                   .native = DisplayMode{.width = 1},
                   .captured = true};
  // 2 + 5 + 2*4 (bools 9,10,11,15) + modes (3 + 12, 3 + 0) + native (3 + 2) + captured 3
  EXPECT_EQ(encoded_len(info), 2u + 5 + 8 + (3 + 12) + (3 + 0) + (3 + 2) + 3);
  // The sum above is 41 bytes. In the first mode, width and height take 2 each and the packed
  // rates take 8: key, length and two three-byte varints.
  EXPECT_EQ(encode_body(info).size(), encoded_len(info));

  // Starts with a byte already in the buffer, to show that encode_nested appends and does not
  // overwrite.
  Bytes out = {0xEE};
  encode_nested(1, info, out);
  // One old byte, one key byte and one length byte; the length fits in one byte because 41 is
  // below 128.
  ASSERT_EQ(out.size(), 1 + 1 + 1 + encoded_len(info));
  EXPECT_EQ(out[1], 0x0A);
  EXPECT_EQ(out[2], encoded_len(info));
}

TEST(ProtoEncode, DisplayListAppendsToBuffer) {
  // After the two old bytes come 0A 02 for a display of two bytes, 08 03 for its id, and 10 02 for
  // the generation.
  DisplayList list{.displays = {{.display_id = 3}}, .generation = 2};
  Bytes out = {0x01, 0x02};
  ASSERT_TRUE(encode_display_list(list, out).has_value());
  EXPECT_EQ(to_hex(out), "01 02 0A 02 08 03 10 02");
}

// One refused input: msg_type picks the message that body, given as hex, is decoded as.
struct DecodeFault {
  const char* name;
  std::uint16_t msg_type;
  const char* body;
  const char* fault;  // after "failed to decode Protobuf message: "
};

// The field where decoding failed is named first and the records around it follow, ending with the
// outermost. A bad key or a fault in an unknown field has no name of its own, so at the top level
// only the bare reason appears.
TEST(ProtoDecode, FaultTexts) {
  // In "two levels deep", 0A 04 opens a display, 82 01 01 opens a mode of one byte, and the last
  // 0A is field 1 with wire type 2 where a varint is due. Two length faults differ: "0A 05 08 01"
  // claims more bytes than the input has, while "0A 01 08 01" has the bytes but its inner value
  // runs past the one-byte record. Nine varint bytes carry 63 bits, so the tenth may add only one
  // and a 2 there is refused. 7B and 7C open and close a group of field 15; 84 01 closes field 16.
  const DecodeFault cases[] = {
      {"wire type 6", 1, "0E", "invalid wire type value: 6"},
      {"wire type 7", 1, "0F", "invalid wire type value: 7"},
      {"wire type 6 of an unknown field", 1, "FE 07 00", "invalid wire type value: 6"},
      {"field number 0", 1, "00 01", "invalid tag value: 0"},
      {"key above 32 bits", 1, "80 80 80 80 10", "invalid key value: 4294967296"},
      {"string sent as varint", 1, "20 01",
       "Hello.client_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"integer sent length-delimited", 1, "0A 00",
       "Hello.proto_ver: invalid wire type: LengthDelimited (expected Varint)"},
      {"bool sent as fixed32", 36, "0D 01 00 00 00",
       "AudioPlayback.enabled: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"float sent as varint", 7, "58 01",
       "SessionConfigRequest.client_scale: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"packed field sent as fixed64", 3, "59 00 00 00 00 00 00 00 00",
       "Capabilities.audio_sample_rates: invalid wire type: SixtyFourBit (expected Varint)"},
      {"nested record sent as varint", 8, "18 01",
       "SessionConfig.chosen: invalid wire type: Varint (expected LengthDelimited)"},
      {"wrong wire type inside a nested record", 3, "12 02 0A 00",
       "CodecProfile.codec: Capabilities.encode: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {"two levels deep", 9, "0A 04 82 01 01 0A",
       "DisplayMode.width: DisplayInfo.modes: DisplayList.displays: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"length past the end", 1, "12 05 01", "Hello.device_id: buffer underflow"},
      {"nested length past the end", 9, "0A 05 08 01", "DisplayList.displays: buffer underflow"},
      {"unknown field length past the end", 1, "7A 03 00", "buffer underflow"},
      {"unknown fixed64 past the end", 1, "79 01 02", "buffer underflow"},
      {"unknown fixed32 past the end", 1, "7D 01", "buffer underflow"},
      {"float past the end", 9, "0A 03 45 00 00",
       "DisplayInfo.scale: DisplayList.displays: buffer underflow"},
      {"invalid UTF-8", 1, "22 02 C3 28",
       "Hello.client_name: invalid string value: data is not UTF-8 encoded"},
      {"UTF-8 surrogate", 15, "12 03 ED A0 80",
       "Error.message: invalid string value: data is not UTF-8 encoded"},
      {"overlong UTF-8", 15, "3A 02 C0 80",
       "Error.detail_key: invalid string value: data is not UTF-8 encoded"},
      {"invalid UTF-8 nested", 9, "0A 04 62 02 C3 28",
       "DisplayInfo.name: DisplayList.displays: invalid string value: data is not UTF-8 encoded"},
      {"ten-byte varint ending in 2", 1, "48 FF FF FF FF FF FF FF FF FF 02",
       "Hello.t1_ns: invalid varint"},
      {"eleven-byte varint", 1, "48 FF FF FF FF FF FF FF FF FF 80 01",
       "Hello.t1_ns: invalid varint"},
      {"body ends inside a varint", 1, "48 FF", "Hello.t1_ns: invalid varint"},
      {"body ends inside a key", 3, "82", "invalid varint"},
      {"packed run overrun", 3, "5A 02 01 C8 01",
       "Capabilities.audio_sample_rates: delimited length exceeded"},
      {"nested field overruns its record", 9, "0A 01 08 01",
       "DisplayList.displays: delimited length exceeded"},
      {"lone end group", 1, "7C", "unexpected end group tag"},
      {"end group of another field", 1, "7B 84 01", "unexpected end group tag"},
      {"group never closed", 1, "7B 08 01", "invalid varint"},
      {"bad key inside nested", 9, "0A 02 00 01", "DisplayList.displays: invalid tag value: 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_control_envelope(c.msg_type, hex(c.body));
    // Leaves the test if a case decodes after all, because error() may not be read on a success.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(
        r.error().message(),
        std::string("ошибка декодирования protobuf: failed to decode Protobuf message: ") + c.fault)
        << c.name;
  }
}

// `depth` unknown groups nested in one another, written with the given start and end keys.
Bytes nested_groups(int depth, const Bytes& start = {0x7B}, const Bytes& end = {0x7C}) {
  // A depth of 2 gives 7B 7B 7C 7C; the innermost group is empty. Using other keys lets a test
  // choose a field number that the record under test does not define.
  Bytes b;
  for (int i = 0; i < depth; ++i) b.insert(b.end(), start.begin(), start.end());
  for (int i = 0; i < depth; ++i) b.insert(b.end(), end.begin(), end.end());
  return b;
}

// A length-delimited field: key bytes, varint length, contents.
Bytes delimited(const Bytes& key, const Bytes& inner) {
  Bytes b = key;
  std::size_t n = inner.size();
  // Writes the length seven bits at a time, lowest first, with the high bit meaning that more
  // follows. A length of 196 becomes C4 01.
  while (n >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(n));
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

// Skipping an unknown group takes one level of the depth budget per nesting.
TEST(ProtoDecode, DepthBudget) {
  const std::string prefix = "ошибка декодирования protobuf: failed to decode Protobuf message: ";
  // Top-level record: budget 100.
  auto ok = nested_groups(100);
  // The field after the groups shows that reading resumes at the right place once they are
  // skipped.
  ok.insert(ok.end(), {0x08, 0x05});
  auto r = decode_control_envelope(1, ok);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::get<Hello>(*r).proto_ver, 5u);

  // One level more than the budget is refused. The groups are well formed, so depth is the only
  // cause.
  auto deep = decode_control_envelope(1, nested_groups(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), prefix + "recursion limit reached");

  // A DisplayInfo inside a DisplayList is at level 1 and starts with 99; field 19 is
  // not one of its own.
  const Bytes g19s = {0x9B, 0x01}, g19e = {0x9C, 0x01};
  // 99 groups with two-byte keys make 396 bytes of contents, which also gives the record a
  // two-byte length.
  EXPECT_TRUE(
      decode_control_envelope(9, delimited({0x0A}, nested_groups(99, g19s, g19e))).has_value());
  auto over = decode_control_envelope(9, delimited({0x0A}, nested_groups(100, g19s, g19e)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), prefix + "DisplayList.displays: recursion limit reached");

  // A DisplayMode inside it is at level 2 and starts with 98.
  auto in_mode = [](const Bytes& inner) {
    // The inner call wraps the bytes as field 16 of a DisplayInfo, the outer one wraps that as
    // field 1 of a DisplayList.
    return delimited({0x0A}, delimited({0x82, 0x01}, inner));
  };
  EXPECT_TRUE(decode_control_envelope(9, in_mode(nested_groups(98))).has_value());
  auto over2 = decode_control_envelope(9, in_mode(nested_groups(99)));
  ASSERT_FALSE(over2.has_value());
  EXPECT_EQ(over2.error().message(),
            prefix + "DisplayInfo.modes: DisplayList.displays: recursion limit reached");
}

TEST(ProtoDecode, MergeAndSkipRules) {
  // A failed decode is reported together with its input, and a default message is returned in its
  // place. The std::get around the call can then throw if that default is of another type.
  auto decode = [](std::uint16_t t, const char* body) {
    auto r = decode_control_envelope(t, hex(body));
    EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error().message());
    return r.value_or(ControlMessage{});
  };

  // An empty body is valid and leaves the fields at their defaults.
  EXPECT_FALSE(std::get<AudioPlayback>(decode(36, "")).enabled);
  EXPECT_TRUE(std::get<AudioPlayback>(decode(36, "08 02")).enabled);  // any non-zero value is true
  EXPECT_EQ(std::get<Hello>(decode(1, "08 85 80 80 80 10")).proto_ver,
            5u);  // low 32 bits of 2^32 + 5
  // A negative int32 is accepted in both spellings: the five-byte one holds 2^32 - 1, the ten-byte
  // one is sign-extended, and the low 32 bits are all ones in each.
  EXPECT_EQ(std::get<AuthResponse>(decode(5, "08 FF FF FF FF 0F")).method, -1);
  EXPECT_EQ(std::get<AuthResponse>(decode(5, "08 FF FF FF FF FF FF FF FF FF 01")).method, -1);
  EXPECT_EQ(std::get<Hello>(decode(1, "48 01 48 02")).t1_ns, 2u);  // last value wins
  // A string is replaced by its later occurrence, not joined to it: "a" then "b" leaves "b".
  EXPECT_EQ(std::get<Hello>(decode(1, "22 01 61 22 01 62")).client_name, "b");

  // Packed and unpacked occurrences append in order.
  EXPECT_EQ(
      std::get<Capabilities>(decode(3, "5A 06 C4 D8 02 80 F7 02 58 80 EE 05")).audio_sample_rates,
      (std::vector<std::uint32_t>{44100, 48000, 96000}));
  // 08 01 is a single element, 0A 01 02 a packed run of one, and 08 03 a single element again.
  EXPECT_EQ(std::get<CursorShapeRequest>(decode(11, "08 01 0A 01 02 08 03")).shape_id,
            (std::vector<std::uint64_t>{1, 2, 3}));
  // A packed run of length zero is valid and adds nothing.
  EXPECT_EQ(std::get<CursorShapeRequest>(decode(11, "0A 00")).shape_id,
            std::vector<std::uint64_t>{});

  // A singular nested record seen twice is merged.
  auto cfg = std::get<SessionConfig>(decode(8, "1A 04 08 01 40 3C 1A 02 08 02"));
  ASSERT_TRUE(cfg.chosen.has_value());
  EXPECT_EQ(cfg.chosen->codec, CodecKind::Hevc);
  EXPECT_EQ(cfg.chosen->max_fps, 60u);
  // Merging reaches into repeated fields: the second native record appends its rate 2 to the 1 of
  // the first, once packed and once not.
  auto native = std::get<DisplayList>(decode(9, "0A 0B 8A 01 03 1A 01 01 8A 01 02 18 02"));
  ASSERT_EQ(native.displays.size(), 1u);
  EXPECT_EQ(native.displays[0].native->refresh_mhz, (std::vector<std::uint32_t>{1, 2}));

  auto scale = std::get<DisplayList>(decode(9, "0A 05 45 00 00 C0 3F"));
  EXPECT_EQ(scale.displays.at(0).scale, 1.5f);

  // Unknown fields are skipped whatever their wire type; the rest still decodes.
  auto hello = std::get<Hello>(decode(
      1, "F8 07 05 79 01 02 03 04 05 06 07 08 7A 02 AA BB 7D 01 02 03 04 7B 08 01 7C 08 02"));
  EXPECT_EQ(hello.proto_ver, 2u);
  // Numbers a message does not define are skipped inside nested records too.
  auto caps = std::get<Capabilities>(decode(3, "12 05 F0 01 07 08 01"));
  ASSERT_EQ(caps.encode.size(), 1u);
  EXPECT_EQ(caps.encode[0].codec, CodecKind::H264);

  // A value outside an enumeration is kept as its number.
  auto odd = std::get<Capabilities>(decode(3, "12 02 08 09"));
  EXPECT_EQ(static_cast<int>(odd.encode.at(0).codec), 9);
  // The text falls back to the number for the codec, while the unset chroma still prints by name.
  EXPECT_NE(to_string(odd.encode[0]).find("codec: 9, chroma: Unspecified"), std::string::npos);
}

// These helpers take the wire type from a key already read, with the cursor at the length byte. On
// success they move the cursor past the record.
TEST(ProtoDecode, NestedHelpers) {
  CodecProfile p{.codec = CodecKind::H264, .max_fps = 30};
  // Length 2, then chroma set to 2, then an FF that belongs to whatever follows.
  auto in = hex("02 10 02 FF");
  std::span<const std::uint8_t> cur(in);
  ASSERT_TRUE(merge_codec_profile(2, p, cur).has_value());
  // Fields missing from the input keep their old values, because the helper merges into p and does
  // not reset it.
  EXPECT_EQ(p.codec, CodecKind::H264);
  EXPECT_EQ(p.chroma, ChromaFormat::Yuv444);
  EXPECT_EQ(p.max_fps, 30u);
  // The FF must still be there: only the length byte and the two bytes it covers are consumed.
  EXPECT_EQ(cur.size(), 1u);

  // Wire type 0 is a varint, which cannot hold a record. The text names no field, since the helper
  // is not told which one it is reading.
  auto wrong = merge_codec_profile(0, p, cur);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "ошибка декодирования protobuf: failed to decode Protobuf message: invalid wire type: "
            "Varint (expected "
            "LengthDelimited)");

  // The record is 08 80: a codec key, then a varint byte that promises another one after the input
  // has ended.
  auto bad = hex("02 08 80");
  std::span<const std::uint8_t> bcur(bad);
  auto r = merge_codec_profile(2, p, bcur);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "ошибка декодирования protobuf: failed to decode Protobuf message: CodecProfile.codec: "
            "invalid varint");

  std::vector<FileEntry> list;
  auto e1 = hex("03 0A 01 61");
  std::span<const std::uint8_t> ecur(e1);
  ASSERT_TRUE(append_file_entry(2, list, ecur).has_value());
  // FF never occurs in UTF-8, so the path is refused.
  auto e2 = hex("03 0A 01 FF");
  std::span<const std::uint8_t> ecur2(e2);
  EXPECT_FALSE(append_file_entry(2, list, ecur2).has_value());
  // The failed entry must not remain in the list half filled; only the first one is there.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].relative_path, "a");

  DisplayMode m;
  // A record of five bytes: field 3, packed, three bytes long. They decode as 96 + 84 * 128 + 3 *
  // 16384 = 60000.
  auto dm = hex("05 1A 03 E0 D4 03");
  std::span<const std::uint8_t> dcur(dm);
  ASSERT_TRUE(merge_display_mode(2, m, dcur).has_value());
  EXPECT_EQ(m.refresh_mhz, std::vector<std::uint32_t>{60000});
}

TEST(ProtoText, CodecProfile) {
  CodecProfile p{.codec = CodecKind::Hevc,
                 .chroma = ChromaFormat::Yuv444,
                 .profile_idc = 4,
                 .max_fps = 60,
                 .hardware = true};
  // Fields left at zero or false are printed too, unlike in the encoded bytes, where they are
  // omitted.
  EXPECT_EQ(to_string(p),
            "CodecProfile { codec: Hevc, chroma: Yuv444, profile_idc: 4, level_idc: 0, bit_depth: "
            "0, max_width: 0, "
            "max_height: 0, max_fps: 60, max_slices: 0, ltr_slots: 0, intra_refresh: false, "
            "hardware: true, qp_map: "
            "false }");
  // The first entry has a known codec and an unset chroma, the second the reverse with a chroma
  // number that has no name, so both kinds of text appear in one list.
  std::vector<CodecProfile> two = {CodecProfile{.codec = CodecKind::H264},
                                   CodecProfile{.chroma = ChromaFormat{7}}};
  auto s = to_string(std::span<const CodecProfile>(two));
  EXPECT_TRUE(s.starts_with("[CodecProfile { codec: H264, chroma: Unspecified,")) << s;
  // Entries are joined with a comma and a space inside one pair of brackets.
  EXPECT_NE(s.find("}, CodecProfile { codec: Unspecified, chroma: 7,"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("qp_map: false }]")) << s;
  EXPECT_EQ(to_string(std::span<const CodecProfile>()), "[]");
}

TEST(ProtoText, ErrorCodeNames) {
  EXPECT_EQ(fmt::format("{}", ErrorCode::DiskFull), "DiskFull");
  EXPECT_EQ(fmt::format("{}", ErrorCode::ClipboardTooLarge), "ClipboardTooLarge");
  // A number without an enumerator formats as its digits.
  EXPECT_EQ(fmt::format("{}", static_cast<ErrorCode>(99)), "99");
  EXPECT_EQ(error_code_from(273), ErrorCode::ClipboardTooLarge);
  EXPECT_EQ(error_code_from(0x0100), ErrorCode::FileNotFound);
  // error_code_from checks for known codes and not just a range: 268 lies between the accepted 256
  // and 273 and is still refused.
  EXPECT_EQ(error_code_from(268), std::nullopt);
}

}  // namespace
}  // namespace zv::proto

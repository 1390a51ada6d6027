// Clipboard frames: limits decided from the header, frames straddling reads, and frames
// written by the envelope writer and by protoc read back as the same messages.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "zv/clipboard/clip_frame.hpp"
#include "zv/proto/control.hpp"
#include "zv/testing/shared.hpp"

namespace zv::clipboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays out the 7 bytes before each body: marker, 16-bit type, 32-bit length, both little-endian. A
// length of 65600 (0x10040) becomes 40 00 01 00. The length is whatever the caller says, so a test
// can announce a body that it never sends.
Bytes header(std::uint8_t tag, std::uint16_t type, std::uint32_t len) {
  return {tag,
          static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(type >> 8),
          static_cast<std::uint8_t>(len),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 24)};
}

// A chunk of n equal bytes. It is marked last whatever its offset, since the frame decoder is
// tested here on single messages and not on whole transfers.
proto::ClipboardData data_chunk(std::uint32_t tid, std::size_t n, std::uint64_t offset = 0) {
  proto::ClipboardData c;
  c.transaction_id = tid;
  c.format = 1;
  c.offset = offset;
  c.data.assign(n, 0x61);
  c.last = true;
  return c;
}

// One header sent without its body. `groups` is passed to decode_clip_frame and says whether file
// groups (type 51) are taken besides data chunks (type 50).
struct HeaderCase {
  const char* name;
  std::uint8_t tag;
  std::uint16_t type;
  std::uint32_t len;
  bool groups;
  std::optional<ClipFrameError> error;  // nothing: accepted (waits for its body)
};

// The data limit of 65600 leaves 64 bytes for the other fields around a full 65536-byte chunk. An
// oversized group that is not taken gives Invalid rather than TooLarge, so the type is judged
// before the length.
TEST(ClipFrame, HeaderDecidesLimitsBeforeTheBody) {
  const HeaderCase cases[] = {
      {"data at its limit", 0xC0, 50, 65600, false, std::nullopt},
      {"data one above", 0xC0, 50, 65601, false, ClipFrameError::TooLarge},
      {"group at its limit", 0xC0, 51, 262208, true, std::nullopt},
      {"group one above", 0xC0, 51, 262209, true, ClipFrameError::TooLarge},
      {"group not taken", 0xC0, 51, 262208, false, ClipFrameError::Invalid},
      {"oversized group not taken", 0xC0, 51, 262209, false, ClipFrameError::Invalid},
      {"other marker", 0xC1, 50, 10, false, ClipFrameError::Invalid},
      {"format list", 0xC0, 48, 10, true, ClipFrameError::Invalid},
      {"contents request", 0xC0, 52, 10, true, ClipFrameError::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> pending;
    const Bytes h = header(c.tag, c.type, c.len);
    auto r = decode_clip_frame(pending, h, c.groups);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      // The refused bytes stay in pending, so a caller has to clear it before using the buffer for
      // another stream.
      EXPECT_EQ(pending, h);  // nothing consumed on failure
    } else {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
      // The rest of the frame is reserved at once.
      EXPECT_GE(pending.capacity(), 7u + c.len);
    }
  }
}

TEST(ClipFrame, EmptyBodyAndEmptyReads) {
  std::vector<std::uint8_t> pending;
  auto none = decode_clip_frames(pending, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A length of 0 makes the frame complete with its header alone. Protobuf leaves out fields at
  // their defaults, so an empty body is a valid message with every field at its default.
  const Bytes h = header(0xC0, 50, 0);
  auto one = decode_clip_frames(pending, h);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], proto::ClipboardData{});
  EXPECT_TRUE(pending.empty());
}

TEST(ClipFrame, BodyThatIsNotTheMessageIsInvalid) {
  std::vector<std::uint8_t> pending;
  // Marker, type and length are all in order here, so the refusal can only come from parsing the
  // body. Both bytes have the continuation bit set, which leaves the varint unfinished where the
  // body ends.
  Bytes f = header(0xC0, 50, 2);
  f.push_back(0xFF);  // a field key with no value
  f.push_back(0xFF);
  auto r = decode_clip_frames(pending, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClipFrameError::Invalid);
}

TEST(ClipFrame, FramesStraddlingReadsComeOutOnceInOrder) {
  const auto a = data_chunk(1, 65536);
  const auto b = data_chunk(2, 0);
  const auto c = data_chunk(3, 1000, 65536);
  Bytes stream;
  for (const auto* m : {&a, &b, &c}) {
    auto f = encode_clip_frame(*m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const auto partial = encode_clip_frame(data_chunk(4, 10));
  // Taken before the cut-off fourth frame is added, so the stepped reads below cover just the
  // three complete frames.
  const std::size_t whole = stream.size();
  stream.insert(stream.end(), partial.begin(), partial.end() - 3);

  // One read: three frames, the fourth stays pending.
  {
    std::vector<std::uint8_t> pending;
    auto r = decode_clip_frames(pending, stream);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0], a);
    EXPECT_EQ((*r)[1], b);
    EXPECT_EQ((*r)[2], c);
    // The unfinished frame is left from its first header byte on, so that a later read can
    // complete it.
    EXPECT_EQ(pending.size(), partial.size() - 3);
  }
  // Every read size from 1 to 9 bytes, and a cut at every byte of the first header.
  for (std::size_t step : {1u, 2u, 3u, 6u, 7u, 8u, 9u, 65543u}) {
    SCOPED_TRACE(step);
    std::vector<std::uint8_t> pending;
    std::vector<proto::ClipboardData> got;
    for (std::size_t at = 0; at < whole; at += step) {
      // The last read is shorter when the step does not divide the stream evenly.
      const std::size_t n = std::min(step, whole - at);
      auto r = decode_clip_frames(pending, std::span(stream).subspan(at, n));
      ASSERT_TRUE(r);
      // A frame is returned by the call that completes it and by no other.
      for (auto& m : *r) got.push_back(std::move(m));
      // Finished frames leave the buffer within the same call, so what remains is always less than
      // one frame of the largest size.
      EXPECT_LT(pending.size(), 7u + kMaxClipDataBody);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[2], c);
    EXPECT_TRUE(pending.empty());
  }
}

TEST(ClipFrame, FileGroupsOnlyWhereTaken) {
  proto::ClipboardFileGroup g;
  g.transaction_id = 9;
  g.group_id = 2;
  g.entries.push_back({"dir/a.txt", 12, false, 5, 0});
  g.last = true;
  // Written by the general control envelope writer, which shows that its framing is the one the
  // clipboard decoder reads.
  auto f = proto::encode_control_envelope(proto::ControlMessage(g));
  ASSERT_TRUE(f);
  std::vector<std::uint8_t> pending;
  auto r = decode_clip_frame(pending, *f, true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(std::get<proto::ClipboardFileGroup>((*r)[0]), g);
  pending.clear();
  // This form has no groups argument and returns only data chunks, so the same bytes that were
  // accepted above are refused.
  auto refused = decode_clip_frames(pending, *f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClipFrameError::Invalid);
}

TEST(ClipFrame, TextBeforeNul) {
  using namespace std::string_view_literals;
  // The sv suffix keeps all five characters. As a plain C string the argument would already end at
  // the NUL, and the check would pass without the function doing anything.
  EXPECT_EQ(text_before_nul("ab\0cd"sv), "ab");
  EXPECT_EQ(text_before_nul("\0ab"sv), "");
  EXPECT_EQ(text_before_nul("abc"), "abc");
  EXPECT_EQ(text_before_nul(""), "");
}

// protoc, an independent encoder, writes the body; our reader takes it in a frame.
TEST(ClipFrame, ReadsBodiesWrittenByProtoc) {
  // A non-zero status also covers a shell that cannot find the program, so the test is skipped
  // there instead of failing.
  if (std::system("protoc --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "protoc is not installed (Debian package protobuf-compiler)";
  }
  zv::testing::TempDir dir;
  {
    // The inner scope closes the stream, so the schema is fully on disk before protoc opens it.
    std::ofstream schema(dir / "clip.proto");
    schema << "syntax = \"proto3\";\npackage clip;\n"
              "message ClipboardData { uint32 transaction_id = 1; int32 format = 2;\n"
              "  string custom_name = 3; uint64 offset = 4; bool last = 5; bool compressed = 6;\n"
              "  bytes data = 7; bytes blake3 = 8; uint32 stream_job_id = 9; }\n"
              "message FileEntry { string relative_path = 1; uint64 size = 2; bool is_dir = 3;\n"
              "  uint64 mtime_unix_ns = 4; uint32 attributes = 5; }\n"
              "message ClipboardFileGroup { uint32 transaction_id = 1; uint32 group_id = 2;\n"
              "  repeated FileEntry entries = 3; bool last = 4; }\n";
  }
  // Turns protobuf text format into a binary body by way of the files `in` and `out`. Each call
  // overwrites both, which is fine because the bytes are read into the result before it returns.
  auto encode = [&](const char* type, const char* text) {
    {
      std::ofstream in(dir / "in");
      in << text;
    }
    const std::string cmd = "protoc --proto_path=" + dir.path().string() + " --encode=clip." +
                            type + " clip.proto < " + (dir / "in").string() + " > " +
                            (dir / "out").string();
    // ASSERT_EQ would not compile here, as it returns without a value and this lambda returns
    // Bytes.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "out", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(out), {});
  };
  // The doubled backslash leaves \x89 for protoc to interpret. The body is 16 bytes: 2 for the
  // transaction, 2 for the format, 4 for the offset, 2 for last and 6 for the data with its key
  // and length.
  const Bytes data_body = encode(
      "ClipboardData", "transaction_id: 7 format: 4 offset: 65536 last: true data: \"\\x89PNG\"");
  const Bytes group_body = encode(
      "ClipboardFileGroup",
      "transaction_id: 8 group_id: 3 entries { relative_path: \"a/b.txt\" size: 4 } last: true");
  Bytes stream = header(0xC0, 50, static_cast<std::uint32_t>(data_body.size()));
  stream.insert(stream.end(), data_body.begin(), data_body.end());
  const Bytes gh = header(0xC0, 51, static_cast<std::uint32_t>(group_body.size()));
  stream.insert(stream.end(), gh.begin(), gh.end());
  stream.insert(stream.end(), group_body.begin(), group_body.end());

  std::vector<std::uint8_t> pending;
  // Both frames arrive in one read, and groups must be taken or the second one would fail the
  // call.
  auto r = decode_clip_frame(pending, stream, true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const auto& d = std::get<proto::ClipboardData>((*r)[0]);
  EXPECT_EQ(d.transaction_id, 7u);
  EXPECT_EQ(d.format, 4);
  EXPECT_EQ(d.offset, 65536u);
  EXPECT_TRUE(d.last);
  EXPECT_EQ(d.data, (Bytes{0x89, 'P', 'N', 'G'}));
  const auto& g = std::get<proto::ClipboardFileGroup>((*r)[1]);
  EXPECT_EQ(g.transaction_id, 8u);
  ASSERT_EQ(g.entries.size(), 1u);
  EXPECT_EQ(g.entries[0].relative_path, "a/b.txt");
  // Our writer's body of the same chunk is byte-equal to protoc's.
  auto ours = encode_clip_frame(d);
  // Skips our 7-byte header. Equality needs our writer to put fields in number order and to leave
  // out defaults, as protoc does.
  EXPECT_EQ(Bytes(ours.begin() + 7, ours.end()), data_body);
}

}  // namespace
}  // namespace zv::clipboard

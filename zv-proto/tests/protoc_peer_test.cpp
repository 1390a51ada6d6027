// Cross-check with an independent protocol-buffer implementation: protoc encodes the same
// messages from text, and its bytes must equal ours; our decoder must read its bytes back
// to the same records, and protoc must read ours.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/rendezvous.hpp"
#include "zv/testing/shared.hpp"

namespace zv::proto {
namespace {

using test::to_hex;

const char* kSchemaDir = ZV_SOURCE_DIR "/zv-proto/tests/data";

bool have_protoc() {
  return std::system("protoc --version > /dev/null 2>&1") == 0;
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs protoc with --encode or --decode of `type` on `input`; returns its standard output.
std::optional<std::string> protoc(const zv::testing::TempDir& dir, const char* mode,
                                  const char* type, std::string_view input) {
  auto in = dir / "in";
  auto out = dir / "out";
  write_file(in, input);
  std::string cmd = std::string("protoc --proto_path=") + kSchemaDir + " --" + mode +
                    "=zv.rdv.v1." + type + " zv_rdv_v1.proto < " + in.string() + " > " +
                    out.string() + " 2> " + (dir / "err").string();
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  auto bytes = read_file(out);
  return std::string(bytes.begin(), bytes.end());
}

struct PeerCase {
  const char* type;
  const char* text;
  ControlMessage msg;
};

std::vector<PeerCase> cases() {
  Capabilities caps;
  caps.features = 0x80000000006Bull;
  caps.encode = {{.codec = CodecKind::Hevc,
                  .chroma = ChromaFormat::Yuv444,
                  .level_idc = 153,
                  .max_fps = 144,
                  .hardware = true},
                 {}};
  caps.decode = {{.codec = CodecKind{-2}, .qp_map = true}};
  caps.audio_sample_rates = {44100, 48000};
  caps.cursor_formats = {-1, 2};
  caps.locale = "ru-RU";
  caps.max_pixel_rate_mps = 500;
  caps.audio_frame_ms_options = {10};
  caps.clipboard_sync_off = true;
  caps.files_directions = 3;
  caps.clipboard_max_file_group_bytes = 1ull << 40;

  return {
      {"Capabilities",
       "features: 140737488355435 encode { codec: 2 chroma: 2 level_idc: 153 max_fps: 144 "
       "hardware: true } encode {}"
       " decode { codec: -2 qp_map: true } audio_sample_rates: [44100, 48000] cursor_formats: [-1, "
       "2]"
       " locale: \"ru-RU\" max_pixel_rate_mps: 500 audio_frame_ms_options: 10 clipboard_sync_off: "
       "true"
       " files_directions: 3 clipboard_max_file_group_bytes: 1099511627776",
       caps},
      {"SessionConfigRequest",
       "display_id: 2 width: 2560 height: 1440 fps: 120 preferred { codec: 1 chroma: 1 } "
       "client_scale: 1.25",
       SessionConfigRequest{
           .display_id = 2,
           .width = 2560,
           .height = 1440,
           .fps = 120,
           .preferred = {{.codec = CodecKind::H264, .chroma = ChromaFormat::Yuv420}},
           .client_scale = 1.25f}},
      {"SessionConfig",
       "epoch_ns: 99 chosen {} keepalive_ms: 500 server_cursor: true permissions: "
       "18446744073709551615",
       SessionConfig{.epoch_ns = 99,
                     .chosen = CodecProfile{},
                     .keepalive_ms = 500,
                     .server_cursor = true,
                     .permissions = ~0ull}},
      {"DisplayList",
       "displays { display_id: 1 origin_x: -1920 origin_y: -5 scale: 1.5 name: \"Дисплей\" modes { "
       "width: 1920"
       " refresh_mhz: [60000, 144000] } modes {} native {} captured: true } displays {} "
       "generation: 7",
       DisplayList{.displays = {{.display_id = 1,
                                 .origin_x = -1920,
                                 .origin_y = -5,
                                 .scale = 1.5f,
                                 .name = "Дисплей",
                                 .modes = {{.width = 1920, .refresh_mhz = {60000, 144000}}, {}},
                                 .native = DisplayMode{},
                                 .captured = true},
                                {}},
                   .generation = 7}},
      {"AudioStats",
       "av_sync_delta_us: -5000 resample_drift_ppm: -2147483648 video_latency_us: 4294967295",
       AudioStats{.av_sync_delta_us = -5000,
                  .resample_drift_ppm = INT32_MIN,
                  .video_latency_us = 4294967295u}},
      {"ClipboardFormatList",
       "entries { format: 1 size_hint: 12 } entries {} entries { format: -7 custom_name: \"x\" "
       "eager: true }"
       " owner_marker: \"\\001\\377\" files_too_large: -1",
       ClipboardFormatList{.entries = {{.format = 1, .size_hint = 12},
                                       {},
                                       {.format = -7, .custom_name = "x", .eager = true}},
                           .owner_marker = {0x01, 0xFF},
                           .files_too_large = -1}},
      {"FileDigest", "job_id: 4 blake3_blocks: \"\\252\" blake3_blocks: \"\" blake3_blocks: \"ab\"",
       FileDigest{.job_id = 4, .blake3_blocks = {{0xAA}, {}, {'a', 'b'}}}},
      {"CursorShapeRequest", "shape_id: [1, 300, 18446744073709551615]",
       CursorShapeRequest{.shape_id = {1, 300, ~0ull}}},
  };
}

TEST(ProtocPeer, SameBytesBothWays) {
  if (!have_protoc())
    GTEST_SKIP() << "protoc is not installed (scripts/setup installs protobuf-compiler)";
  zv::testing::TempDir dir;
  for (const auto& c : cases()) {
    auto theirs = protoc(dir, "encode", c.type, c.text);
    ASSERT_TRUE(theirs.has_value()) << c.type << ": protoc --encode failed";
    const Bytes their_bytes(theirs->begin(), theirs->end());
    const Bytes ours = encode_control_body(c.msg);
    EXPECT_EQ(to_hex(ours), to_hex(their_bytes)) << c.type;

    auto decoded = decode_control_envelope(msg_type_of(c.msg), their_bytes);
    ASSERT_TRUE(decoded.has_value()) << c.type << ": " << decoded.error().message();
    EXPECT_TRUE(*decoded == c.msg) << c.type;

    // protoc reads our bytes and writes the same bytes back from its text form.
    auto text = protoc(dir, "decode", c.type,
                       std::string_view(reinterpret_cast<const char*>(ours.data()), ours.size()));
    ASSERT_TRUE(text.has_value()) << c.type << ": protoc --decode failed";
    auto again = protoc(dir, "encode", c.type, *text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *theirs) << c.type;
  }
}

// protoc writes repeated numbers packed; a peer may also send them one per occurrence,
// and unknown fields of any wire type.
TEST(ProtocPeer, ReadsRendezvousAnswers) {
  if (!have_protoc())
    GTEST_SKIP() << "protoc is not installed (scripts/setup installs protobuf-compiler)";
  zv::testing::TempDir dir;
  auto theirs = protoc(
      dir, "encode", "Response",
      "punch_response { session_id: \"\\001\\002\" relay_ticket: \"t\" policy { force_relay: true"
      " punch_deadline_ms: 3000 } relay { relay_id: 9 host: \"relay.example\" port: 443"
      " region: \"eu\" quic_port: 4433 server_name: \"r\" } }");
  ASSERT_TRUE(theirs.has_value());
  auto r = rdv::decode_response(
      std::span(reinterpret_cast<const std::uint8_t*>(theirs->data()), theirs->size()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  rdv::Response expected{
      rdv::PunchResponse{.session_id = {1, 2},
                         .relay_ticket = {'t'},
                         .policy = rdv::Policy{.force_relay = true, .punch_deadline_ms = 3000},
                         .relay = rdv::RelayEndpoint{.relay_id = 9,
                                                     .host = "relay.example",
                                                     .port = 443,
                                                     .region = "eu",
                                                     .quic_port = 4433,
                                                     .server_name = "r"}}};
  EXPECT_TRUE(*r == expected);
  EXPECT_EQ(rdv::encode_body(expected), Bytes(theirs->begin(), theirs->end()));
}

}  // namespace
}  // namespace zv::proto

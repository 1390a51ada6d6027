// Every control message kind against byte vectors written by hand from the field tables:
// the encoder must produce them exactly and the decoder must give the message back.

#include <gtest/gtest.h>

#include "hex.hpp"
#include "zv/proto/control.hpp"

namespace zv::proto {
namespace {

using test::hex;
using test::to_hex;

struct Vector {
  const char* name;
  ControlMessage msg;
  const char* body;
};

Bytes b(std::initializer_list<std::uint8_t> v) {
  return Bytes(v);
}

// 203.0.113.5 (documentation range) as bytes of a path candidate.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"PathCandidates",
       PathCandidates{.gen = 3,
                      .cands = {{.kind = 1, .ip = b({203, 0, 113, 5}), .port = 4000, .prio = 7}},
                      .port_mapped = true},
       "08 03 12 0D 08 01 12 04 CB 00 71 05 18 A0 1F 20 07 18 01"},
      {"Hello", Hello{.proto_ver = 257, .device_id = b({1, 2}), .client_name = "zv", .t1_ns = 1000},
       "08 81 02 12 02 01 02 22 02 7A 76 48 E8 07"},
      {"HelloAck",
       HelloAck{.proto_ver = 256,
                .negotiated_minor = 1,
                .session_id = b({0xAA}),
                .host_name = "h",
                .t3_ns = 5,
                .resume_accepted = true},
       "08 80 02 10 01 1A 01 AA 32 01 68 48 05 50 01"},
      {"Capabilities",
       Capabilities{.features = 0x6B,
                    .encode = {{.codec = CodecKind::Hevc, .chroma = ChromaFormat::Yuv444}},
                    .audio_sample_rates = {48000},
                    .cursor_formats = {-1},
                    .locale = "ru",
                    .clipboard_max_file_group_bytes = 1},
       "08 6B 12 04 08 02 10 02 5A 03 80 F7 02 7A 0A FF FF FF FF FF FF FF FF FF 01 82 01 02 72 75 "
       "98 02 01"},
      {"AuthChallenge",
       AuthChallenge{.methods = {2},
                     .salt = b({1, 2, 3}),
                     .argon2_m_kib = 65536,
                     .argon2_t = 3,
                     .argon2_p = 1,
                     .nonce_h = b({9}),
                     .attempts_left = 5},
       "0A 01 02 12 03 01 02 03 18 80 80 04 20 03 28 01 32 01 09 38 05"},
      {"AuthResponse",
       AuthResponse{
           .method = 2, .pin_proof = b({0xDE, 0xAD}), .totp_code = "123456", .want_pairing = true},
       "08 02 12 02 DE AD 22 06 31 32 33 34 35 36 28 01"},
      {"AuthResult",
       AuthResult{.ok = false,
                  .code = 32,
                  .message = "no",
                  .permissions = 0x100000000ull,
                  .retry_after_ms = 1500},
       "10 20 1A 02 6E 6F 30 80 80 80 80 10 38 DC 0B"},
      {"SessionConfigRequest",
       SessionConfigRequest{.display_id = 1,
                            .width = 1920,
                            .height = 1080,
                            .fps = 60,
                            .preferred = {{.codec = CodecKind::H264}},
                            .client_scale = 1.0f,
                            .cursor_mode_preference = 2},
       "08 01 10 80 0F 18 B8 08 20 3C 2A 02 08 01 5D 00 00 80 3F 60 02"},
      {"SessionConfig",
       SessionConfig{.epoch_ns = 1,
                     .chosen = CodecProfile{},
                     .fps = 60,
                     .keepalive_ms = 500,
                     .server_cursor = true,
                     .permissions = 3},
       "08 01 1A 00 30 3C 80 01 F4 03 88 01 01 90 01 03"},
      {"DisplayList",
       DisplayList{.displays = {{.display_id = 1,
                                 .origin_x = -1920,
                                 .width = 1920,
                                 .height = 1080,
                                 .scale = 1.5f,
                                 .primary = true,
                                 .name = "A",
                                 .modes = {{.width = 1920, .height = 1080, .refresh_mhz = {60000}}},
                                 .native = DisplayMode{},
                                 .captured = true}},
                   .generation = 7},
       "0A 31 08 01 10 80 F1 FF FF FF FF FF FF FF 01 20 80 0F 28 B8 08 45 00 00 C0 3F 48 01 62 01 "
       "41"
       " 82 01 0B 08 80 0F 10 B8 08 1A 03 E0 D4 03 8A 01 00 90 01 01 10 07"},
      {"CursorShape",
       CursorShape{.shape_id = 42,
                   .width = 32,
                   .height = 32,
                   .hotspot_x = -1,
                   .format = 1,
                   .data = b({0, 1, 2, 3}),
                   .stride = 128,
                   .is_monochrome = true,
                   .nominal_dpi = 96},
       "08 2A 10 20 18 20 20 FF FF FF FF FF FF FF FF FF 01 30 01 3A 04 00 01 02 03 40 80 01 48 01 "
       "50 60"},
      {"CursorShapeRequest", CursorShapeRequest{.shape_id = {1, 300}}, "0A 03 01 AC 02"},
      {"CodecSwitch",
       CodecSwitch{.to = CodecProfile{.codec = CodecKind::Hevc,
                                      .chroma = ChromaFormat::Avc444Packed,
                                      .profile_idc = 1,
                                      .level_idc = 153,
                                      .bit_depth = 8,
                                      .max_width = 3840,
                                      .max_height = 2160,
                                      .max_fps = 60,
                                      .max_slices = 4,
                                      .ltr_slots = 2,
                                      .intra_refresh = true,
                                      .hardware = true,
                                      .qp_map = true},
                   .first_frame_id = 100,
                   .sequence_header = b({0, 0, 0, 1}),
                   .host_encoder = 2},
       "0A 1D 08 02 10 03 18 01 20 99 01 28 08 30 80 1E 38 F0 10 40 3C 48 04 50 02 58 01 60 01 68 "
       "01"
       " 28 64 3A 04 00 00 00 01 40 02"},
      {"QualityHint",
       QualityHint{.target_bitrate_bps = 20000000,
                   .rtt_us = 1500,
                   .prefer_sharpness = true,
                   .allow_resolution_drop = true},
       "08 80 DA C4 09 18 DC 0B 38 01 40 01"},
      {"FrameMeta",
       FrameMeta{.frame_id = 7,
                 .bytes_total = 1200,
                 .is_keyframe = true,
                 .coalesced = true,
                 .ltr_use_bitmap = 3,
                 .ltr_use_frame_id = 5},
       "10 07 48 B0 09 60 01 78 01 80 01 03 88 01 05"},
      {"Error",
       Error{.code = 16,
             .severity = 1,
             .min_supported_ver = 256,
             .max_supported_ver = 257,
             .detail_key = "version.unsupported"},
       "08 10 18 01 20 80 02 28 81 02 3A 13 76 65 72 73 69 6F 6E 2E 75 6E 73 75 70 70 6F 72 74 65 "
       "64"},
      {"Error with message", Error{.code = 16, .message = "v", .severity = 1},
       "08 10 12 01 76 18 01"},
      {"Bye",
       Bye{.reason = 1, .message = "bye", .expect_resume = true, .pending_file_jobs = {5, 6}},
       "08 01 12 03 62 79 65 18 01 22 02 05 06"},
      {"ClipboardFormatList",
       ClipboardFormatList{.entries = {{.format = 1, .size_hint = 5, .eager = true}, {}},
                           .transaction_id = 9,
                           .owner_marker = b({1}),
                           .t_copy_ns = 2,
                           .files_too_large = -1},
       "0A 06 08 01 18 05 20 01 0A 00 10 09 1A 01 01 20 02 28 FF FF FF FF FF FF FF FF FF 01"},
      {"ClipboardDataRequest",
       ClipboardDataRequest{
           .transaction_id = 9, .format = 2, .custom_name = "HTML", .max_len = 65536},
       "08 09 10 02 1A 04 48 54 4D 4C 28 80 80 04"},
      {"ClipboardData",
       ClipboardData{.transaction_id = 9,
                     .format = 1,
                     .offset = 10,
                     .last = true,
                     .compressed = true,
                     .data = b({'h', 'i'}),
                     .blake3 = b({0xB3}),
                     .stream_job_id = 4},
       "08 09 10 01 20 0A 28 01 30 01 3A 02 68 69 42 01 B3 48 04"},
      {"ClipboardSync", ClipboardSync{.enabled = true}, "08 01"},
      {"ClipboardFileGroup",
       ClipboardFileGroup{
           .transaction_id = 1,
           .group_id = 2,
           .entries =
               {{.relative_path = "a/b.txt", .size = 3, .mtime_unix_ns = 1, .attributes = 32}},
           .last = true},
       "08 01 10 02 1A 0F 0A 07 61 2F 62 2E 74 78 74 10 03 20 01 28 20 20 01"},
      {"ClipboardFileContentsRequest",
       ClipboardFileContentsRequest{.transaction_id = 1,
                                    .group_id = 2,
                                    .file_idx = 3,
                                    .offset = 4,
                                    .length = 5,
                                    .job_id = 6},
       "08 01 10 02 18 03 20 04 28 05 30 06"},
      {"FileJobRequest",
       FileJobRequest{.job_id = 1,
                      .to_host = true,
                      .src_path = "s",
                      .dst_path = "d",
                      .total_size = 100,
                      .block_size = 65536,
                      .overwrite = true,
                      .is_directory = true,
                      .file_count = 2,
                      .resume_key = b({1}),
                      .entry_count = 1},
       "08 01 10 01 1A 01 73 22 01 64 28 64 38 80 80 04 40 01 50 01 58 02 72 01 01 80 01 01"},
      {"FileJobAccept", FileJobAccept{.job_id = 1, .code = 259, .window_blocks = 8},
       "08 01 18 83 02 30 08"},
      {"FileDigest",
       FileDigest{.job_id = 1,
                  .size = 2,
                  .blake3_full = b({0xAA}),
                  .blake3_blocks = {b({1}), {}},
                  .verified_prefix = 2},
       "08 01 10 02 22 01 AA 2A 01 01 2A 00 30 02"},
      {"FileResumeRequest",
       FileResumeRequest{.job_id = 1, .have_bytes = 1024, .have_digest = b({0xCC})},
       "08 01 10 80 08 1A 01 CC"},
      {"FileBlockAck",
       FileBlockAck{
           .job_id = 1, .block_id = 2, .bytes_committed = 3, .digest_ok = true, .window_credit = 4},
       "08 01 10 02 18 03 20 01 28 04"},
      {"FileJobDone",
       FileJobDone{.job_id = 1, .ok = true, .bytes_total = 5, .blake3_full = b({0xEE})},
       "08 01 10 01 20 05 2A 01 EE"},
      {"FileCancel", FileCancel{.job_id = 1, .reason = 2, .keep_offset = 3, .code = 261},
       "08 01 10 02 18 03 20 85 02"},
      {"FileDirListRequest", FileDirListRequest{.job_id = 1, .path = "/", .cursor = 2},
       "08 01 12 01 2F 18 02"},
      {"FileDirListResponse",
       FileDirListResponse{
           .job_id = 1, .entries = {{.is_dir = true}}, .has_more = true, .cursor = 9},
       "08 01 12 02 18 01 18 01 20 09"},
      {"FileControl", FileControl{.job_id = 1, .op = 2}, "08 01 10 02"},
      {"FileProgress",
       FileProgress{.job_id = 1,
                    .file_idx = 2,
                    .transferred_bytes = 3,
                    .total_bytes = 4,
                    .throughput_bps = 5,
                    .eta_ms = 6},
       "08 01 10 02 18 03 20 04 28 05 30 06"},
      {"FileManifest", FileManifest{.job_id = 1, .entries = {FileEntry{}}, .last = true},
       "08 01 1A 00 20 01"},
      {"StreamResolutionRequest",
       StreamResolutionRequest{.request_id = 1,
                               .mode = 1,
                               .width = 1280,
                               .height = 720,
                               .refresh_mhz = 60000,
                               .display_id = 2},
       "08 01 10 01 18 80 0A 20 D0 05 28 E0 D4 03 30 02"},
      {"StreamResolutionState",
       StreamResolutionState{.request_id = 1,
                             .mode = 1,
                             .width = 1280,
                             .height = 720,
                             .refresh_mhz = 60000,
                             .result = 5,
                             .detail = "size"},
       "08 01 10 01 18 80 0A 20 D0 05 28 E0 D4 03 30 05 3A 04 73 69 7A 65"},
      {"SwitchDisplay", SwitchDisplay{.display_id = 2, .visible_weight = {1, 2}, .request_id = 3},
       "08 02 1A 02 01 02 20 03"},
      {"DisplaySwitchState",
       DisplaySwitchState{.request_id = 3, .display_id = 2, .result = 5, .detail = "not found"},
       "08 03 10 02 18 05 22 09 6E 6F 74 20 66 6F 75 6E 64"},
      {"AudioStats",
       AudioStats{.glitch_count = 1,
                  .av_sync_delta_us = -5000,
                  .resample_drift_ppm = 20,
                  .video_latency_us = 30000},
       "08 01 18 F8 D8 FF FF FF FF FF FF FF 01 28 14 78 B0 EA 01"},
      {"AudioPlayback", AudioPlayback{.enabled = true}, "08 01"},
      {"VideoPlayback", VideoPlayback{.decoder_kept = true}, "10 01"},
      {"PlatformStatus",
       PlatformStatus{.platform = 1,
                      .capture_backend = 2,
                      .injector_backend = 3,
                      .screen_capture_perm = 4,
                      .input_perm = 5,
                      .detail = "ok"},
       "08 01 10 02 18 03 20 04 28 05 32 02 6F 6B"},
  };
  return v;
}

TEST(ControlMessages, EveryKindHasAVector) {
  std::vector<bool> seen(std::variant_size_v<ControlMessage>, false);
  for (const auto& v : vectors()) seen[v.msg.index()] = true;
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i]) << "no vector for msg_type " << kControlMsgTypes[i];
}

TEST(ControlMessages, EncodeGivesTheHandwrittenBytes) {
  for (const auto& v : vectors()) {
    EXPECT_EQ(to_hex(encode_control_body(v.msg)), to_hex(hex(v.body))) << v.name;
  }
}

TEST(ControlMessages, DecodeGivesTheMessageBack) {
  for (const auto& v : vectors()) {
    auto bytes = hex(v.body);
    auto got = decode_control_envelope(msg_type_of(v.msg), bytes);
    ASSERT_TRUE(got.has_value()) << v.name << ": " << got.error().message();
    EXPECT_EQ(got->index(), v.msg.index()) << v.name;
    EXPECT_TRUE(*got == v.msg) << v.name;
  }
}

TEST(ControlMessages, EnvelopeCarriesHeaderAndBody) {
  for (const auto& v : vectors()) {
    auto body = hex(v.body);
    auto env = encode_control_envelope(v.msg);
    ASSERT_TRUE(env.has_value()) << v.name;
    ASSERT_EQ(env->size(), 7 + body.size()) << v.name;
    const std::uint16_t t = msg_type_of(v.msg);
    EXPECT_EQ((*env)[0], 0xC0);
    EXPECT_EQ((*env)[1], t & 0xFF) << v.name;
    EXPECT_EQ((*env)[2], t >> 8) << v.name;
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    EXPECT_EQ(Bytes(env->begin() + 3, env->begin() + 7),
              (Bytes{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                     std::uint8_t(n >> 24)}));
    EXPECT_EQ(Bytes(env->begin() + 7, env->end()), body) << v.name;

    auto view = read_control_envelope(*env);
    ASSERT_TRUE(view.has_value()) << v.name;
    EXPECT_EQ(view->msg_type, t);
    EXPECT_EQ(view->consumed, env->size());
    auto back = decode_control_envelope(view->msg_type, view->payload);
    ASSERT_TRUE(back.has_value()) << v.name;
    EXPECT_TRUE(*back == v.msg) << v.name;
  }
}

// Defaults are not written: every message kind with all fields at their defaults has an
// empty body and decodes from one.
TEST(ControlMessages, AllDefaultsGiveAnEmptyBody) {
  for (std::size_t i = 0; i < kControlMsgTypes.size(); ++i) {
    auto empty = decode_control_envelope(kControlMsgTypes[i], {});
    ASSERT_TRUE(empty.has_value()) << kControlMsgTypes[i];
    EXPECT_EQ(empty->index(), i);
    EXPECT_TRUE(encode_control_body(*empty).empty()) << kControlMsgTypes[i];
    auto env = encode_control_envelope(*empty);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->size(), 7u);
  }
}

}  // namespace
}  // namespace zv::proto

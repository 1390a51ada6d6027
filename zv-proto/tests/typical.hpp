#pragma once
// Messages as a session typically sends them, for allocation checks and benchmarks.

#include <string>

#include "zv/proto/messages.hpp"

namespace zv::proto::test {

inline Capabilities typical_capabilities() {
  Capabilities c;
  c.features = 0x80000000006Bull;
  for (auto codec : {CodecKind::Hevc, CodecKind::H264}) {
    c.encode.push_back({.codec = codec,
                        .chroma = ChromaFormat::Yuv444,
                        .profile_idc = 1,
                        .level_idc = 153,
                        .bit_depth = 8,
                        .max_width = 3840,
                        .max_height = 2160,
                        .max_fps = 144,
                        .max_slices = 8,
                        .ltr_slots = 2,
                        .intra_refresh = true,
                        .hardware = true});
  }
  c.decode = c.encode;
  c.max_width = 3840;
  c.max_height = 2160;
  c.max_fps = 144;
  c.audio_sample_rates = {48000};
  c.cursor_formats = {1, 2, 3};
  c.locale = "ru-RU";
  c.audio_frame_ms_options = {5, 10, 20};
  c.clipboard_max_file_group_bytes = 1ull << 32;
  return c;
}

inline DisplayList typical_display_list() {
  DisplayList l{.generation = 3};
  for (std::uint32_t i = 1; i <= 2; ++i) {
    l.displays.push_back(
        {.display_id = i,
         .origin_x = -1920 * static_cast<std::int32_t>(i - 1),
         .width = 1920,
         .height = 1080,
         .refresh_mhz = 60000,
         .scale = 1.25f,
         .primary = i == 1,
         .name = "DISPLAY" + std::to_string(i),
         .modes = {{.width = 1920, .height = 1080, .refresh_mhz = {60000, 144000}},
                   {.width = 1280, .height = 720, .refresh_mhz = {60000}}},
         .native = DisplayMode{.width = 1920, .height = 1080, .refresh_mhz = {144000}},
         .captured = i == 1});
  }
  return l;
}

inline SessionConfig typical_session_config() {
  return SessionConfig{.epoch_ns = 1734000000123456789ull,
                       .display_id = 1,
                       .chosen = CodecProfile{.codec = CodecKind::Hevc,
                                              .chroma = ChromaFormat::Yuv444,
                                              .profile_idc = 4,
                                              .level_idc = 153,
                                              .bit_depth = 8,
                                              .max_width = 3840,
                                              .max_height = 2160,
                                              .max_fps = 144,
                                              .max_slices = 4,
                                              .ltr_slots = 2,
                                              .intra_refresh = true,
                                              .hardware = true},
                       .width = 2560,
                       .height = 1440,
                       .fps = 120,
                       .slices = 4,
                       .ltr_slots = 2,
                       .intra_refresh_ms = 5000,
                       .fec_percent = 10,
                       .target_bitrate_bps = 20000000,
                       .mtu_hint = 1200,
                       .channels_enabled = 0x7FE,
                       .jitter_target_ms = 8,
                       .assembly_deadline_ms = 30,
                       .keepalive_ms = 500,
                       .server_cursor = true,
                       .permissions = 0xFF};
}

}  // namespace zv::proto::test

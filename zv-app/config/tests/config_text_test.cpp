// Reading configuration texts into a layer: section forms, value kinds, messages and
// their positions, and the order in which faults are reported.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zv/app/config.hpp"

namespace {

using zv::app::parse_config_text;
using zv::app::PartialConfig;

std::string error_of(std::string_view text) {
  auto r = parse_config_text(text);
  if (r) return "<read>";
  return r.error().message;
}

TEST(ConfigText, EmptyTextsGiveAnEmptyLayer) {
  for (const char* text :
       {"", "# only a comment\n", "\xEF\xBB\xBF", "[video]\n", "[audio]\n[files]\n"}) {
    auto r = parse_config_text(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, PartialConfig{}) << text;
  }
}

TEST(ConfigText, HeaderInlineAndDottedFormsGiveTheSameLayer) {
  auto a = parse_config_text("[video]\nfps = 30\ncodec = 'h264'\n");
  auto b = parse_config_text("video = { fps = 30, codec = 'h264' }\n");
  auto c = parse_config_text("video.fps = 30\n\"video\".codec = \"h264\"\n");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(a->video.fps, 30u);
  EXPECT_EQ(a->video.codec, zv::app::ConfigCodec::H264);
  EXPECT_FALSE(a->video.slices.has_value());
}

struct MessageCase {
  const char* text;
  const char* message;
};

TEST(ConfigText, RefusesWithTheReaderMessages) {
  const MessageCase cases[] = {
      {"[Video]\n",
       "unknown field `Video`, expected one of `nat`, `host`, `video`, `encoder`, `transport`, "
       "`client`, `auth`, "
       "`metrics`, `log`, `diag`, `rendezvous`, `clipboard`, `audio`, `files`"},
      {"[nat]\nmapping = true\n", "unknown field `mapping`, expected `port_mapping`"},
      {"[clipboard]\ndir = 'off'\n", "unknown field `dir`, expected `direction`"},
      {"[files]\nx = 1\n", "unknown field `x`, expected `direction`"},
      {"[host]\nport = 1\n",
       "unknown field `port`, expected one of `listen`, `display`, `agent_as_user`, "
       "`resolution_switch`"},
      {"[transport]\nbitrate = 1\n",
       "unknown field `bitrate`, expected one of `pacer_queue_ms`, `jitter_ms`, "
       "`reassembly_deadline_ms`, `nack`, "
       "`cc`, `fixed_bitrate_bps`, `noise_probe`"},
      {"[auth]\npin_hash2 = ''\n",
       "unknown field `pin_hash2`, expected one of `tls_credential`, `identity_path`, `pin_hash`, "
       "`pin`, "
       "`allow_no_pin`"},
      {"[encoder]\ncodec = 'h264'\n",
       "unknown field `codec`, expected one of `backend`, `slice_output`, `intel_avc444`"},
      {"[video]\nslices = 256\n", "invalid value: integer `256`, expected u8"},
      {"[video]\nslices = -1\n", "invalid value: integer `-1`, expected u8"},
      {"[video]\nfps = 2.0\n", "invalid type: floating point `2.0`, expected u32"},
      {"[video]\nfps = 60.0\n", "invalid type: floating point `60.0`, expected u32"},
      {"[video]\nfps = \"5\"\n", "invalid type: string \"5\", expected u32"},
      {"[video]\nvbv_frames = 1e999\n", "floating-point number overflowed"},
      {"[diag]\nbulk_max_bytes = 18446744073709551616\n",
       "invalid type: integer `18446744073709551616` as i128, expected u64"},
      {"[diag]\nbulk_max_bytes = 170141183460469231731687303715884105728\n",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64"},
      {"[diag]\nbulk_max_bytes = 340282366920938463463374607431768211456\n",
       "integer number overflowed"},
      {"[diag]\nbulk_max_bytes = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[metrics]\nring_capacity = -1\n", "invalid value: integer `-1`, expected usize"},
      {"[audio]\nenabled = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"[log]\nfilter = 1979-05-27\n", "invalid type: map, expected a string"},
      {"[log]\nfilter = [1]\n", "invalid type: sequence, expected a string"},
      {"[log]\ndir = true\n", "invalid type: boolean `true`, expected path string"},
      {"[video]\ncodec = 1\n", "invalid type: integer `1`, expected a string"},
      {"[video]\ncodec = 'av1'\n", "\"av1\" — допустимы hevc | h264"},
      {"[video]\nwarm_path = 'refine'\n", "\"refine\" — допустимы full | duplicate | csc"},
      {"[video]\nltr = 'on'\n", "\"on\" — допустимы off | auto | default"},
      {"[encoder]\nbackend = 'Intel'\n",
       "\"intel\" — допустимы auto | nvenc | amf | vpl | software"},
      {"[encoder]\nslice_output = 'frame'\n", "\"frame\" — допустимы async | subframe"},
      {"[transport]\ncc = 'gcc_min'\n", "\"gcc_min\" — допустимы gcc-min | fixed"},
      {"[client]\ndecoder = 'gpu'\n", "\"gpu\" — допустимы auto | hardware | software"},
      {"[client]\nchroma = 'yuv444'\n", "\"yuv444\" — допустимы auto | yuv420 | yuv444-software"},
      {"[client]\ndecoder = 'hard ware'\n", "\"hard ware\" — допустимы auto | hardware | software"},
      {"[client]\nwindow_width = 1280.0\n", "invalid type: floating point `1280.0`, expected u32"},
      {"[client]\nmax_bitrate_bps = 5000000000\n",
       "invalid value: integer `5000000000`, expected u32"},
      {"[client]\nresolution = '1920X1080'\n",
       "resolution: ожидалось host, client или WxH[@Hz] (размеры 1–16384, частота > 0)"},
      {"[client]\nDecoder = 'auto'\n",
       "unknown field `Decoder`, expected one of `resolution`, `decoder`, `chroma`, `avc444_show`, "
       "`scale`, "
       "`present`, `allow_tearing`, `overlay_key`, `window_width`, `window_height`, "
       "`local_cursor`, "
       "`relative_auto`, `smoothing`, `smoothing_max_ms`, `system_keys`, `ctrl_as_cmd`, "
       "`clipboard_sync`, "
       "`max_bitrate_bps`"},
      {"[auth]\ntls_credential = ''\n", "\"\" — допустимы rpk | self-signed"},
      {"[auth]\ntls_credential = 'X509 '\n", "\"x509\" — допустимы rpk | self-signed"},
      {"[auth]\ntls_credential = 1\n", "invalid type: integer `1`, expected a string"},
      {"[clipboard]\ndirection = 'Both'\n",
       "clipboard.direction: ожидается off | to_host | to_client | both"},
      {"[clipboard]\ndirection = 1\n", "invalid type: integer `1`, expected a string"},
      {"[files]\ndirection = 'BOTH'\n", "files.direction: off | to_host | to_client | both"},
      {"[files]\ndirection = ' to_host '\n", "files.direction: off | to_host | to_client | both"},
      {"video = 5\n", "invalid type: integer `5`, expected struct PartialVideo"},
      {"audio = 'x'\n", "invalid type: string \"x\", expected struct PartialAudio"},
      {"video = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected one of `codec`, `chroma`, `fps`, "
       "`slices`, `preset`, "
       "`vbv_frames`, `intra_refresh_ms`, `keepalive_fps_divisor`, `keepalive_burst_ms`, "
       "`keepalive_refine_bytes`, `keepalive_idle_ms`, `warm`, `warm_window_ms`, "
       "`warm_start_delay_ms`, "
       "`warm_path`, `warm_skip_below_us`, `warm_on_battery`, `warm_nvml_min_mhz`, "
       "`warm_nvml_max_mhz`, `ltr`, "
       "`avc444_auto`, `fec`, `avc444_pause_bpp`"},
      {"[[video]]\nfps = 1\n", "invalid type: map, expected a string"},
      {"[video]\nfps = 1\nfps = 2\n", "duplicate key"},
      {"[video]\nbitrate = 1\nfps = 30\n",
       "unknown field `bitrate`, expected one of `codec`, `chroma`, `fps`, `slices`, `preset`, "
       "`vbv_frames`, "
       "`intra_refresh_ms`, `keepalive_fps_divisor`, `keepalive_burst_ms`, "
       "`keepalive_refine_bytes`, "
       "`keepalive_idle_ms`, `warm`, `warm_window_ms`, `warm_start_delay_ms`, `warm_path`, "
       "`warm_skip_below_us`, `warm_on_battery`, `warm_nvml_min_mhz`, `warm_nvml_max_mhz`, `ltr`, "
       "`avc444_auto`, `fec`, `avc444_pause_bpp`"},
      // Faults are reported in byte order of the names: audio before video, and within a
      // section bitrate_kbps before volume; a syntax error anywhere comes first.
      {"[video]\nfps = 'x'\n[audio]\nnope = 1\n",
       "unknown field `nope`, expected one of `enabled`, `bitrate_kbps`, `frame_ms`, `mute_host`, "
       "`volume`"},
      {"[audio]\nvolume = 'x'\nbitrate_kbps = 'y'\n", "invalid type: string \"y\", expected u32"},
      {"[video]\nfps = 'x'\n[audio]\nnope = 1\n[x\n", "expected `]` to close the table header"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(ConfigText, ReadsValuesByKind) {
  auto r = parse_config_text(
      "[video]\nslices = 0x8\nvbv_frames = 2\navc444_pause_bpp = nan\ncodec = ' H264 '\n"
      "[diag]\nbulk_max_bytes = 18446744073709551615\n"
      "[client]\nresolution = '2560x1440@59.94'\nchroma = 'YUV444-Software'\nsmoothing = "
      "'OFF'\npresent = "
      "'borderless'\noverlay_key = ' F2 '\n"
      "[auth]\ntls_credential = ' Self-Signed '\npin = ' 12 34 '\nidentity_path = 'C:\\keys\\id'\n"
      "[clipboard]\ndirection = 'to_client'\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->video.slices, 8);
  EXPECT_EQ(r->video.vbv_frames, 2.0f);
  ASSERT_TRUE(r->video.avc444_pause_bpp.has_value());
  EXPECT_TRUE(std::isnan(*r->video.avc444_pause_bpp));
  EXPECT_EQ(r->video.codec, zv::app::ConfigCodec::H264);
  EXPECT_EQ(r->diag.bulk_max_bytes, 18446744073709551615ULL);
  EXPECT_EQ(r->client.resolution->refresh_millihertz, 59940u);
  EXPECT_EQ(r->client.chroma, zv::app::ClientChroma::Yuv444Software);
  EXPECT_EQ(r->client.smoothing, true);
  EXPECT_EQ(r->client.present, false);
  EXPECT_EQ(r->client.overlay_key, " F2 ");
  EXPECT_EQ(r->auth.tls_credential, zv::app::TlsCredential::SelfSignedX509);
  EXPECT_EQ(r->auth.pin, " 12 34 ");
  EXPECT_EQ(r->auth.identity_path, std::filesystem::path("C:\\keys\\id"));
  EXPECT_EQ(r->clipboard.direction, zv::app::ClipboardDirection::ToClient);
  // f32 keys take the nearest 32-bit float; beyond its range an infinity.
  auto big = parse_config_text("[video]\nvbv_frames = -1e300\n");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big->video.vbv_frames, -HUGE_VALF);
}

TEST(ConfigText, ArraysFillSectionKeysByPosition) {
  auto empty = parse_config_text("video = []\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, PartialConfig{});
  auto two = parse_config_text("video = ['h264', 'yuv420']\nnat = [false, 1, 2]\n");
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_EQ(two->video.codec, zv::app::ConfigCodec::H264);
  EXPECT_EQ(two->video.chroma, zv::app::ConfigChroma::Yuv420);
  EXPECT_FALSE(two->video.fps.has_value());
  EXPECT_EQ(two->nat.port_mapping, false);  // elements beyond the last key are ignored
}

TEST(ConfigText, ErrorsArePositionedAndRendered) {
  struct Case {
    const char* text;
    const char* first_lines;  // the first line of the block
    std::size_t begin;
  };
  const Case cases[] = {
      {"[Video]\n", "TOML parse error at line 1, column 2", 1},
      {"[video]\nfps = 'x'\n", "TOML parse error at line 2, column 7", 14},
      {"[video]\nbitrate = 1\n", "TOML parse error at line 2, column 1", 8},
      {"video = 5\n", "TOML parse error at line 1, column 9", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_config_text(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().begin, c.begin);
    EXPECT_TRUE(r.error().display().starts_with(std::string(c.first_lines) + "\n"))
        << r.error().display();
  }
  // Line 12, column 7.
  std::string text = "[video]\n";
  for (int i = 0; i < 10; ++i) text += "# -\n";
  text += "fps = -5\n";
  auto r = parse_config_text(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 12, column 7\n   |\n12 | fps = -5\n   |       ^^\n"
            "invalid value: integer `-5`, expected u32\n");
}

TEST(ConfigText, PinErrorsDoNotShowTheSecret) {
  const char* texts[] = {
      "[auth]\npin = 482913\n",
      "[auth]\npin_hash = 482913\n",
      "auth.pin = [482913]\n",
      "[auth]\npin = \"482913\n",        // syntax error on the PIN line
      "[auth]\n\"pin\" = '482913' x\n",  // junk after the value
      "auth = { pin = 482913 }\n",
      // a fault on a later line of a multi-line PIN string
      "[auth]\npin = \"\"\"\n482913\\q\"\"\"\n",
      "[auth]\npin = '''\n482913\x01'''\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = parse_config_text(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.find("482913"), std::string::npos);
    EXPECT_EQ(r.error().display().find("482913"), std::string::npos) << r.error().display();
  }
  // Other lines are shown as they are.
  auto other = parse_config_text("[auth]\nallow_no_pin = 482913\n");
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().display().find("482913"), std::string::npos);
  // A closed multi-line PIN string does not hide a later line's fault.
  auto after = parse_config_text("[auth]\npin = \"\"\"1\n2\"\"\"\n[video]\nfps = 482913 x\n");
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().display().find("482913"), std::string::npos);
}

}  // namespace

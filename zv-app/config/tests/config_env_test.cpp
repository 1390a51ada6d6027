// The environment layer: snapshot, the number, float, boolean, word and direction rules,
// their error texts, and the naming of the variable in errors.

#include <gtest/gtest.h>

#include <cmath>

#include "zv/app/config.hpp"

namespace {

using zv::app::EnvSnapshot;
using zv::app::read_env_overrides;

struct EnvCase {
  const char* name;
  const char* value;
  const char* field;   // nullptr: reads
  const char* reason;  // or what the read must hold (checked by the test below)
};

TEST(ConfigEnv, RefusesWithTheVariableAndReason) {
  const EnvCase cases[] = {
      {"ZV_VIDEO_FPS", "-60", "ZV_VIDEO_FPS", "\"-60\": invalid digit found in string"},
      {"ZV_VIDEO_FPS", "6o", "ZV_VIDEO_FPS", "\"6o\": invalid digit found in string"},
      {"ZV_VIDEO_FPS", "", "ZV_VIDEO_FPS", "\"\": cannot parse integer from empty string"},
      {"ZV_VIDEO_FPS", "  ", "ZV_VIDEO_FPS", "\"  \": cannot parse integer from empty string"},
      {"ZV_VIDEO_FPS", "+", "ZV_VIDEO_FPS", "\"+\": invalid digit found in string"},
      {"ZV_VIDEO_FPS", "4294967296", "ZV_VIDEO_FPS",
       "\"4294967296\": number too large to fit in target type"},
      {"ZV_HOST_DISPLAY", "256", "ZV_HOST_DISPLAY",
       "\"256\": number too large to fit in target type"},
      {"ZV_DIAG_BULK_MAX_BYTES", "18446744073709551616", "ZV_DIAG_BULK_MAX_BYTES",
       "\"18446744073709551616\": number too large to fit in target type"},
      {"ZV_VIDEO_VBV_FRAMES", "", "ZV_VIDEO_VBV_FRAMES",
       "\"\": cannot parse float from empty string"},
      {"ZV_VIDEO_VBV_FRAMES", "1,3", "ZV_VIDEO_VBV_FRAMES", "\"1,3\": invalid float literal"},
      {"ZV_VIDEO_VBV_FRAMES", ".", "ZV_VIDEO_VBV_FRAMES", "\".\": invalid float literal"},
      {"ZV_VIDEO_VBV_FRAMES", "0x10", "ZV_VIDEO_VBV_FRAMES", "\"0x10\": invalid float literal"},
      {"ZV_AUDIO_ENABLED", "2", "ZV_AUDIO_ENABLED",
       "\"2\" — допустимы 1/0, true/false, yes/no, on/off"},
      {"ZV_AUDIO_ENABLED", " MAYBE ", "ZV_AUDIO_ENABLED",
       "\"maybe\" — допустимы 1/0, true/false, yes/no, on/off"},
      {"ZV_AUDIO_ENABLED", "", "ZV_AUDIO_ENABLED",
       "\"\" — допустимы 1/0, true/false, yes/no, on/off"},
      {"ZV_NAT_PORT_MAPPING", "perhaps", "ZV_*",
       "\"perhaps\" — допустимы 1/0, true/false, yes/no, on/off"},
      {"ZV_VIDEO_FEC", "x", "ZV_*", "\"x\" — допустимы 1/0, true/false, yes/no, on/off"},
      {"ZV_VIDEO_CODEC", "vp9", "ZV_VIDEO_CODEC", "\"vp9\" — допустимы hevc | h264"},
      {"ZV_TRANSPORT_CC", "Max", "ZV_TRANSPORT_CC", "\"max\" — допустимы gcc-min | fixed"},
      {"ZV_CLIPBOARD_DIRECTION", "Both", "ZV_CLIPBOARD_DIRECTION",
       "\"Both\": clipboard.direction: ожидается off | to_host | to_client | both"},
      {"ZV_FILES_DIRECTION", "all", "ZV_FILES_DIRECTION",
       "\"all\": files.direction: off | to_host | to_client | both"},
      {"ZV_CLIENT_RESOLUTION", " host", "ZV_CLIENT_RESOLUTION",
       "resolution: ожидалось host, client или WxH[@Hz] (размеры 1–16384, частота > 0)"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto r = read_env_overrides(EnvSnapshot{{c.name, c.value}});
    ASSERT_FALSE(r.has_value());
    const auto* v = r.error().as_value();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->field, c.field);
    EXPECT_EQ(v->reason, c.reason);
  }
}

TEST(ConfigEnv, ReadsEachKind) {
  auto r = read_env_overrides(EnvSnapshot{
      {"ZV_VIDEO_FPS", " \t60\u00A0"},
      {"ZV_VIDEO_SLICES", "+8"},
      {"ZV_VIDEO_CODEC", "  H264 "},
      {"ZV_VIDEO_VBV_FRAMES", " 1.25e0 "},
      {"ZV_VIDEO_AVC444_PAUSE_BPP", "-Infinity"},
      {"ZV_AUDIO_ENABLED", "YeS"},
      {"ZV_AUDIO_MUTE_HOST", "off"},
      {"ZV_CLIPBOARD_DIRECTION", "both"},
      {"ZV_FILES_DIRECTION", " to_host "},
      {"ZV_LOG_FILTER", "  debug  "},
      {"ZV_LOG_DIR", " logs "},
      {"ZV_HOST_LISTEN", "not parsed yet"},
      {"ZV_CLIENT_RESOLUTION", "1920x1080@60"},
      {"ZV_METRICS_RING_CAPACITY", "18446744073709551615"},
      {"ZV_AUTH_PIN", ""},
      // Ignored: another letter case of the prefix, and names of no key.
      {"zv_VIDEO_FPS", "x"},
      {"Zv_VIDEO_FPS", "x"},
      {"ZV_VIDEO_BITRATE", "x"},
      {"ZV_", "x"},
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->video.fps, 60u);
  EXPECT_EQ(r->video.slices, 8);
  EXPECT_EQ(r->video.codec, zv::app::ConfigCodec::H264);
  EXPECT_EQ(r->video.vbv_frames, 1.25f);
  EXPECT_EQ(r->video.avc444_pause_bpp, -HUGE_VALF);
  EXPECT_EQ(r->audio.enabled, true);
  EXPECT_EQ(r->audio.mute_host, false);
  EXPECT_EQ(r->clipboard.direction, zv::app::ClipboardDirection::Both);
  EXPECT_EQ(r->files.direction, zv::app::ClipboardDirection::ToHost);
  EXPECT_EQ(r->log.filter, "  debug  ");
  EXPECT_EQ(r->log.dir, std::filesystem::path(" logs "));
  EXPECT_EQ(r->host.listen, "not parsed yet");
  EXPECT_EQ(r->client.resolution->refresh_millihertz, 60000u);
  EXPECT_EQ(r->metrics.ring_capacity, UINT64_MAX);
  EXPECT_EQ(r->auth.pin, "");
  EXPECT_FALSE(r->video.preset.has_value());
}

TEST(ConfigEnv, ReportsTheFirstBadVariableInNameOrder) {
  auto r = read_env_overrides(EnvSnapshot{{"ZV_VIDEO_FPS", "x"}, {"ZV_AUDIO_VOLUME", "y"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().as_value()->field, "ZV_AUDIO_VOLUME");
}

TEST(ConfigEnv, SnapshotKeepsOnlyUtf8ZvVariables) {
  const char* entries[] = {
      "ZV_VIDEO_FPS=30",      "ZV_LOG_FILTER=a=b", "PATH=/bin",  "zv_video_fps=1",
      "ZV_AUTH_PIN=\xFF\xFE", "ZV_\xC3=1",         "ZV_NOVALUE", nullptr};
  EnvSnapshot snap = zv::app::snapshot_from_entries(entries);
  EXPECT_EQ(snap, (EnvSnapshot{{"ZV_LOG_FILTER", "a=b"}, {"ZV_VIDEO_FPS", "30"}}));
  // The process's own environment is taken the same way.
  ::setenv("ZV_TEST_SNAPSHOT_PROBE", "1", 1);
  EXPECT_EQ(zv::app::snapshot_environment().count("ZV_TEST_SNAPSHOT_PROBE"), 1u);
  ::unsetenv("ZV_TEST_SNAPSHOT_PROBE");
}

}  // namespace

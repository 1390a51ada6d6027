// Validation of the merged configuration (every bound at and beyond its edge, the order
// of the checks) and the value grammars: viewer resolution, listen address, relay
// override.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "zv/app/config.hpp"

namespace {

using zv::app::ResolvedConfig;

struct BoundCase {
  const char* what;
  std::function<void(ResolvedConfig&)> change;
  const char* field;  // nullptr: passes
  const char* reason;
};

TEST(ConfigValidate, ChecksEveryBound) {
  const BoundCase cases[] = {
      {"defaults", [](ResolvedConfig&) {}, nullptr, nullptr},
      {"smoothing 120", [](ResolvedConfig& c) { c.client.smoothing_max_ms = 120; }, nullptr,
       nullptr},
      {"smoothing 121", [](ResolvedConfig& c) { c.client.smoothing_max_ms = 121; },
       "client.smoothing_max_ms", "121 вне 0..=120"},
      {"bitrate 0", [](ResolvedConfig& c) { c.client.max_bitrate_bps = 0; }, nullptr, nullptr},
      {"bitrate 1e6", [](ResolvedConfig& c) { c.client.max_bitrate_bps = 1000000; }, nullptr,
       nullptr},
      {"bitrate 1e9", [](ResolvedConfig& c) { c.client.max_bitrate_bps = 1000000000; }, nullptr,
       nullptr},
      {"bitrate 999999", [](ResolvedConfig& c) { c.client.max_bitrate_bps = 999999; },
       "client.max_bitrate_bps", "999999 вне 0 или 1000000..=1000000000"},
      {"bitrate 1e9+1", [](ResolvedConfig& c) { c.client.max_bitrate_bps = 1000000001; },
       "client.max_bitrate_bps", "1000000001 вне 0 или 1000000..=1000000000"},
      {"fps 0", [](ResolvedConfig& c) { c.video.fps = 0; }, "video.fps", "0 вне 1..=480"},
      {"fps 1", [](ResolvedConfig& c) { c.video.fps = 1; }, nullptr, nullptr},
      {"fps 480", [](ResolvedConfig& c) { c.video.fps = 480; }, nullptr, nullptr},
      {"fps 481", [](ResolvedConfig& c) { c.video.fps = 481; }, "video.fps", "481 вне 1..=480"},
      {"slices 3", [](ResolvedConfig& c) { c.video.slices = 3; }, "video.slices", "3 вне 4..=8"},
      {"slices 0", [](ResolvedConfig& c) { c.video.slices = 0; }, "video.slices", "0 вне 4..=8"},
      {"slices 4", [](ResolvedConfig& c) { c.video.slices = 4; }, nullptr, nullptr},
      {"slices 8", [](ResolvedConfig& c) { c.video.slices = 8; }, nullptr, nullptr},
      {"slices 9", [](ResolvedConfig& c) { c.video.slices = 9; }, "video.slices", "9 вне 4..=8"},
      {"bpp 0", [](ResolvedConfig& c) { c.video.avc444_pause_bpp = 0; }, "video.avc444_pause_bpp",
       "0 вне (0, 0.5]"},
      {"bpp tiny", [](ResolvedConfig& c) { c.video.avc444_pause_bpp = 1e-7f; }, nullptr, nullptr},
      {"bpp 0.5", [](ResolvedConfig& c) { c.video.avc444_pause_bpp = 0.5f; }, nullptr, nullptr},
      {"bpp 0.5+", [](ResolvedConfig& c) { c.video.avc444_pause_bpp = std::nextafter(0.5f, 1.0f); },
       "video.avc444_pause_bpp", "0.50000006 вне (0, 0.5]"},
      {"bpp nan", [](ResolvedConfig& c) { c.video.avc444_pause_bpp = std::nanf(""); },
       "video.avc444_pause_bpp", "NaN вне (0, 0.5]"},
      {"vbv 1.2", [](ResolvedConfig& c) { c.video.vbv_frames = 1.2f; }, nullptr, nullptr},
      {"vbv 1.5", [](ResolvedConfig& c) { c.video.vbv_frames = 1.5f; }, nullptr, nullptr},
      {"vbv 1", [](ResolvedConfig& c) { c.video.vbv_frames = 1.0f; }, "video.vbv_frames",
       "1 вне 1.2..=1.5"},
      {"vbv 1.2-", [](ResolvedConfig& c) { c.video.vbv_frames = std::nextafter(1.2f, 0.0f); },
       "video.vbv_frames", "1.1999999 вне 1.2..=1.5"},
      {"vbv inf", [](ResolvedConfig& c) { c.video.vbv_frames = HUGE_VALF; }, "video.vbv_frames",
       "inf вне 1.2..=1.5"},
      {"vbv 1e-7", [](ResolvedConfig& c) { c.video.vbv_frames = 1e-7f; }, "video.vbv_frames",
       "0.0000001 вне 1.2..=1.5"},
      {"divisor 0", [](ResolvedConfig& c) { c.video.keepalive_fps_divisor = 0; },
       "video.keepalive_fps_divisor", "0: деление на ноль"},
      {"divisor 1", [](ResolvedConfig& c) { c.video.keepalive_fps_divisor = 1; }, nullptr, nullptr},
      {"idle 0", [](ResolvedConfig& c) { c.video.keepalive_idle_ms = 0; }, nullptr, nullptr},
      {"idle 1000", [](ResolvedConfig& c) { c.video.keepalive_idle_ms = 1000; }, nullptr, nullptr},
      {"idle 1001", [](ResolvedConfig& c) { c.video.keepalive_idle_ms = 1001; },
       "video.keepalive_idle_ms", "1001: больше 1000 (0 — медленной фазы нет)"},
      {"warm delay 200", [](ResolvedConfig& c) { c.video.warm_start_delay_ms = 200; }, nullptr,
       nullptr},
      {"warm delay 201", [](ResolvedConfig& c) { c.video.warm_start_delay_ms = 201; },
       "video.warm_start_delay_ms", "201 вне 0..=200"},
      {"nvml min over 0 max", [](ResolvedConfig& c) { c.video.warm_nvml_min_mhz = 1500; }, nullptr,
       nullptr},
      {"nvml equal",
       [](ResolvedConfig& c) {
         c.video.warm_nvml_min_mhz = 1200;
         c.video.warm_nvml_max_mhz = 1200;
       },
       nullptr, nullptr},
      {"nvml min>max",
       [](ResolvedConfig& c) {
         c.video.warm_nvml_min_mhz = 1500;
         c.video.warm_nvml_max_mhz = 1200;
       },
       "video.warm_nvml_min_mhz", "1500 больше warm_nvml_max_mhz = 1200"},
      {"intra 0", [](ResolvedConfig& c) { c.video.intra_refresh_ms = 0; }, "video.intra_refresh_ms",
       "0: intra refresh выключается значением `slices = 0`, не нулевым периодом"},
      {"pacer 0", [](ResolvedConfig& c) { c.transport.pacer_queue_ms = 0; },
       "transport.pacer_queue_ms", "0"},
      {"pacer 1", [](ResolvedConfig& c) { c.transport.pacer_queue_ms = 1; }, nullptr, nullptr},
      {"jitter 0", [](ResolvedConfig& c) { c.transport.jitter_ms = 0; }, nullptr, nullptr},
      {"reassembly 0", [](ResolvedConfig& c) { c.transport.reassembly_deadline_ms = 0; },
       "transport.reassembly_deadline_ms", "0"},
      {"fixed 99999", [](ResolvedConfig& c) { c.transport.fixed_bitrate_bps = 99999; },
       "transport.fixed_bitrate_bps", "99999 меньше 100 кбит/с"},
      {"fixed 100000", [](ResolvedConfig& c) { c.transport.fixed_bitrate_bps = 100000; }, nullptr,
       nullptr},
      {"ring 63", [](ResolvedConfig& c) { c.metrics.ring_capacity = 63; }, "metrics.ring_capacity",
       "63 меньше 64"},
      {"ring 64", [](ResolvedConfig& c) { c.metrics.ring_capacity = 64; }, nullptr, nullptr},
      {"ring top",
       [](ResolvedConfig& c) { c.metrics.ring_capacity = zv::app::kMaxMetricsRingCapacity; },
       nullptr, nullptr},
      {"ring top+1",
       [](ResolvedConfig& c) { c.metrics.ring_capacity = zv::app::kMaxMetricsRingCapacity + 1; },
       "metrics.ring_capacity", "4194305 больше 4194304 (память кольца выделяется сразу)"},
      {"ring u64 max", [](ResolvedConfig& c) { c.metrics.ring_capacity = UINT64_MAX; },
       "metrics.ring_capacity",
       "18446744073709551615 больше 4194304 (память кольца выделяется сразу)"},
      {"enabled, no server", [](ResolvedConfig& c) { c.rendezvous.enabled = true; },
       "rendezvous.server", "пусто при enabled = true: нужен адрес host:port"},
      {"enabled, blank list",
       [](ResolvedConfig& c) {
         c.rendezvous.enabled = true;
         c.rendezvous.server = " , ,";
       },
       "rendezvous.server", "пусто при enabled = true: нужен адрес host:port"},
      {"enabled, one entry",
       [](ResolvedConfig& c) {
         c.rendezvous.enabled = true;
         c.rendezvous.server = ",rv.example:7301,";
       },
       nullptr, nullptr},
      {"disabled, blank list", [](ResolvedConfig& c) { c.rendezvous.server = " , ,"; }, nullptr,
       nullptr},
      {"relay bad", [](ResolvedConfig& c) { c.rendezvous.relay_override = "host"; },
       "rendezvous.relay_override",
       "\"host\": нужен host:port с портом 1–65535 (IPv6: [::1]:7400)"},
      {"audio 63", [](ResolvedConfig& c) { c.audio.bitrate_kbps = 63; }, "audio.bitrate_kbps",
       "63 вне 64..=192"},
      {"audio 64", [](ResolvedConfig& c) { c.audio.bitrate_kbps = 64; }, nullptr, nullptr},
      {"audio 192", [](ResolvedConfig& c) { c.audio.bitrate_kbps = 192; }, nullptr, nullptr},
      {"audio 193", [](ResolvedConfig& c) { c.audio.bitrate_kbps = 193; }, "audio.bitrate_kbps",
       "193 вне 64..=192"},
      {"audio 300 disabled",
       [](ResolvedConfig& c) {
         c.audio.enabled = false;
         c.audio.bitrate_kbps = 300;
       },
       "audio.bitrate_kbps", "300 вне 64..=192"},
      {"volume 100", [](ResolvedConfig& c) { c.audio.volume = 100; }, nullptr, nullptr},
      {"volume 0", [](ResolvedConfig& c) { c.audio.volume = 0; }, nullptr, nullptr},
      {"volume 101", [](ResolvedConfig& c) { c.audio.volume = 101; }, "audio.volume",
       "101 вне 0..=100"},
      {"frame 10", [](ResolvedConfig& c) { c.audio.frame_ms = 10; }, nullptr, nullptr},
      {"frame 20", [](ResolvedConfig& c) { c.audio.frame_ms = 20; }, "audio.frame_ms",
       "20: допустимо 5 или 10"},
      {"frame 0", [](ResolvedConfig& c) { c.audio.frame_ms = 0; }, "audio.frame_ms",
       "0: допустимо 5 или 10"},
      {"window 64x64",
       [](ResolvedConfig& c) {
         c.client.window_width = 64;
         c.client.window_height = 64;
       },
       nullptr, nullptr},
      {"window 63 wide", [](ResolvedConfig& c) { c.client.window_width = 63; },
       "client.window_width", "(63, 720) меньше 64×64"},
      {"window 63 high", [](ResolvedConfig& c) { c.client.window_height = 63; },
       "client.window_width", "(1280, 63) меньше 64×64"},
      // The first failing check in order is reported.
      {"fps and slices",
       [](ResolvedConfig& c) {
         c.video.fps = 0;
         c.video.slices = 0;
       },
       "video.fps", "0 вне 1..=480"},
      {"pacer and fixed",
       [](ResolvedConfig& c) {
         c.transport.pacer_queue_ms = 0;
         c.transport.fixed_bitrate_bps = 5;
       },
       "transport.pacer_queue_ms", "0"},
      {"audio before frame",
       [](ResolvedConfig& c) {
         c.audio.bitrate_kbps = 300;
         c.audio.frame_ms = 7;
       },
       "audio.bitrate_kbps", "300 вне 64..=192"},
      {"client before video",
       [](ResolvedConfig& c) {
         c.video.fps = 0;
         c.client.smoothing_max_ms = 500;
       },
       "client.smoothing_max_ms", "500 вне 0..=120"},
      {"window last",
       [](ResolvedConfig& c) {
         c.client.window_width = 1;
         c.audio.volume = 200;
       },
       "audio.volume", "200 вне 0..=100"},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResolvedConfig config = zv::app::config_defaults();
    c.change(config);
    auto r = zv::app::validate_config(config);
    if (!c.field) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().as_value()->field, c.field);
    EXPECT_EQ(r.error().as_value()->reason, c.reason);
  }
}

TEST(ConfigGrammar, Resolution) {
  using K = zv::app::ClientResolution::Kind;
  struct Case {
    const char* text;
    bool ok;
    K kind;
    std::uint32_t w, h, mhz;
  };
  const Case cases[] = {
      {"host", true, K::MatchHost, 0, 0, 0},
      {"client", true, K::MatchClient, 0, 0, 0},
      {"1920x1080", true, K::FixedSize, 1920, 1080, 0},
      {"2560x1440@59.94", true, K::FixedSize, 2560, 1440, 59940},
      {"1920x1080@60", true, K::FixedSize, 1920, 1080, 60000},
      {"1920x1080@60.5", true, K::FixedSize, 1920, 1080, 60500},
      {"1920x1080@0.001", true, K::FixedSize, 1920, 1080, 1},
      {"0001920x01080", true, K::FixedSize, 1920, 1080, 0},
      {"16384x16384", true, K::FixedSize, 16384, 16384, 0},
      {"1920x1080@4294967.295", true, K::FixedSize, 1920, 1080, 4294967295u},
      {"16385x100", false, K::MatchHost, 0, 0, 0},
      {"0x720", false, K::MatchHost, 0, 0, 0},
      {"1280x0", false, K::MatchHost, 0, 0, 0},
      {"1920X1080", false, K::MatchHost, 0, 0, 0},
      {"1920×1080", false, K::MatchHost, 0, 0, 0},
      {"1920 x 1080", false, K::MatchHost, 0, 0, 0},
      {"+1920x1080", false, K::MatchHost, 0, 0, 0},
      {"Host", false, K::MatchHost, 0, 0, 0},
      {" host", false, K::MatchHost, 0, 0, 0},
      {"host ", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@0", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@0.0", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@60.", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@.5", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@60.1234", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@60@60", false, K::MatchHost, 0, 0, 0},
      {"1920x1080x2", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@4294967.296", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@4294968", false, K::MatchHost, 0, 0, 0},
      {"1920x1080@6a", false, K::MatchHost, 0, 0, 0},
      {"99999999999x1", false, K::MatchHost, 0, 0, 0},
      {"", false, K::MatchHost, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = zv::app::parse_resolution(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(),
                "resolution: ожидалось host, client или WxH[@Hz] (размеры 1–16384, частота > 0)");
      continue;
    }
    EXPECT_EQ(*r, (zv::app::ClientResolution{c.kind, c.w, c.h, c.mhz}));
  }
}

TEST(ConfigGrammar, ListenAddress) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
    std::uint32_t scope;
  };
  const Case cases[] = {
      {"0.0.0.0:47989", "0.0.0.0:47989", 0},
      {"192.168.1.20:0", "192.168.1.20:0", 0},
      {"255.255.255.255:65535", "255.255.255.255:65535", 0},
      {"[::1]:47989", "[::1]:47989", 0},
      {"[::1%7]:47989", "[::1%7]:47989", 7},
      {"[fe80::0:0:1]:1", "[fe80::1]:1", 0},
      {"[2001:db8:0:0:1:0:0:1]:5", "[2001:db8::1:0:0:1]:5", 0},
      {"[::ffff:10.0.0.1]:9", "[::ffff:10.0.0.1]:9", 0},
      {"[::]:9", "[::]:9", 0},
      {"localhost:47989", nullptr, 0},
      {"10.0.0.1", nullptr, 0},
      {" 10.0.0.1:5", nullptr, 0},
      {"10.0.0.1:5 ", nullptr, 0},
      {"10.0.0.010:5", nullptr, 0},
      {"10.0.0.256:5", nullptr, 0},
      {"10.0.0:5", nullptr, 0},
      {"10.0.0.1:65536", nullptr, 0},
      {"10.0.0.1:-1", nullptr, 0},
      {"::1:47989", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[::1%eth0]:5", nullptr, 0},
      {"[fe80::1%]:5", nullptr, 0},
      {"[localhost]:5", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = zv::app::parse_socket_address(c.text);
    ASSERT_EQ(a.has_value(), c.shown != nullptr);
    if (!a) continue;
    EXPECT_EQ(a->to_string(), c.shown);
    EXPECT_EQ(a->scope_id, c.scope);
  }
}

TEST(ConfigGrammar, RelayOverride) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"", true, nullptr, 0},
      {"   ", true, nullptr, 0},
      {"[::1]:7400", true, "[::1]", 7400},
      {"10.0.0.1:7400", true, "10.0.0.1", 7400},
      {"  relay-1.example_net:65535 ", true, "relay-1.example_net", 65535},
      {"10.0.0.1:0", false, nullptr, 0},
      {"10.0.0.1:+7400", false, nullptr, 0},
      {"10.0.0.1:", false, nullptr, 0},
      {"10.0.0.1", false, nullptr, 0},
      {":7400", false, nullptr, 0},
      {"[fe80::1%3]:7400", false, nullptr, 0},
      {"_:7400", false, nullptr, 0},
      {"a:b:7400", false, nullptr, 0},
      {"[zz]:7400", false, nullptr, 0},
      {"host:65536", false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = zv::app::parse_relay_override(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().as_value()->field, "rendezvous.relay_override");
      EXPECT_TRUE(r.error().as_value()->reason.ends_with(
          ": нужен host:port с портом 1–65535 (IPv6: [::1]:7400)"));
      continue;
    }
    if (!c.host) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->host, c.host);
    EXPECT_EQ((*r)->port, c.port);
  }
  // The reason quotes the trimmed text.
  EXPECT_EQ(zv::app::parse_relay_override("  x:0 ").error().as_value()->reason,
            "\"x:0\": нужен host:port с портом 1–65535 (IPv6: [::1]:7400)");
}

}  // namespace

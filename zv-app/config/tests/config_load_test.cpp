// Layering and loading with real files: defaults, file, environment and command line;
// the built-in rendezvous switch; read errors; candidates; re-reading on a changed
// last-write time; the key table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "../fuzz/secret_check.hpp"
#include "zv/app/config.hpp"
#include "zv/testing/shared.hpp"

namespace {

using zv::app::LoadArgs;
using zv::app::ReloadOutcome;

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets the file's last-write time to `seconds` after the epoch.
void set_mtime(const std::filesystem::path& p, long seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ConfigLoad, NothingGivenIsTheDefaults) {
  auto c = zv::app::load_config(LoadArgs{});
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(*c, zv::app::config_defaults());
  EXPECT_EQ(c->host.listen.to_string(), "0.0.0.0:47989");
  EXPECT_FALSE(c->rendezvous.enabled);
  EXPECT_EQ(c->log.filter, "info");
  EXPECT_EQ(c->diag.bulk_max_bytes, 2147483648ULL);
  EXPECT_EQ(c->client.resolution.kind, zv::app::ClientResolution::Kind::MatchHost);
}

// The built-in default of every key, section by section, as the settings document them.
TEST(ConfigLoad, EverySectionHasItsDefaults) {
  using namespace zv::app;
  const ResolvedConfig c = config_defaults();
  EXPECT_TRUE(c.nat.port_mapping);
  EXPECT_EQ(c.host, (ResolvedHost{SocketAddress::ipv4(0, 0, 0, 0, 47989), 0, false, true}));
  const ResolvedVideo v = c.video;
  EXPECT_EQ(v.codec, ConfigCodec::Hevc);
  EXPECT_EQ(v.chroma, ConfigChroma::Yuv444);
  EXPECT_EQ(std::make_tuple(v.fps, v.slices, v.preset, v.vbv_frames, v.intra_refresh_ms),
            std::make_tuple(60u, std::uint8_t{4}, EncoderPreset::P5, 1.35f, 5000u));
  EXPECT_EQ(std::make_tuple(v.keepalive_fps_divisor, v.keepalive_burst_ms, v.keepalive_refine_bytes,
                            v.keepalive_idle_ms),
            std::make_tuple(2u, 1500u, 4096u, 250u));
  EXPECT_EQ(std::make_tuple(v.warm, v.warm_window_ms, v.warm_start_delay_ms, v.warm_path,
                            v.warm_skip_below_us, v.warm_on_battery, v.warm_nvml_min_mhz,
                            v.warm_nvml_max_mhz),
            std::make_tuple(WarmMode::Off, 2000u, 40u, WarmPath::Full, 6000u, false, 0u, 0u));
  EXPECT_EQ(std::make_tuple(v.ltr, v.avc444_auto, v.fec, v.avc444_pause_bpp),
            std::make_tuple(LtrMode::Default, true, true, 0.015f));
  EXPECT_EQ(c.encoder, (ResolvedEncoder{EncoderBackend::Auto, SliceOutput::Async, false}));
  EXPECT_EQ(c.transport, (ResolvedTransport{15, 0, 10, true, CcMode::GccMin, 20000000, false}));
  EXPECT_EQ(c.client,
            (ResolvedClient{ClientResolution{}, ClientDecoder::Auto, ClientChroma::Auto, false,
                            ClientScale::Fit, true, true, "F1", 1280, 720, false, true, false, 25,
                            ClientSystemKeys::Fullscreen, true, true, 0}));
  EXPECT_EQ(c.auth, (ResolvedAuth{TlsCredential::RawPublicKey, {}, "", "", false}));
  EXPECT_EQ(c.metrics, (ResolvedMetrics{65536, {}, true}));
  EXPECT_EQ(c.log, (zv::app::ResolvedLog{{}, "info", true}));
  EXPECT_EQ(c.diag, (ResolvedDiag{0, 60, 2147483648ULL, 0}));
  EXPECT_EQ(c.rendezvous, (ResolvedRendezvous{true, false, "", ""}));
  EXPECT_EQ(c.clipboard.direction, ClipboardDirection::Off);
  EXPECT_EQ(c.audio, (ResolvedAudio{true, 128, 5, true, 100}));
  EXPECT_EQ(c.files.direction, ClipboardDirection::Both);
  EXPECT_TRUE(validate_config(c).has_value());
}

TEST(ConfigLoad, BuiltinRendezvous) {
  zv::testing::TempDir dir;
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    zv::app::EnvSnapshot env;
    bool enabled;
    const char* server;     // nullptr: the built-in server
    const char* bad_field;  // validation failure
  };
  // A build that names a server enables the rendezvous by default; one without does not.
  const bool builtin = !zv::app::builtin_rendezvous_server().empty();
  const Case cases[] = {
      {"nothing set", nullptr, {}, builtin, nullptr, nullptr},
      {"file clears the server", "[rendezvous]\nserver = ''\n", {}, false, "", nullptr},
      {"file clears the server, enables",
       "[rendezvous]\nserver = ''\nenabled = true\n",
       {},
       true,
       "",
       "rendezvous.server"},
      {"environment disables", nullptr, {{"ZV_RENDEZVOUS_ENABLED", "0"}}, false, nullptr, nullptr},
      {"file disables only", "[rendezvous]\nenabled = false\n", {}, false, nullptr, nullptr},
      {"only commas", "[rendezvous]\nserver = ' , '\n", {}, true, ",", "rendezvous.server"},
      {"trimmed server",
       "[rendezvous]\nserver = ' rv.example:7301 '\n",
       {},
       true,
       "rv.example:7301",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadArgs args;
    args.use_builtin_rendezvous = true;
    args.env = c.env;
    if (c.file) {
      write_file(dir / "config.toml", c.file);
      args.config_path = dir / "config.toml";
    }
    auto r = zv::app::load_config(args);
    if (c.bad_field) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().as_value()->field, c.bad_field);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->rendezvous.enabled, c.enabled);
    EXPECT_EQ(r->rendezvous.server,
              c.server ? std::string(c.server) : zv::app::builtin_rendezvous_server());
  }
  EXPECT_TRUE(!builtin || zv::app::builtin_rendezvous_server().ends_with(":7301"));
  // Without the switch an enabled rendezvous needs a server.
  write_file(dir / "config.toml", "[rendezvous]\nenabled = true\n");
  LoadArgs console;
  console.config_path = dir / "config.toml";
  auto r = zv::app::load_config(console);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "поле конфигурации rendezvous.server: пусто при enabled = true: нужен адрес host:port");
}

TEST(ConfigLoad, LaterLayersWin) {
  zv::testing::TempDir dir;
  write_file(dir / "config.toml", "[video]\nfps = 0\nslices = 5\n[audio]\nvolume = 10\n");
  LoadArgs args;
  args.config_path = dir / "config.toml";
  args.env = {{"ZV_VIDEO_FPS", "90"}, {"ZV_VIDEO_SLICES", "6"}};
  args.cli.video.slices = 7;
  auto c = zv::app::load_config(args);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->video.fps, 90u);    // the file's 0 is never validated on its own
  EXPECT_EQ(c->video.slices, 7);   // command line over environment over file
  EXPECT_EQ(c->audio.volume, 10);  // only the file sets it
  auto built = zv::app::build_config(args, nullptr);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->env_layer.video.fps, 90u);
  EXPECT_FALSE(built->env_layer.audio.volume.has_value());
}

TEST(ConfigLoad, ListenAddressIsParsedInEveryLayer) {
  zv::testing::TempDir dir;
  write_file(dir / "config.toml", "[host]\nlisten = 'localhost:47989'\n");
  LoadArgs args;
  args.config_path = dir / "config.toml";
  args.env = {{"ZV_HOST_LISTEN", "127.0.0.1:1"}};
  auto r = zv::app::load_config(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "поле конфигурации host.listen: \"localhost:47989\": invalid socket address syntax");

  write_file(dir / "config.toml", "[host]\nlisten = '[::1%7]:47989'\n");
  args.env = {{"ZV_HOST_LISTEN", " 127.0.0.1:1"}};
  r = zv::app::load_config(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().as_value()->reason, "\" 127.0.0.1:1\": invalid socket address syntax");
  args.env.clear();
  r = zv::app::load_config(args);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->host.listen.v6);
  EXPECT_EQ(r->host.listen.scope_id, 7u);
}

TEST(ConfigLoad, ReadErrorsAreNeverSilentDefaults) {
  zv::testing::TempDir dir;
  LoadArgs args;
  args.config_path = dir / "missing.toml";
  auto r = zv::app::load_config(args);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().as_read(), nullptr);
  EXPECT_EQ(r.error().display(), "не удалось прочитать конфиг " + (dir / "missing.toml").string() +
                                     ": No such file or directory (os error 2)");
  EXPECT_TRUE(r.error().debug().starts_with("ConfigRead { path: \""));

  write_file(dir / "latin1.toml", "[log]\nfilter = \"caf\xE9\"\n");
  args.config_path = dir / "latin1.toml";
  r = zv::app::load_config(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().ends_with(": stream did not contain valid UTF-8"));

  args.config_path = dir.path();
  r = zv::app::load_config(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().as_read(), nullptr);

  write_file(dir / "bad.toml", "[video]\nfps = 'x'\n");
  args.config_path = dir / "bad.toml";
  r = zv::app::load_config(args);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().as_parse(), nullptr);
  EXPECT_EQ(r.error().display(),
            "конфиг " + (dir / "bad.toml").string() +
                " не разбирается: TOML parse error at line 2, column 7\n  |\n2 | fps = 'x'\n"
                "  |       ^^^\ninvalid type: string \"x\", expected u32\n");
}

TEST(ConfigLoad, CandidateIsJudgedLikeTheRunningProcess) {
  LoadArgs args;
  args.env = {{"ZV_VIDEO_FPS", "30"}};
  auto ok = zv::app::validate_candidate_config(args, "[video]\nfps = 0\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->video.fps, 30u);

  auto syntax = zv::app::validate_candidate_config(args, "[video\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().as_parse()->path, "<candidate>");
  args.config_path = "/etc/zv/config.toml";
  syntax = zv::app::validate_candidate_config(args, "[video\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().as_parse()->path, "/etc/zv/config.toml");

  auto value = zv::app::validate_candidate_config(args, "[audio]\nbitrate_kbps = 200\n");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().display(), "поле конфигурации audio.bitrate_kbps: 200 вне 64..=192");
  EXPECT_EQ(value.error().debug(),
            "ConfigValue { field: \"audio.bitrate_kbps\", reason: \"200 вне 64..=192\" }");
  EXPECT_EQ(
      value.error().debug(true),
      "ConfigValue {\n    field: \"audio.bitrate_kbps\",\n    reason: \"200 вне 64..=192\",\n}");
  // No text: the defaults and the other layers only; no file is read.
  EXPECT_TRUE(zv::app::validate_candidate_config(args, std::nullopt).has_value());
}

TEST(ConfigLoad, ReReadsOnlyWhenTheLastWriteTimeChanges) {
  zv::testing::TempDir dir;
  const auto path = dir / "config.toml";
  write_file(path, "[video]\nfps = 30\n");
  set_mtime(path, 1'000'000);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LoadArgs args;
  args.config_path = path;
  auto src = zv::app::snapshot_config_source(args, [&] { return now; });
  ASSERT_TRUE(src.modified.has_value());

  auto step = [&](std::chrono::milliseconds dt) {
    now += dt;
    return zv::app::reload_config_if_changed(src);
  };
  using K = ReloadOutcome::Kind;
  // Edited without a new time: not read again.
  write_file(path, "[video]\nfps = 40\n");
  set_mtime(path, 1'000'000);
  EXPECT_EQ(step(std::chrono::seconds(2)).kind, K::Unchanged);
  // A new time, but less than a second since the last look: not even examined.
  set_mtime(path, 1'000'100);
  EXPECT_EQ(step(std::chrono::milliseconds(500)).kind, K::Unchanged);
  auto r = step(std::chrono::milliseconds(600));
  ASSERT_EQ(r.kind, K::Reloaded);
  EXPECT_EQ(r.config->video.fps, 40u);
  EXPECT_EQ(step(std::chrono::seconds(2)).kind, K::Unchanged);
  // A broken edit fails once and is not tried again until its time changes.
  write_file(path, "[video]\nfps = 0\n");
  set_mtime(path, 1'000'200);
  r = step(std::chrono::seconds(2));
  ASSERT_EQ(r.kind, K::Failed);
  EXPECT_EQ(r.error->as_value()->field, "video.fps");
  EXPECT_EQ(step(std::chrono::seconds(2)).kind, K::Unchanged);
  // Removed: one ConfigRead failure, then quiet; back again: read.
  std::filesystem::remove(path);
  r = step(std::chrono::seconds(2));
  ASSERT_EQ(r.kind, K::Failed);
  EXPECT_NE(r.error->as_read(), nullptr);
  EXPECT_EQ(step(std::chrono::seconds(2)).kind, K::Unchanged);
  write_file(path, "[video]\nfps = 50\n");
  set_mtime(path, 1'000'300);
  r = step(std::chrono::seconds(2));
  ASSERT_EQ(r.kind, K::Reloaded);
  EXPECT_EQ(r.config->video.fps, 50u);
  // No file path: always unchanged.
  auto none = zv::app::snapshot_config_source(LoadArgs{});
  EXPECT_EQ(zv::app::reload_config_if_changed(none).kind, K::Unchanged);
}

TEST(ConfigKeyTable, DefaultsMatchTheGolden) {
  std::ifstream in(std::filesystem::path(ZV_SOURCE_DIR) /
                   "zv-app/config/tests/golden/key_table_defaults.json");
  ASSERT_TRUE(in);
  const nlohmann::json golden = nlohmann::json::parse(in);
  auto table = zv::app::config_key_table(zv::app::config_defaults());
  nlohmann::json got(table);
  EXPECT_EQ(got, golden) << got.dump(2);
  EXPECT_EQ(table.size(), 26u);
}

TEST(ConfigKeyTable, ComparesKeyByKey) {
  auto base = zv::app::config_defaults();
  auto changed = base;
  changed.client.window_width = 1920;  // not in the table
  changed.video.ltr = zv::app::LtrMode::Auto;
  EXPECT_EQ(zv::app::config_key_table(base), zv::app::config_key_table(changed));
  changed.video.ltr = zv::app::LtrMode::Off;
  changed.host.listen = *zv::app::parse_socket_address("[2001:db8::1]:5000");
  changed.log.dir = "/var/log/zv";
  auto a = zv::app::config_key_table(base), b = zv::app::config_key_table(changed);
  std::vector<std::string> differ;
  for (const auto& [k, v] : a) {
    if (b.at(k) != v) differ.push_back(k);
  }
  EXPECT_EQ(differ, (std::vector<std::string>{"host.listen", "log.dir", "video.ltr"}));
  EXPECT_EQ(b.at("host.listen"), "[2001:db8::1]:5000");
  EXPECT_EQ(b.at("video.ltr"), "off");
}

}  // namespace

// The fuzz target's rule for secrets in error texts: a PIN that happens to repeat the
// message's own text (here the backticked key name of the "did you mean" hint) is not a
// leak; a message that quotes the PIN is.
TEST(ConfigSecrets, FixedTextThatRepeatsThePinIsNoLeakAndAQuotedPinIs) {
  const std::string text =
      "# m000\n[client]\nresolution = \"0160x1080@59.94\"\no-erlay_key = \"F12\"\n"
      "[auth]\npin = \"4_show`\"\n[audio]\n";
  const std::string pin = "4_show`";
  auto loaded = zv::app::validate_candidate_config(LoadArgs{}, text);
  ASSERT_FALSE(loaded.has_value());
  const std::string shown = loaded.error().display();
  ASSERT_NE(shown.find(pin), std::string::npos) << shown;
  const std::string replaced = zv::app::fuzzing::without_secret(text, pin);
  EXPECT_EQ(replaced.find(pin), std::string::npos);
  EXPECT_EQ(replaced.size(), text.size());
  auto other = zv::app::validate_candidate_config(LoadArgs{}, replaced);
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(zv::app::fuzzing::shows_secret(shown, other.error().display(), pin));

  // A message that quoted the value would show it only where the value stands.
  EXPECT_TRUE(zv::app::fuzzing::shows_secret("auth.pin: \"4_show`\" is not six digits",
                                             "auth.pin: \"qqqqqqq\" is not six digits", pin));
}

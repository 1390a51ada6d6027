// The host's sound end to end: a private PulseAudio daemon plays a 1 kHz tone, zv-host (a
// child on an Xvfb desktop) captures, encodes and sends it, the probe viewer decodes it and
// writes an Ogg Opus file, which opusdec and sox read on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_rig.hpp"
#include "e2e_viewer.hpp"
#include "zv/testing/eventually.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/pulse_daemon.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

// Named, because the suite is built as one unit with the other end-to-end files.
namespace e2e_sound {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 1 kHz sine with a peak of -12 dBFS: its RMS is 3.01 dB lower.
constexpr double kToneRmsDbfs = -12.0 - 3.0103;

// The daemon, a tone file, and the player of it.
struct Sound {
  zv::audio::testing::PulseDaemon daemon;
  std::optional<zv::testing::ChildProcess> player;
  fs::path raw;

  std::string start() {
    if (!daemon.start()) return "the private pulseaudio daemon did not start";
    raw = daemon.dir() / "tone.raw";
    if (zv::testing::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e",
                                  "floating-point", "-t", "raw", raw.string(), "synth", "60",
                                  "sine", "1000", "vol", "0.25118864"}) != 0)
      return "sox did not make the tone";
    return {};
  }
  // pacat asks for its default latency of 2 s, so the null sink renders 2 s at a time until the
  // host's capture asks for less; the capture's first sound then comes with the sink's next
  // render, up to 2 s after it opened. The tests wait for the sound, not for a time. (A short
  // latency would start it at once, but on a loaded machine pacat then underruns and the tone
  // is no longer clean.)
  bool play() {
    player =
        daemon.play(raw, {"--format=float32le", "--rate=48000", "--channels=2", "--device=zvt"});
    return player.has_value();
  }
  void silence() {
    if (player) player->stop();
    player.reset();
  }
};

struct Host {
  zv::testing::TempDir dir;
  zv::testing::HostChild child;
  Host(const std::string& display, std::vector<std::string> env = {})
      : child(ZV_HOST_BIN, dir.path(), with(display, std::move(env))) {
    child.read_logs_too();
  }
  static std::vector<std::string> with(const std::string& display, std::vector<std::string> env) {
    env.insert(env.end(), {"DISPLAY=" + display, "ZV_VIDEO_FPS=" + std::to_string(kE2eFps),
                           "ZV_NAT_PORT_MAPPING=false", std::string("ZV_AUTH_PIN=") + kE2ePin});
    return env;
  }
  bool start() { return child.start({"--listen", "127.0.0.1:0"}); }
  zv::testing::ProbeRun view(std::vector<std::string> more) {
    std::vector<std::string> a{"--connect", child.listen(), "--fingerprint", child.fingerprint()};
    a.insert(a.end(), more.begin(), more.end());
    zv::testing::ProbeChild viewer(kE2eViewer, a, {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    return viewer.finish(60s);
  }
  ~Host() { child.stop(SIGINT, 20s); }
};

// The figures of the viewer's "звук:" line.
std::map<std::string, double> sound_line(const zv::testing::ProbeRun& run) {
  std::map<std::string, double> f;
  for (const auto& l : run.lines) {
    if (l.rfind("звук: ", 0) != 0) continue;
    static const std::regex kv(R"(([a-z_]+)=(-?[0-9.]+))");
    for (auto it = std::sregex_iterator(l.begin(), l.end(), kv); it != std::sregex_iterator(); ++it)
      f[(*it)[1].str()] = std::stod((*it)[2].str());
  }
  return f;
}

// The per-datagram lines: arrival (monotonic ms) and flags.
struct Arrival {
  double t_ms;
  unsigned flags;
};
std::vector<Arrival> arrivals(const zv::testing::ProbeRun& run) {
  std::vector<Arrival> out;
  static const std::regex re(R"(^звук-кадр: flags=0x([0-9a-f]+) .*t_ms=([0-9]+))");
  std::smatch m;
  for (const auto& l : run.lines)
    if (std::regex_search(l, m, re))
      out.push_back(
          {std::stod(m[2].str()), static_cast<unsigned>(std::stoul(m[1].str(), nullptr, 16))});
  return out;
}

// Whether the host warned that its pacing loop stood still for more than 50 ms (read after
// the viewer's end, so the warning is in the host's output by then).
bool pacing_paused(zv::testing::HostChild& host) {
  host.read_output(500ms);
  return host.holds("поток пейсинга: пауза цикла длиннее 50 мс");
}

std::string story(const zv::testing::ProbeRun& run, const zv::testing::HostChild& host) {
  return "viewer (exit " + std::to_string(run.exit.value_or(-1)) + "):\n" + run.output() +
         "host:\n" + host.output();
}

// sox's figures of a decoded file: past the first 200 ms (the stream's start), the left channel.
std::map<std::string, double> sox_stat(const fs::path& wav) {
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.merge_stderr = true;
  auto stat = zv::testing::ChildProcess::spawn(
      {"sox", wav.string(), "-n", "remix", "1", "trim", "0.2", "stat"}, opt);
  std::map<std::string, double> s;
  if (!stat) return s;
  while (auto l = stat->read_line(20s)) {
    static const std::regex row(R"(^([A-Za-z ]+[a-z]).*:\s+(-?[0-9.]+)$)");
    std::smatch m;
    if (std::regex_search(*l, m, row)) s[m[1].str()] = std::stod(m[2].str());
  }
  return s;
}

#define ZV_SOUND_PEERS(desk, sound)                                                              \
  ZV_REQUIRE_VIEWER();                                                                           \
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";    \
  if (!zv::audio::testing::PulseDaemon::available() || !zv::testing::have_program("sox"))        \
    GTEST_SKIP() << "pulseaudio, pactl, pacat or sox missing (scripts/packages.d/zv-audio.txt)"; \
  auto desk = zv::testing::Xvfb::start({.width = 320, .height = 240});                           \
  ASSERT_TRUE(desk) << "Xvfb did not start";                                                     \
  Sound sound;                                                                                   \
  ASSERT_EQ(sound.start(), "")

TEST(E2eSound, ATonePlayedOnTheHostArrivesAtItsFrequencyAndLevel) {
  ZV_SOUND_PEERS(desk, sound);
  ASSERT_TRUE(sound.play());
  Host host(desk->display());
  ASSERT_TRUE(host.start()) << host.child.output();
  const fs::path ogg = host.dir.path() / "a.opus";
  // Three seconds of sound from its first frame.
  const auto run = host.view({"--seconds", "30", "--audio-ogg", ogg.string(), "--script",
                              "wait audio 1 20000; wait 3000; quit"});
  ASSERT_TRUE(zv::e2e::printed(run, "ввод: звук идёт")) << story(run, host.child);
  const auto f = sound_line(run);
  ASSERT_TRUE(f.contains("frames")) << story(run, host.child);
  EXPECT_GT(f.at("frames"), 500) << story(run, host.child);  // 5 ms frames, 3 s
  // Every frame arrives, unless the host's pacing thread was held off the CPU: its audio
  // queue keeps the newest 10 frames (50 ms) and drops older ones, and the host says so.
  if (pacing_paused(host.child))
    EXPECT_LE(f.at("gaps"), f.at("frames") / 10) << story(run, host.child);
  else
    EXPECT_EQ(f.at("gaps"), 0) << story(run, host.child);
  EXPECT_EQ(f.at("bad"), 0);
  EXPECT_NEAR(f.at("freq_hz"), 1000.0, 2.0) << story(run, host.child);
  EXPECT_NEAR(f.at("level_dbfs"), kToneRmsDbfs, 1.0) << story(run, host.child);

  // opusdec and sox read the file on their own.
  if (!zv::testing::have_program("opusdec")) GTEST_SKIP() << "opusdec missing (opus-tools)";
  const fs::path wav = host.dir.path() / "a.wav";
  ASSERT_EQ(zv::testing::run_program({"opusdec", "--quiet", ogg.string(), wav.string()}), 0);
  const auto s = sox_stat(wav);
  ASSERT_TRUE(s.contains("Rough   frequency") && s.contains("RMS     amplitude"));
  EXPECT_NEAR(s.at("Rough   frequency"), 1000.0, 10.0);
  EXPECT_NEAR(20 * std::log10(s.at("RMS     amplitude")), kToneRmsDbfs, 1.0);
}

// A sound server frozen before the viewer asks for sound: the host's open of the device hangs
// in it, and Ctrl+C still ends the host at once, with 0.
TEST(E2eSound, AFrozenSoundServerDoesNotHoldCtrlC) {
  ZV_SOUND_PEERS(desk, sound);
  Host host(desk->display());
  ASSERT_TRUE(host.start()) << host.child.output();
  sound.daemon.pause();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 {"--connect", host.child.listen(), "--fingerprint",
                                  host.child.fingerprint(), "--seconds", "30"},
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 30s)) << host.child.output();
  // The capture asks for the device once the session wants sound; the open then hangs in the
  // frozen server for as long as it stays frozen, so a moment later it is surely under way.
  EXPECT_TRUE(host.child.read_output_holding(10s, "audio: режим сессии on=true"))
      << host.child.output();
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  const auto code = host.child.stop(SIGINT, 10s);
  const auto took = std::chrono::steady_clock::now() - asked;
  sound.daemon.resume();
  ASSERT_TRUE(code) << host.child.output();
  EXPECT_EQ(*code, 0) << host.child.output();
  EXPECT_LT(took, 1s) << host.child.output();
  // The open really was hanging when the stop came: it is left to end on its own.
  EXPECT_NE(host.child.output().find("открытие устройства ещё идёт"), std::string::npos)
      << host.child.output();
}

TEST(E2eSound, AudioOffStopsTheDatagramsAndSessionsWithoutAudioGetNone) {
  ZV_SOUND_PEERS(desk, sound);
  ASSERT_TRUE(sound.play());
  {
    Host host(desk->display());
    ASSERT_TRUE(host.start()) << host.child.output();
    // "Off" once the sound flows (the capture's start takes its time on a loaded machine),
    // then 1.5 s in which no more may come.
    const auto run = host.view({"--seconds", "30", "--audio-frames", "--script",
                                "wait audio 40 20000; audio off; wait 1500; quit"});
    ASSERT_TRUE(zv::e2e::printed(run, "ввод: звук идёт")) << story(run, host.child);
    const auto a = arrivals(run);
    ASSERT_GT(a.size(), 20u) << story(run, host.child);
    // The switch's time on the viewer's clock; datagrams stop within 100 ms of it.
    static const std::regex re(R"(^ввод: audio off t_ms=([0-9]+))");
    std::smatch m;
    std::optional<double> off_ms;
    for (const auto& l : run.lines)
      if (std::regex_search(l, m, re)) off_ms = std::stod(m[1].str());
    ASSERT_TRUE(off_ms) << story(run, host.child);
    EXPECT_LT(a.front().t_ms, *off_ms);
    EXPECT_LE(a.back().t_ms, *off_ms + 100.0) << story(run, host.child);
  }
  for (const auto& [env, args] :
       std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"ZV_AUDIO_ENABLED=false"}, {"--seconds", "2"}},
           {{}, {"--seconds", "2", "--no-audio"}}}) {
    Host host(desk->display(), env);
    ASSERT_TRUE(host.start()) << host.child.output();
    const auto run = host.view(args);
    const auto f = sound_line(run);
    ASSERT_TRUE(f.contains("frames")) << story(run, host.child);
    EXPECT_EQ(f.at("frames"), 0) << story(run, host.child);
  }
}

TEST(E2eSound, SilenceGivesKeepalivesOnlyToAViewerThatAsksForThem) {
  ZV_SOUND_PEERS(desk, sound);
  Host host(desk->display());
  ASSERT_TRUE(host.start()) << host.child.output();
  for (const bool keepalive : {true, false}) {
    SCOPED_TRACE(keepalive ? "with keepalive" : "without");
    ASSERT_TRUE(sound.play());
    std::vector<std::string> a{
        "--connect", host.child.listen(), "--fingerprint", host.child.fingerprint(), "--seconds",
        "8",         "--audio-frames"};
    if (keepalive) a.push_back("--audio-keepalive");
    zv::testing::ProbeChild viewer(kE2eViewer, a, {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    ASSERT_TRUE(viewer.wait_for_line("звук-кадр:", 20s));
    sound.silence();
    if (keepalive) {
      // Two keepalive frames (a second apart), then the tone again and its discontinuity.
      ASSERT_TRUE(viewer.wait_for_line("звук-кадр: flags=0x20", 5s));
      ASSERT_TRUE(viewer.wait_for_line("звук-кадр: flags=0x20", 3s));
      ASSERT_TRUE(sound.play());
      ASSERT_TRUE(viewer.wait_for_line("звук-кадр: flags=0x10", 5s));
    } else {
      // 5 ms frames keep coming through the silence: 1.5 s of them.
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(viewer.wait_for_line("звук-кадр:", 1s)) << i;
    }
    const auto run = viewer.finish(30s);
    const auto got = arrivals(run);
    std::vector<double> ka;
    for (const auto& g : got)
      if (g.flags == 0x20) ka.push_back(g.t_ms);
    if (!keepalive) {
      EXPECT_TRUE(ka.empty());
      continue;
    }
    ASSERT_EQ(ka.size(), 2u) << story(run, host.child);
    EXPECT_NEAR(ka[1] - ka[0], 1000.0, 150.0);
    // Before the first keepalive: a second of suppressed silence after the last frame sent.
    std::size_t first = 0;
    while (got[first].flags != 0x20) ++first;
    ASSERT_GT(first, 0u);
    EXPECT_NEAR(got[first].t_ms - got[first - 1].t_ms, 1000.0, 150.0);
    // The first frame after the keepalives is the sound's, with 0x10 alone.
    std::size_t last_ka = first + 1;
    while (got[last_ka].flags != 0x20) ++last_ka;
    ASSERT_LT(last_ka + 1, got.size());
    EXPECT_EQ(got[last_ka + 1].flags, 0x10u);
  }
}

// The loudest sample the user hears on `sink`: a second of its monitor, recorded by pacat.
std::optional<double> monitor_peak(const zv::audio::testing::PulseDaemon& daemon,
                                   const std::string& sink) {
  const fs::path raw = daemon.dir() / ("heard-" + sink + ".raw");
  fs::remove(raw);
  zv::testing::ChildProcess::Options opt;
  opt.quiet = true;
  auto rec = zv::testing::ChildProcess::spawn(
      {"pacat", "--record", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
       "--latency-msec=20", "--device=" + sink + ".monitor", raw.string()},
      opt);
  if (!rec) return std::nullopt;
  constexpr std::uintmax_t kSecond = 48000 * 2 * sizeof(float);
  const bool got = zv::testing::eventually(
      [&] {
        std::error_code ec;
        const auto n = fs::file_size(raw, ec);
        return !ec && n >= kSecond;
      },
      20s);
  rec->stop();
  if (!got) return std::nullopt;
  const std::string bytes = zv::testing::read_file(raw);
  double peak = 0;
  for (std::size_t at = 0; at + sizeof(float) <= std::min<std::size_t>(bytes.size(), kSecond);
       at += sizeof(float)) {
    float v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    peak = std::max(peak, static_cast<double>(std::fabs(v)));
  }
  return peak;
}

// `[audio] mute_host`: while the viewer listens, the tone that plays on the user's sink reaches
// the viewer and not the user's speakers; after the session, and after a host killed during
// one and started again, the user's sink is the default with its volume, and plays the tone.
TEST(E2eSound, MuteHostSilencesTheUsersSinkForTheSessionAndPutsItBack) {
  ZV_SOUND_PEERS(desk, sound);
  if (!zv::testing::have_program("opusdec")) GTEST_SKIP() << "opusdec missing (opus-tools)";
  const auto& d = sound.daemon;
  ASSERT_EQ(d.pactl({"set-sink-volume", "zvt", "63%"}), 0);
  const std::string volume = d.pactl_output({"get-sink-volume", "zvt"});
  ASSERT_TRUE(sound.play());
  const auto user_sink_as_before = [&] {
    EXPECT_EQ(d.pactl_output({"get-default-sink"}), "zvt");
    EXPECT_EQ(d.pactl_output({"get-sink-volume", "zvt"}), volume);
    EXPECT_NE(d.pactl({"get-sink-volume", "zv_session_sound"}), 0);  // no such sink now
    const auto heard = monitor_peak(d, "zvt");
    ASSERT_TRUE(heard);
    // The monitor is past the sink's volume: the tone's peak of 0.25 at 63 % (0.63³ = 0.25).
    EXPECT_NEAR(*heard, 0.0625, 0.01);
  };
  ASSERT_NO_FATAL_FAILURE(user_sink_as_before());

  zv::testing::TempDir dir;
  const std::vector<std::string> env = Host::with(desk->display(), {"ZV_AUDIO_MUTE_HOST=true"});
  const auto viewer_args = [](zv::testing::HostChild& h, std::vector<std::string> more) {
    std::vector<std::string> a{"--connect", h.listen(), "--fingerprint", h.fingerprint()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  {
    zv::testing::HostChild host(ZV_HOST_BIN, dir.path(), env);
    host.read_logs_too();
    ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.output();
    const fs::path ogg = dir.path() / "a.opus";
    zv::testing::ProbeChild viewer(
        kE2eViewer,
        viewer_args(host, {"--seconds", "40", "--audio-ogg", ogg.string(), "--script",
                           "wait audio 1 20000; wait 5000; quit"}),
        {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    ASSERT_TRUE(host.read_output_holding(30s, "колонки хоста заглушены")) << host.output();
    EXPECT_EQ(d.pactl_output({"get-default-sink"}), "zv_session_sound");
    const auto heard = monitor_peak(d, "zvt");
    ASSERT_TRUE(heard);
    EXPECT_LT(*heard, 1e-4) << host.output();
    const auto run = viewer.finish(60s);
    ASSERT_TRUE(zv::e2e::printed(run, "ввод: звук идёт")) << story(run, host);
    EXPECT_NEAR(sound_line(run).at("freq_hz"), 1000.0, 2.0) << story(run, host);
    // The session's end puts the user's sink back while the host goes on.
    ASSERT_TRUE(host.read_output_holding(30s, "состояние колонок возвращено")) << host.output();
    ASSERT_NO_FATAL_FAILURE(user_sink_as_before());

    const fs::path wav = dir.path() / "a.wav";
    ASSERT_EQ(zv::testing::run_program({"opusdec", "--quiet", ogg.string(), wav.string()}), 0);
    const auto s = sox_stat(wav);
    ASSERT_TRUE(s.contains("Rough   frequency") && s.contains("RMS     amplitude"));
    EXPECT_NEAR(s.at("Rough   frequency"), 1000.0, 10.0);
    EXPECT_NEAR(20 * std::log10(s.at("RMS     amplitude")), kToneRmsDbfs, 1.5);
  }
  {
    // Killed while the speakers are silent: they stay so until the host starts again. (A
    // fresh tone: the first one's minute may run out before the restart.)
    sound.silence();
    ASSERT_TRUE(sound.play());
    zv::testing::HostChild host(ZV_HOST_BIN, dir.path(), env);
    host.read_logs_too();
    ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.output();
    zv::testing::ProbeChild viewer(kE2eViewer, viewer_args(host, {"--seconds", "40"}),
                                   {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    ASSERT_TRUE(host.read_output_holding(30s, "колонки хоста заглушены")) << host.output();
    host.stop(SIGKILL);
    (void)viewer.finish(60s);
    EXPECT_EQ(d.pactl_output({"get-default-sink"}), "zv_session_sound");
  }
  {
    zv::testing::HostChild host(ZV_HOST_BIN, dir.path(), env);
    host.read_logs_too();
    ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.output();
    ASSERT_TRUE(host.read_output_holding(30s, "состояние колонок возвращено")) << host.output();
    EXPECT_TRUE(host.holds("возврат после сбоя")) << host.output();
    ASSERT_NO_FATAL_FAILURE(user_sink_as_before());
    host.stop(SIGINT, 20s);
  }
}

}  // namespace e2e_sound

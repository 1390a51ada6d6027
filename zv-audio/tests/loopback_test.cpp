#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zv/audio/mixer.hpp"
#include "zv/audio/opus_encoder.hpp"
#include "zv/audio/resampler.hpp"
#include "zv/audio/source.hpp"
#include "zv/base/clock.hpp"
#include "zv/testing/pulse_daemon.hpp"
#include "zv/testing/tone.hpp"

namespace zv::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* k51Map = "front-left,front-right,rear-left,rear-right,front-center,lfe";

std::unique_ptr<AudioSource> open_source() {
  auto s = open_loopback_source();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Reads blocks until `pred` holds for one or the deadline passes; the outcome of the last read.
template <class Pred>
ReadOutcome read_until(AudioSource& s, CapturedBlock& b, std::chrono::milliseconds limit,
                       Pred pred) {
  const auto deadline = Clock::now() + limit;
  ReadOutcome last = ReadOutcome::TimedOut;
  while (Clock::now() < deadline) {
    auto r = s.read(100ms, b);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return ReadOutcome::TimedOut;
    last = *r;
    if (pred(*r)) break;
  }
  return last;
}

TEST(LoopbackSource, WithoutADaemonOpeningFailsAtOnce) {
  zv::testing::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
  const auto start = Clock::now();
  auto s = open_loopback_source();
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, AudioError::Kind::Device);
  EXPECT_TRUE(s.error().message().starts_with("аудиоустройство: pa_context_connect: "))
      << s.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(current_open_step(), "pa_context_connect");
}

TEST(LoopbackSource, ReadsEachSinkFormatAtItsOwnRateAndRefusesTheOthers) {
  ZV_REQUIRE_PULSE(daemon, "rate=48000 format=float32le");
  struct Case {
    const char* args;
    std::optional<MixFormat> format;
    const char* error;
  };
  const Case cases[] = {
      {"format=float32le rate=48000 channels=2", MixFormat{8, 48000, 0x3, 2, SampleFormat::F32},
       nullptr},
      {"format=s16le rate=44100 channels=2", MixFormat{4, 44100, 0x3, 2, SampleFormat::I16},
       nullptr},
      {"format=s24le rate=96000 channels=2", MixFormat{6, 96000, 0x3, 2, SampleFormat::I24},
       nullptr},
      {"format=s24-32le rate=32000 channels=2", MixFormat{8, 32000, 0x3, 2, SampleFormat::I32},
       nullptr},
      {"format=s32le rate=22050 channels=1", MixFormat{4, 22050, 0, 1, SampleFormat::I32}, nullptr},
      {"format=s16le rate=44100 channels=6 channel_map=front-left,front-right,rear-left,rear-right,"
       "front-center,lfe",
       MixFormat{12, 44100, 0x3F, 6, SampleFormat::I16}, nullptr},
      {"format=u8 rate=8000 channels=2", std::nullopt, "тег 0xfffe, подтег 0x1, 8 бит"},
      {"format=alaw rate=8000 channels=2", std::nullopt, "тег 0xfffe, подтег 0x6, 8 бит"},
      {"format=ulaw rate=8000 channels=2", std::nullopt, "тег 0xfffe, подтег 0x7, 8 бит"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string name = "fmt" + std::to_string(n++);
    ASSERT_EQ(daemon.pactl({"load-module", "module-null-sink", "sink_name=" + name, c.args}), 0);
    ASSERT_EQ(daemon.pactl({"set-default-sink", name}), 0);
    auto s = open_loopback_source();
    if (!c.format) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind, AudioError::Kind::FormatUnsupported);
      EXPECT_EQ(s.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ((*s)->device_id(), name);
    EXPECT_TRUE((*s)->reopens_on_new_thread());
    CapturedBlock b;
    ASSERT_EQ(read_until(**s, b, 3s, [](ReadOutcome r) { return r == ReadOutcome::Data; }),
              ReadOutcome::Data);
    EXPECT_EQ(b.sample_rate, c.format->sample_rate);
    EXPECT_EQ(b.channels, c.format->channels);
    EXPECT_EQ(b.channel_mask, c.format->channel_mask);
    // At most one 10 ms fragment per read, in whole frames.
    EXPECT_EQ(b.samples.size() % b.channels, 0u);
    EXPECT_GT(b.samples.size(), 0u);
    EXPECT_LE(b.samples.size() / b.channels, c.format->sample_rate / 100 + 1);
  }
}

TEST(LoopbackSource, ZeroTimeOutAnswersAtOnceAndStampsAreRecent) {
  ZV_REQUIRE_PULSE(daemon, "rate=48000 format=float32le");
  auto s = open_source();
  ASSERT_TRUE(s);
  CapturedBlock b;
  bool timed_out = false;
  for (int i = 0; i < 1000 && !timed_out; ++i) {
    const auto start = Clock::now();
    auto r = s->read(0ns, b);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_LT(Clock::now() - start, 50ms);
    timed_out = *r == ReadOutcome::TimedOut;
  }
  EXPECT_TRUE(timed_out);
  std::uint64_t previous = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(read_until(*s, b, 2s, [](ReadOutcome r) { return r == ReadOutcome::Data; }),
              ReadOutcome::Data);
    const std::uint64_t now = mono_now_ns();
    EXPECT_LE(b.timestamp_ns, now);
    EXPECT_LT(now - b.timestamp_ns, 1'000'000'000u);
    EXPECT_GE(b.timestamp_ns + 2'000'000, previous) << "stamps go forward";
    previous = b.timestamp_ns;
  }
}

TEST(LoopbackSource, CaptureStampSubtractsAnAgeOfAtMostOneSecond) {
  struct Case {
    std::uint64_t now;
    std::optional<std::uint64_t> age;
    std::uint64_t stamp;
  };
  const Case cases[] = {
      {5'000'000'000, 5'000'000, 4'995'000'000},
      {5'000'000'000, 2'000'000'000, 5'000'000'000},
      {5'000'000'000, std::nullopt, 5'000'000'000},
      {5'000'000'000, 1'000'000'000, 4'000'000'000},
      {1'000, 500'000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(capture_stamp(c.now, c.age), c.stamp);
}

// Plays a sox-made 1 kHz tone at -12 dBFS into the default sink, captures it, mixes, resamples,
// encodes and decodes it; the decoded 48 kHz stereo past the tone's start.
std::vector<float> capture_tone(testing::PulseDaemon& daemon, std::uint32_t rate, int channels,
                                const std::string& remix, const std::string& channel_map) {
  // `remix`: one digit per output channel, blank-separated.
  const auto raw = daemon.dir() / "tone.raw";
  std::vector<std::string> sox{"sox",        "-n",
                               "-r",         std::to_string(rate),
                               "-c",         std::to_string(channels),
                               "-b",         "32",
                               "-e",         "floating-point",
                               "-t",         "raw",
                               raw.string(), "synth",
                               "4",          "sine",
                               "1000",       "vol",
                               "0.25118864", "remix"};
  for (std::size_t at = 0; at < remix.size(); at += 2) sox.push_back(remix.substr(at, 1));
  const int made = zv::testing::run_program(sox);
  EXPECT_EQ(made, 0) << "sox";
  EXPECT_TRUE(std::filesystem::exists(raw)) << raw;
  auto s = open_source();
  if (!s) return {};
  auto player = daemon.play(raw, {"--format=float32le", "--rate=" + std::to_string(rate),
                                  "--channels=" + std::to_string(channels),
                                  "--channel-map=" + channel_map, "--device=zvt"});
  EXPECT_TRUE(player.has_value());
  std::vector<float> device;
  CapturedBlock b;
  std::uint16_t got_channels = 0;
  std::uint32_t mask = 0;
  bool sound = false;
  const auto deadline = Clock::now() + 6s;
  while (Clock::now() < deadline && device.size() < rate * channels * 3 / 2) {
    auto r = s->read(100ms, b);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r || *r != ReadOutcome::Data) continue;
    got_channels = b.channels;
    mask = b.channel_mask;
    EXPECT_EQ(b.sample_rate, rate);
    // From the first fragment that carries the tone on.
    if (!sound)
      sound = std::any_of(b.samples.begin(), b.samples.end(),
                          [](float v) { return std::abs(v) > 0.05f; });
    if (sound) device.insert(device.end(), b.samples.begin(), b.samples.end());
  }
  EXPECT_EQ(got_channels, channels);
  const StereoMixer mixer = new_stereo_mixer(got_channels, mask);
  auto resampler = new_stereo_resampler(rate);
  auto encoder = create_opus_encoder({10, 128000, true});
  if (!resampler || !encoder) return {};
  std::vector<float> stereo, at48, decoded(2 * 5760), out;
  mixer.mix_to_stereo(device, stereo);
  EXPECT_TRUE(resampler->resample_stereo(stereo, at48));
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<std::uint8_t> packet(kMaxOpusPacket);
  for (std::size_t at = 0; at + 960 <= at48.size(); at += 960) {
    auto len = encoder->encode_frame(std::span(at48).subspan(at, 960), packet);
    EXPECT_TRUE(len.has_value());
    if (!len) break;
    const int n = opus_decode_float(dec, packet.data(), static_cast<opus_int32>(*len),
                                    decoded.data(), 5760, 0);
    EXPECT_EQ(n, 480);
    if (n > 0) out.insert(out.end(), decoded.begin(), decoded.begin() + 2 * n);
  }
  opus_decoder_destroy(dec);
  return out;
}

void expect_levels(const std::vector<float>& out, double left_db, double right_db) {
  ASSERT_GT(out.size(), 2u * 48000);
  // Past the start of the tone and the filters' start-up, before the end of what was read.
  const std::size_t from = 4800, to = out.size() / 2 - 960;
  const double want[2] = {left_db, right_db};
  for (std::size_t ch = 0; ch < 2; ++ch) {
    const auto x = testing::channel(out, 2, ch, from, to);
    if (want[ch] < -60) {
      EXPECT_LT(testing::sine_level_db(x), -50.0) << "channel " << ch;
      continue;
    }
    EXPECT_NEAR(testing::frequency(x, 48000), 1000.0, 2.0) << "channel " << ch;
    EXPECT_NEAR(testing::sine_level_db(x), want[ch], 1.0) << "channel " << ch;
  }
}

TEST(LoopbackSource, ToneIntoTheStereoSinkDecodesAtItsFrequencyAndLevel) {
  ZV_REQUIRE_PULSE(daemon, "rate=48000 format=float32le channels=2");
  if (!zv::testing::have_program("sox")) GTEST_SKIP() << "sox missing";
  expect_levels(capture_tone(daemon, 48000, 2, "1 1", "front-left,front-right"), -12, -12);
}

TEST(LoopbackSource, ToneOnOneSpeakerOfThe51SinkLandsWhereTheMixerPutsIt) {
  ZV_REQUIRE_PULSE(daemon, std::string("rate=44100 format=s16le channels=6 channel_map=") + k51Map);
  if (!zv::testing::have_program("sox")) GTEST_SKIP() << "sox missing";
  const double scale_db = 20 * std::log10(StereoMixer(6, 0x3F).scale());
  const double minus3 = 20 * std::log10(kMinus3dB);
  struct Case {
    const char* speaker;
    const char* remix;  // the sink's own order: FL FR RL RR FC LFE
    double left_db, right_db;
  };
  const Case cases[] = {
      {"front left", "1 0 0 0 0 0", -12 + scale_db, -100},
      {"front centre", "0 0 0 0 1 0", -12 + scale_db + minus3, -12 + scale_db + minus3},
      {"rear right", "0 0 0 1 0 0", -100, -12 + scale_db + minus3},
      {"low frequency", "0 0 0 0 0 1", -100, -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speaker);
    // A tone that never comes (the low-frequency channel is dropped) is captured as silence.
    expect_levels(capture_tone(daemon, 44100, 6, c.remix, k51Map), c.left_db, c.right_db);
  }
}

TEST(LoopbackSource, NewDefaultSinkOrALostStreamMakesTheReadReportDeviceChanged) {
  ZV_REQUIRE_PULSE(daemon, "rate=48000");
  ASSERT_EQ(daemon.pactl({"load-module", "module-null-sink", "sink_name=other"}), 0);
  const std::string gone =
      daemon.pactl_output({"load-module", "module-null-sink", "sink_name=gone"});
  ASSERT_FALSE(gone.empty());
  auto move_stream = [&] {
    const std::string line = daemon.pactl_output({"list", "short", "source-outputs"});
    return daemon.pactl({"move-source-output", line.substr(0, line.find('\t')), "other.monitor"});
  };
  struct Case {
    const char* name;
    const char* sink;  // the default sink captured
    std::function<int()> change;
  };
  const Case cases[] = {
      {"set-default-sink", "zvt",
       [&] {
         return daemon.pactl({"set-default-sink", "other"});
       }},
      {"move-source-output", "zvt", move_stream},
      {"unload-module of the sink", "gone",
       [&] {
         return daemon.pactl({"unload-module", gone});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(daemon.pactl({"set-default-sink", c.sink}), 0);
    auto s = open_source();
    ASSERT_TRUE(s);
    CapturedBlock b;
    ASSERT_EQ(read_until(*s, b, 2s, [](ReadOutcome r) { return r == ReadOutcome::Data; }),
              ReadOutcome::Data);
    ASSERT_EQ(c.change(), 0);
    EXPECT_EQ(read_until(*s, b, 2s, [](ReadOutcome r) { return r == ReadOutcome::DeviceChanged; }),
              ReadOutcome::DeviceChanged);
    // The stream stays lost: so does every later read.
    if (c.name != std::string_view("set-default-sink")) {
      EXPECT_EQ(s->read(0ns, b).value_or(ReadOutcome::Data), ReadOutcome::DeviceChanged);
    }
  }
}

TEST(LoopbackSource, DaemonKilledDuringAReadIsADeviceErrorWithinTheTimeOut) {
  ZV_REQUIRE_PULSE(daemon, "");
  auto s = open_source();
  ASSERT_TRUE(s);
  CapturedBlock b;
  // Drain what has come, so that the next read waits.
  while (s->read(0ns, b).value_or(ReadOutcome::TimedOut) == ReadOutcome::Data) {
  }
  std::atomic<bool> reading{false};
  std::jthread killer([&] {
    reading.wait(false);
    daemon.kill();
  });
  const auto start = Clock::now();
  std::expected<ReadOutcome, AudioError> r = ReadOutcome::Data;
  reading = true;
  reading.notify_one();
  while (r && Clock::now() - start < 3s) r = s->read(3s, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AudioError::Kind::Device);
  EXPECT_LT(Clock::now() - start, 3s);
  killer.join();
  EXPECT_FALSE(s->read(0ns, b).has_value());
}

}  // namespace
}  // namespace zv::audio

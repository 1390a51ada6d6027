/*
 * Drives the whole pipeline with made-up capture blocks and checks the encoded frames it hands to
 * a sink: their number, stamps and flags, along with the counters and the log lines. Most tests
 * push blocks directly with push_captured_block, while the last one lets run() pull them from a
 * scripted source. Pipelines keep the known format, the leftover samples and the silence count
 * between pushes, so the order of blocks within a test matters. Collect and Logs gather what comes
 * out, and both must outlive the pipeline calls that write to them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/audio/pipeline.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace zv::audio {
namespace {

constexpr std::uint32_t k51Mask = 0x3F;  // FL FR FC LFE BL BR

struct Sent {
  std::size_t bytes = 0;
  std::uint64_t stamp_ns = 0;
  std::uint8_t flags = 0;
};

// The sink captures this, so the object must stay where it is for as long as the sink is in use.
struct Collect {
  std::vector<Sent> frames;
  AudioFrameSink sink() {
    return [this](const EncodedAudioFrame& f) {
      frames.push_back({f.data.size(), f.stamp_ns, f.flags});
    };
  }
};

// Records log lines at debug level for as long as the object lives. The dispatcher's callback
// captures this, so the object must not be moved.
struct Logs {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d =
      app::log::make_dispatcher(*app::log::Filter::parse("zv_audio=debug"),
                                [this](std::string_view l) { lines.emplace_back(l); });
  // Declared after d because members are initialised in order of declaration and the scope needs a
  // ready dispatcher.
  app::log::ScopedDispatch scope{d};
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    // Adds 1 for a line that contains the text, so this counts lines and not occurrences.
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// A block of `frames` frames at `rate` with `channels` channels: a 1 kHz tone, or zeros.
CapturedBlock block_of(std::uint32_t rate, std::uint16_t channels, std::uint32_t mask,
                       std::size_t frames, std::uint64_t stamp, std::size_t first_frame,
                       bool tone = true) {
  CapturedBlock b;
  b.sample_rate = rate;
  b.channels = channels;
  b.channel_mask = mask;
  b.timestamp_ns = stamp;
  // resize() fills with zeros, which is the silent block when tone is false. Otherwise all
  // channels get the same sine, and first_frame keeps its phase continuous from one block to the
  // next.
  b.samples.resize(frames * channels);
  if (tone)
    for (std::size_t i = 0; i < frames; ++i)
      for (std::uint16_t c = 0; c < channels; ++c)
        b.samples[i * channels + c] =
            0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 *
                                                static_cast<double>(first_frame + i) / rate));
  return b;
}

// Multiplies before dividing so that only the final result is rounded down: 441 frames at 44100 Hz
// give exactly 10,000,000 ns.
std::uint64_t ns_of(std::size_t frames, std::uint32_t rate) {
  return static_cast<std::uint64_t>(frames) * 1'000'000'000ull / rate;
}

AudioPipeline make_pipeline(std::uint32_t frame_ms = 10, bool keepalive = false) {
  auto p = AudioPipeline::create({.frame_ms = frame_ms, .keepalive = keepalive});
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

TEST(AudioPipeline, FivePointOneAt44100GivesTenMillisecondFramesWithContinuousStamps) {
  auto p = make_pipeline(10);
  Collect out;
  const std::uint64_t t0 = 5'000'000'000;
  // Blocks of uneven sizes, 1 s in all.
  std::size_t at = 0;
  // The sizes do not line up with 10 ms output frames, so frames have to be assembled across block
  // borders and their stamps worked out from inside a block.
  for (const std::size_t n : {441u, 300u, 1024u, 17u, 441u, 2000u, 100u})
    for (int rep = 0; rep < 3; ++rep) {
      ASSERT_TRUE(p.push_captured_block(block_of(44100, 6, k51Mask, n, t0 + ns_of(at, 44100), at),
                                        out.sink()));
      // Moves both the next stamp and the tone's phase on, so the input looks like one unbroken
      // capture.
      at += n;
    }
  ASSERT_GT(out.frames.size(), 20u);
  EXPECT_EQ(out.frames.front().flags, kAudioFlagDiscontinuity);
  // The first frame's first sample is the first input sample, delayed by the resampler.
  const std::uint64_t delay_ns = p.resampler().output_delay() * 1'000'000'000ull / 48000;
  // The tolerance of 50 µs covers one sample of each rate: 22.7 µs at 44.1 kHz plus 20.8 µs at 48
  // kHz.
  EXPECT_NEAR(static_cast<double>(out.frames.front().stamp_ns), static_cast<double>(t0 - delay_ns),
              50'000.0);
  for (std::size_t i = 1; i < out.frames.size(); ++i) {
    EXPECT_EQ(out.frames[i].flags, 0) << i;
    EXPECT_GT(out.frames[i].bytes, 0u);
    // 10 ms apart, within the rounding of one input and one output sample.
    EXPECT_NEAR(static_cast<double>(out.frames[i].stamp_ns - out.frames[i - 1].stamp_ns),
                10'000'000.0, 50'000.0)
        << i;
  }
  EXPECT_EQ(p.stats()->packets.load(), out.frames.size());
  // The first frame carries the flag, yet the start of a stream is not counted as a discontinuity.
  EXPECT_EQ(p.stats()->discontinuities.load(), 0u);
  EXPECT_EQ(p.mixer().rows().size(), 6u);
}

TEST(AudioPipeline, PassThroughStampsTheFirstFrameWithTheBlockStamp) {
  auto p = make_pipeline(5);
  Collect out;
  // 480 frames at 48 kHz make two 5 ms frames. No resampling is needed at this rate, so the stamps
  // can be compared exactly, 5,000,000 ns apart.
  ASSERT_TRUE(p.push_captured_block(block_of(48000, 2, 0, 480, 777'000'000, 0), out.sink()));
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[0].stamp_ns, 777'000'000u);
  EXPECT_EQ(out.frames[1].stamp_ns, 782'000'000u);
}

TEST(AudioPipeline, DiscontinuityAndFormatChangeResetAndMarkTheNextFrame) {
  Logs logs;
  auto p = make_pipeline(10);
  Collect out;
  ASSERT_TRUE(p.push_captured_block(block_of(48000, 2, 0, 700, 0, 0), out.sink()));
  ASSERT_EQ(out.frames.size(), 1u);
  // 700 frames less one encoded frame of 480 leave 220, and each holds two values.
  EXPECT_EQ(p.buffered_samples(), 2u * 220);
  EXPECT_EQ(logs.count("формат устройства сменился"), 0u);

  auto b = block_of(48000, 2, 0, 480, 100'000'000, 700);
  b.discontinuity = true;
  ASSERT_TRUE(p.push_captured_block(b, out.sink()));
  ASSERT_EQ(out.frames.size(), 2u);  // the 220 untaken frames were dropped
  EXPECT_EQ(out.frames[1].flags, kAudioFlagDiscontinuity);
  // The stamp shows that the leftovers are gone. 220 old frames plus 480 new ones would also give
  // a single frame, but one that starts with old samples.
  EXPECT_EQ(out.frames[1].stamp_ns, 100'000'000u);
  EXPECT_EQ(p.stats()->discontinuities.load(), 1u);

  // Both rate and channel count change without the block's own discontinuity mark, so the pipeline
  // has to notice the change itself, rebuild the resampler and count a second discontinuity.
  ASSERT_TRUE(p.push_captured_block(block_of(44100, 6, k51Mask, 4410, 200'000'000, 0), out.sink()));
  EXPECT_EQ(logs.count("формат устройства сменился"), 1u);
  EXPECT_EQ(logs.count("rate=44100"), 1u);
  EXPECT_EQ(p.stats()->discontinuities.load(), 2u);
  EXPECT_EQ(p.resampler().input_rate(), 44100u);
  ASSERT_GT(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[2].flags, kAudioFlagDiscontinuity);
}

TEST(AudioPipeline, BadBlocks) {
  auto p = make_pipeline(10);
  Collect out;
  auto zero_rate = block_of(48000, 2, 0, 480, 0, 0);
  // Set after the block is built, because block_of divides by the rate.
  zero_rate.sample_rate = 0;
  auto r = p.push_captured_block(zero_rate, out.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AudioError::resampler("частота устройства 0"));
  // The known format stays none: a good block afterwards is a first block, no reset.
  ASSERT_TRUE(p.push_captured_block(block_of(48000, 2, 0, 480, 0, 0), out.sink()));
  EXPECT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(p.stats()->discontinuities.load(), 0u);

  auto none = block_of(48000, 2, 0, 480, 0, 0);
  // The block still holds 960 values, but with no channels it is accepted and yields no frame. The
  // count below stays at 1.
  none.channels = 0;
  ASSERT_TRUE(p.push_captured_block(none, out.sink()));
  EXPECT_EQ(out.frames.size(), 1u);
}

// Frames of digital silence with and without keepalive: which go out, with which flags.
TEST(AudioPipeline, SilenceSuppressionPattern) {
  // Each pushed block is exactly one frame long, so block numbers and frame numbers agree.
  struct Case {
    std::uint32_t frame_ms;
    bool keepalive;
    std::size_t sent_first;  // silent frames sent before suppression
    std::size_t period;      // one keepalive every `period` suppressed frames
  };
  // Both frame lengths stand for the same times: 10 * 10 ms and 20 * 5 ms are 100 ms of silence
  // sent at first, and 100 * 10 ms and 200 * 5 ms are one second between keepalives.
  for (const Case c : {Case{10, true, 10, 100}, Case{5, true, 20, 200}, Case{10, false, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.frame_ms << " ms keepalive=" << c.keepalive);
    auto p = make_pipeline(c.frame_ms, c.keepalive);
    Collect out;
    const std::size_t per = c.frame_ms * 48;
    // Long enough for two keepalives and not a third: for 10 ms this is 10 + 200 + 5 = 215 frames.
    const std::size_t silent_frames = c.keepalive ? c.sent_first + 2 * c.period + 5 : 300;
    std::vector<std::size_t> index_of;  // silent frame number of every frame sent
    for (std::size_t i = 0; i < silent_frames; ++i) {
      const std::size_t before = out.frames.size();
      ASSERT_TRUE(p.push_captured_block(
          block_of(48000, 2, 0, per, i * c.frame_ms * 1'000'000ull, i * per, false), out.sink()));
      if (out.frames.size() != before) index_of.push_back(i + 1);
    }
    // Without keepalive nothing is suppressed, and all 300 silent frames go out.
    if (!c.keepalive) {
      EXPECT_EQ(out.frames.size(), silent_frames);
      EXPECT_EQ(p.stats()->silent_skipped.load(), 0u);
      continue;
    }
    // Frames 1..sent_first, then frame sent_first + period + 1, then every period-th.
    std::vector<std::size_t> expect;
    for (std::size_t i = 1; i <= c.sent_first; ++i) expect.push_back(i);
    // For 10 ms frames the keepalives are silent frames 111 and 211.
    expect.push_back(c.sent_first + c.period + 1);
    expect.push_back(c.sent_first + 2 * c.period + 1);
    EXPECT_EQ(index_of, expect);
    for (std::size_t i = 0; i < out.frames.size(); ++i)
      EXPECT_EQ(out.frames[i].flags, i == 0             ? kAudioFlagDiscontinuity
                                     : i < c.sent_first ? 0
                                                        : kAudioFlagKeepalive);
    EXPECT_EQ(p.stats()->keepalives.load(), 2u);
    // For 10 ms frames 215 - 12 = 203 are skipped; the two keepalives count as sent.
    EXPECT_EQ(p.stats()->silent_skipped.load(), silent_frames - expect.size());
    // The sound that follows carries the discontinuity, not the keepalive flag.
    ASSERT_TRUE(p.push_captured_block(block_of(48000, 2, 0, per, 0, 0), out.sink()));
    // Frames were left out before this one, so the receiver has to be told of the gap.
    EXPECT_EQ(out.frames.back().flags, kAudioFlagDiscontinuity);
  }
}

TEST(AudioPipeline, OneNanSampleIsSoundAndEndsSuppressedSilence) {
  auto p = make_pipeline(10, true);
  Collect out;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(p.push_captured_block(block_of(48000, 2, 0, 480, 0, 0, false), out.sink()));
  // By now suppression has begun, so one more silent block would add nothing to this count.
  const std::size_t sent = out.frames.size();
  auto b = block_of(48000, 2, 0, 480, 0, 0, false);
  // Index 77 is the right channel of frame 38. One NaN among zeros must be enough to make the
  // frame count as sound.
  b.samples[77] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(p.push_captured_block(b, out.sink()));
  ASSERT_EQ(out.frames.size(), sent + 1);
  EXPECT_EQ(out.frames.back().flags, kAudioFlagDiscontinuity);
}

TEST(AudioPipeline, EncodeFailuresAreCountedAndWarnedOnce) {
  Logs logs;
  // Starts from the real library and replaces only the encode call, so creation, settings and
  // destruction still work on a real encoder.
  OpusCalls calls = OpusCalls::library();
  calls.encode_float = [](OpusEncoder*, const float*, int, unsigned char*, std::int32_t) {
    return std::int32_t{-3};
  };
  auto p = AudioPipeline::create({.frame_ms = 10}, calls);
  ASSERT_TRUE(p);
  Collect out;
  // 960 frames hold two 10 ms frames. Both fail to encode, but the push itself succeeds, so a
  // failed frame does not end the capture.
  ASSERT_TRUE(p->push_captured_block(block_of(48000, 2, 0, 960, 0, 0), out.sink()));
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(p->stats()->encode_failures.load(), 2u);
  EXPECT_EQ(logs.count("audio: кадр не закодирован"), 1u);
}

// Creation takes no device format, so a bad sample rate can show up only with a block, as in
// BadBlocks.
TEST(AudioPipeline, CreationFailsOnlyOnTheEncodersSettings) {
  EXPECT_FALSE(AudioPipeline::create({.frame_ms = 7}));
  EXPECT_FALSE(AudioPipeline::create({.bitrate_bps = 8000}));
  EXPECT_TRUE(AudioPipeline::create({.frame_ms = 5, .bitrate_bps = 64000}));
}

TEST(AudioPipeline, SteadyFramesAllocateNothing) {
  auto p = make_pipeline(10);
  std::size_t sent = 0;
  // Made once before the counting and adds no allocation of its own when called.
  const AudioFrameSink sink = [&sent](const EncodedAudioFrame&) { ++sent; };
  auto b = block_of(44100, 6, k51Mask, 441, 0, 0);
  // The first blocks may allocate while buffers grow and the format is set up; the count starts
  // after them.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(p.push_captured_block(b, sink));
  zv::testing::g_allocations = 0;
  zv::testing::g_counting = true;
  // No assertion macro here, since it runs while allocations are counted.
  for (int i = 0; i < 200; ++i) (void)p.push_captured_block(b, sink);
  zv::testing::g_counting = false;
  EXPECT_EQ(zv::testing::g_allocations, 0u);
  EXPECT_GT(sent, 200u);
}

// A source that plays a script of read results.
class ScriptedSource final : public AudioSource {
 public:
  // A step left at its defaults is a timeout.
  struct Step {
    std::expected<ReadOutcome, AudioError> outcome = ReadOutcome::TimedOut;
    CapturedBlock block;
  };
  std::deque<Step> script;
  bool new_thread = true;
  int reopens = 0;
  std::string id = "dev-A";

  std::expected<ReadOutcome, AudioError> read(std::chrono::nanoseconds timeout,
                                              CapturedBlock& block) override {
    EXPECT_EQ(timeout, std::chrono::milliseconds(100));
    // An exhausted script goes on timing out, so run() then ends only when its keep-going callback
    // returns false.
    if (script.empty()) return ReadOutcome::TimedOut;
    Step s = std::move(script.front());
    script.pop_front();
    // The first test guards the second: an outcome that holds an error must not be dereferenced.
    if (s.outcome && *s.outcome == ReadOutcome::Data) {
      // Fills the caller's block in place, and only on Data; on other outcomes it is left as it
      // was.
      block.samples.assign(s.block.samples.begin(), s.block.samples.end());
      block.sample_rate = s.block.sample_rate;
      block.channels = s.block.channels;
      block.channel_mask = s.block.channel_mask;
      block.timestamp_ns = s.block.timestamp_ns;
      block.discontinuity = s.block.discontinuity;
    }
    return s.outcome;
  }
  std::expected<void, AudioError> reopen() override {
    ++reopens;
    // The new id lets the test see in the log which device is in use after reopening.
    id = "dev-B";
    return {};
  }
  bool reopens_on_new_thread() const override { return new_thread; }
  std::string device_id() const override { return id; }
};

TEST(AudioPipeline, RunEndsOnStopDeviceChangeOrError) {
  Logs logs;
  for (const bool new_thread : {true, false}) {
    auto p = make_pipeline(10);
    Collect out;
    ScriptedSource src;
    src.new_thread = new_thread;
    src.script.push_back({ReadOutcome::Data, block_of(48000, 2, 0, 480, 0, 0)});
    src.script.push_back({ReadOutcome::TimedOut, {}});
    src.script.push_back({ReadOutcome::DeviceChanged, {}});
    // Reached only when the source is reopened in place. With new_thread set, run() returns at the
    // device change and this step stays unread, which explains the one frame against two below.
    src.script.push_back({ReadOutcome::Data, block_of(48000, 2, 0, 480, 0, 0)});
    int changes = 0;
    int turns = 0;
    // The tenth call of the first callback returns false and stops the in-place pass, whose script
    // has run out by then.
    auto end = p.run(
        src, out.sink(), [&] { return ++turns < 10; }, [&] { ++changes; });
    ASSERT_TRUE(end);
    // The change callback runs once in both modes, whether or not run() goes on afterwards.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(end->device_changed, new_thread);
    EXPECT_EQ(src.reopens, new_thread ? 0 : 1);
    // Reopened in place: the pipeline was reset and the next frame carries 0x10.
    ASSERT_EQ(out.frames.size(), new_thread ? 1u : 2u);
    if (!new_thread) {
      EXPECT_EQ(out.frames[1].flags, kAudioFlagDiscontinuity);
    }
  }
  // The log spans both passes of the loop, and each mode writes its own message, so both texts
  // appear once. The new id appears once too, from the in-place pass.
  EXPECT_EQ(logs.count("захват откроется заново"), 1u);
  EXPECT_EQ(logs.count("захват пересоздан"), 1u);
  EXPECT_EQ(logs.count("dev-B"), 1u);

  auto p = make_pipeline(10);
  Collect out;
  ScriptedSource src;
  auto bad = block_of(48000, 2, 0, 480, 0, 0);
  bad.sample_rate = 0;
  src.script.push_back({ReadOutcome::Data, bad});
  // The callback always returns true, so only the error from the zero-rate block can end this run.
  auto end = p.run(src, out.sink(), [] { return true; }, {});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, AudioError::Kind::Resampler);

  // An error from the source itself must come out of run() unchanged. The script is empty again
  // here, so this is the next step read.
  src.script.push_back({std::unexpected(AudioError::device("gone")), {}});
  end = p.run(src, out.sink(), [] { return true; }, {});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), AudioError::device("gone"));
}

}  // namespace
}  // namespace zv::audio

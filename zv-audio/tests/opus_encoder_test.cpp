/*
 * Tests the Opus encoder wrapper at two levels. A table of recorded calls in place of libopus
 * checks the settings requests, their order, the clean-up after a failure and the frame length
 * check. The real library then encodes tones that went through the mixer and the resampler, and
 * the decoded sound is measured for frequency and level. The last test counts allocations over the
 * same chain. FakeOpus keeps its state in static members, so clear() has to run before each use
 * that reads the counters.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <string>
#include <vector>

#include "zv/audio/mixer.hpp"
#include "zv/audio/opus_encoder.hpp"
#include "zv/audio/resampler.hpp"
#include "zv/testing/counting_alloc.hpp"
#include "zv/testing/tone.hpp"

namespace zv::audio {
namespace {

// The limits themselves are accepted and one step outside is refused: 64000 passes and 63999 does
// not, 192000 passes and 192001 does not.
TEST(OpusFrameEncoder, RefusesFrameLengthsAndBitRatesOutsideTheRange) {
  struct Case {
    OpusSettings settings;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {{0, 128000, true}, "настройка звука: кадр 0 мс, допустимо 5 или 10"},
      {{20, 1, true}, "настройка звука: кадр 20 мс, допустимо 5 или 10"},  // rate not looked at
      {{10, 63999, true}, "настройка звука: битрейт 63999 бит/с вне 64000..=192000"},
      {{5, 192001, true}, "настройка звука: битрейт 192001 бит/с вне 64000..=192000"},
      {{5, 64000, true}, nullptr},
      {{10, 192000, false}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.settings.frame_ms) + " ms " +
                 ::testing::PrintToString(c.settings.bitrate_bps));
    auto e = OpusFrameEncoder::create(c.settings);
    if (c.error == nullptr) {
      ASSERT_TRUE(e.has_value()) << e.error().message();
      // One millisecond at 48 kHz is 48 frames of two values, hence 96: 480 values for 5 ms and
      // 960 for 10 ms.
      EXPECT_EQ(e->frame_values(), c.settings.frame_ms * 96);
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message(), c.error);
    }
  }
}

// libopus replaced by a recorder that fails the request numbered `fail_at`.
struct FakeOpus {
  // Static, because the lambdas in calls() capture nothing and can reach only static data.
  static inline std::vector<int> requests;
  static inline std::vector<std::int32_t> values;
  static inline int fail_at = -1;
  static inline int destroyed = 0;
  static inline int encodes = 0;
  // A non-null address that is passed around but not dereferenced by the functions below. It must
  // not reach the real libopus.
  static inline OpusEncoder* const kHandle = reinterpret_cast<OpusEncoder*>(0x1000);

  // Passing -1 makes no request fail, because requests are numbered from 0.
  static void clear(int fail) {
    requests.clear();
    values.clear();
    fail_at = fail;
    destroyed = encodes = 0;
  }
  // The functions are given by position: create, set a value, encode, destroy.
  static OpusCalls calls() {
    return {[](std::int32_t, int, int, int* error) {
              *error = OPUS_OK;
              return kHandle;
            },
            [](OpusEncoder*, int request, std::int32_t value) {
              requests.push_back(request);
              values.push_back(value);
              // The request was already pushed, so size() - 1 is its own number. With fail_at 2
              // the third request is recorded and then fails.
              return static_cast<int>(requests.size()) - 1 == fail_at ? OPUS_UNIMPLEMENTED
                                                                      : OPUS_OK;
            },
            [](OpusEncoder*, const float*, int, unsigned char*, std::int32_t) {
              ++encodes;
              // A made-up packet length; the end of the test below expects to get this 3 back from
              // encode_frame.
              return std::int32_t{3};
            },
            [](OpusEncoder*) { ++destroyed; }};
  }
};

TEST(OpusFrameEncoder, MakesItsRequestsInOrderAndAFailingOneDestroysTheEncoder) {
  const std::vector<int> order{OPUS_SET_BITRATE_REQUEST, OPUS_SET_BANDWIDTH_REQUEST,
                               OPUS_SET_INBAND_FEC_REQUEST, OPUS_SET_DTX_REQUEST,
                               OPUS_SET_PACKET_LOSS_PERC_REQUEST};
  const char* names[] = {"OPUS_SET_BITRATE", "OPUS_SET_BANDWIDTH", "OPUS_SET_INBAND_FEC",
                         "OPUS_SET_DTX", "OPUS_SET_PACKET_LOSS_PERC"};
  const OpusCalls fake_calls = FakeOpus::calls();
  {
    // The inner block ends the encoder's life before the destroyed count is read again: 0 while it
    // is alive, 1 after the brace.
    FakeOpus::clear(-1);
    auto e = OpusFrameEncoder::create({10, 96000, true}, fake_calls);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(FakeOpus::requests, order);
    EXPECT_EQ(FakeOpus::values,
              (std::vector<std::int32_t>{96000, OPUS_BANDWIDTH_FULLBAND, 1, 0, 0}));
    EXPECT_EQ(FakeOpus::destroyed, 0);
  }
  EXPECT_EQ(FakeOpus::destroyed, 1);
  for (int fail = 0; fail < 5; ++fail) {
    SCOPED_TRACE(names[fail]);
    FakeOpus::clear(fail);
    auto e = OpusFrameEncoder::create({5, 128000, false}, fake_calls);
    ASSERT_FALSE(e.has_value());
    // OPUS_UNIMPLEMENTED is -5, and the text must name the request that failed.
    EXPECT_EQ(e.error().message(), std::string("Opus: ") + names[fail] + ": код -5");
    // Creation has to stop at the failing request: for fail = 2 the recorder holds the first three
    // requests and nothing after them.
    EXPECT_EQ(FakeOpus::requests, std::vector<int>(order.begin(), order.begin() + fail + 1));
    EXPECT_EQ(FakeOpus::destroyed, 1);
  }
  // A frame of the wrong length never reaches libopus.
  FakeOpus::clear(-1);
  auto e = OpusFrameEncoder::create({10, 128000, true}, fake_calls);
  ASSERT_TRUE(e.has_value());
  std::vector<std::uint8_t> packet(kMaxOpusPacket);
  // One value short of the 960 that a 10 ms stereo frame needs.
  std::vector<float> frame(959);
  auto r = e->encode_frame(frame, packet);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "настройка звука: кадр 959 отсчётов, нужно 960");
  EXPECT_EQ(FakeOpus::encodes, 0);
  frame.resize(960);
  EXPECT_EQ(e->encode_frame(frame, packet).value_or(0), 3u);
  EXPECT_EQ(FakeOpus::encodes, 1);
}

// Mixes, resamples and encodes interleaved device audio; the decoded 48 kHz stereo.
std::vector<float> round_trip(const std::vector<float>& device, std::uint16_t channels,
                              std::uint32_t mask, std::uint32_t rate, OpusSettings settings,
                              std::size_t* largest = nullptr) {
  StereoMixer mixer(channels, mask);
  auto resampler = StereoResampler::create(rate);
  auto encoder = OpusFrameEncoder::create(settings);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one.
  EXPECT_TRUE(resampler && encoder);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  // 5760 frames is 120 ms at 48 kHz, the longest an Opus packet can hold, times two channels.
  std::vector<float> stereo, at48, decoded(5760 * 2);
  std::vector<float> result;
  std::vector<std::uint8_t> packet(kMaxOpusPacket);
  mixer.mix_to_stereo(device, stereo);
  EXPECT_TRUE(resampler->resample_stereo(stereo, at48).has_value());
  const std::size_t n = encoder->frame_values();
  // Takes whole frames only; a tail shorter than n values is not encoded.
  for (std::size_t at = 0; at + n <= at48.size(); at += n) {
    auto len = encoder->encode_frame(std::span(at48).subspan(at, n), packet);
    EXPECT_TRUE(len.has_value());
    // In-band FEC belongs to the SILK layer, so CELT-only packets carry none, even with the FEC
    // request set to 1.
    EXPECT_FALSE(packet_has_inband_fec(std::span(packet.data(), *len)));
    // The top five bits of the first packet byte hold the configuration number, and 16 to 31 are
    // the CELT-only ones.
    EXPECT_GE(packet[0] >> 3, 16) << "CELT-only configuration";
    if (largest != nullptr) *largest = std::max(*largest, *len);
    const int got = opus_decode_float(dec, packet.data(), static_cast<opus_int32>(*len),
                                      decoded.data(), 5760, 0);
    // The decoder counts frames per channel while n counts values: 960 values make 480 frames.
    EXPECT_EQ(got, static_cast<int>(n / 2));
    result.insert(result.end(), decoded.begin(), decoded.begin() + 2 * got);
  }
  opus_decoder_destroy(dec);
  return result;
}

TEST(OpusFrameEncoder, ToneDecodesAtItsFrequencyAndLevelPerChannel) {
  const double amp = testing::db_to_amplitude(-12.0);
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t mask;
    std::vector<double> amplitudes;
    double left_db, right_db;  // expected levels; below -60 means silence
    OpusSettings settings;
  };
  // Front left goes to the left side at gain 1 times the mixer's scale: 20 * log10(0.4142) is
  // about -7.7, so the expected level is about -19.7 dB.
  const double fl_only = -12.0 + 20 * std::log10(StereoMixer(6, 0x3F).scale());
  const Case cases[] = {
      {"48 kHz stereo, 10 ms", 48000, 2, 0x3, {amp, amp}, -12, -12, {10, 128000, true}},
      {"44.1 kHz stereo, 5 ms", 44100, 2, 0x3, {amp, amp}, -12, -12, {5, 96000, true}},
      {"44.1 kHz 5.1, front left only",
       44100,
       6,
       0x3F,
       {amp, 0, 0, 0, 0, 0},
       fl_only,
       -100,
       {10, 128000, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t largest = 0;
    const auto out = round_trip(testing::tone(1000, c.rate, c.rate, c.amplitudes), c.channels,
                                c.mask, c.rate, c.settings, &largest);
    EXPECT_LE(largest, kMaxOpusPacket);
    // Half a second past the encoder's and the resampler's start-up.
    const std::size_t from = 9600, to = out.size() / 2 - 960;
    const double want[2] = {c.left_db, c.right_db};
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const auto x = testing::channel(out, 2, ch, from, to);
      // The -100 in the table only marks silence. The measured level has to be under -60 dB, and
      // the frequency is skipped because silence has none to measure.
      if (want[ch] < -60) {
        EXPECT_LT(testing::sine_level_db(x), -60.0) << "channel " << ch;
        continue;
      }
      EXPECT_NEAR(testing::frequency(x, 48000), 1000.0, 2.0) << "channel " << ch;
      EXPECT_NEAR(testing::sine_level_db(x), want[ch], 1.0) << "channel " << ch;
    }
  }
}

TEST(OpusFrameEncoder, SteadyStateMixResampleAndEncodeAllocateNothing) {
  StereoMixer mixer(6, 0x3F);
  auto resampler = StereoResampler::create(44100);
  auto encoder = OpusFrameEncoder::create({10, 128000, true});
  ASSERT_TRUE(resampler && encoder);
  const auto device = testing::tone(440, 44100, 441, {0.2, 0.2, 0.1, 0, 0.1, 0.1});
  std::vector<float> stereo, at48;
  // Reserved well above need, since one block mixes to 441 * 2 = 882 values, so that growth of
  // these vectors does not show up in the count.
  stereo.reserve(4096);
  at48.reserve(8192);
  std::vector<std::uint8_t> packet(kMaxOpusPacket);
  auto one_block = [&] {
    stereo.clear();
    mixer.mix_to_stereo(device, stereo);
    ASSERT_TRUE(resampler->resample_stereo(stereo, at48).has_value());
    // A block of 441 frames at 44.1 kHz is 10 ms but need not give exactly 480 output frames at
    // once, so the remainder waits in at48 for the next block. That is why at48 is not cleared
    // above as stereo is.
    while (at48.size() >= encoder->frame_values()) {
      ASSERT_TRUE(encoder->encode_frame(std::span(at48).first(encoder->frame_values()), packet));
      // Erasing from the front moves the rest down and keeps the capacity, so it allocates
      // nothing.
      at48.erase(at48.begin(), at48.begin() + static_cast<std::ptrdiff_t>(encoder->frame_values()));
    }
  };
  // Lets one-time allocations happen before the counting starts.
  for (int i = 0; i < 10; ++i) one_block();
  zv::testing::g_allocations = 0;
  zv::testing::g_counting = true;
  for (int i = 0; i < 100; ++i) one_block();
  // Switched off before the EXPECT, so that the test library's own allocations are not counted.
  zv::testing::g_counting = false;
  EXPECT_EQ(zv::testing::g_allocations, 0u);
}

}  // namespace
}  // namespace zv::audio

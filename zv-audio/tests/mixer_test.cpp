/*
 * Checks the downmix to stereo: first the scale factor chosen for a channel layout, then the
 * samples that come out. Each case builds its own StereoMixer from a channel count and a mask, so
 * no state passes between cases. The second test relies on the first for the value of the 5.1
 * scale.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zv/audio/mixer.hpp"

namespace zv::audio {
namespace {

TEST(StereoMixer, ScaleKeepsTheLouderSideAtUnitGain) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint32_t mask;
    float scale;
  };
  // The scale is one over the sum of gains on the louder side. For 5.1 that is 1 / (1 + 0.7071 +
  // 0.7071) = 0.4142, for quad 1 / 1.7071 = 0.5858.
  const Case cases[] = {
      {"mono", 1, 0, 1.0f},           {"no channels", 0, 0, 1.0f},
      {"stereo", 2, 0x3, 1.0f},       {"5.1", 6, 0x3F, 0.41421354f},
      {"7.1", 8, 0x63F, 0.32037723f}, {"quad", 4, 0x33, 0.5857864f},
      {"4 without mask", 4, 0, 1.0f}, {"3 with 2 bits", 3, 0x3, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StereoMixer(c.channels, c.mask).scale(), c.scale);
  }
}

TEST(StereoMixer, MixesWholeFramesAndDropsTheRest) {
  const float g = kMinus3dB;
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint32_t mask;
    std::vector<float> in;
    std::vector<float> out;
  };
  // Taken from the mixer itself, so the 5.1 case checks the sums and not the factor.
  const float s51 = StereoMixer(6, 0x3F).scale();
  const Case cases[] = {
      {"mono goes to both sides at full level", 1, 0, {0.5f, -0.25f}, {0.5f, 0.5f, -0.25f, -0.25f}},
      {"no channels is mono", 0, 0, {0.5f}, {0.5f, 0.5f}},
      {"stereo passes, an odd sample is dropped",
       2,
       0x3,
       {1, 2, 3, 4, 5, 6, 7},
       {1, 2, 3, 4, 5, 6}},
      // FL FR FC LFE BL BR: LFE dropped, centre and backs at -3 dB.
      {"5.1",
       6,
       0x3F,
       {0.1f, 0.2f, 0.3f, 0.9f, 0.4f, 0.5f},
       {(0.1f + 0.3f * g + 0.4f * g) * s51, (0.2f + 0.3f * g + 0.5f * g) * s51}},
      {"5.1 partial frame dropped", 6, 0x3F, {0.1f, 0.2f, 0.3f}, {}},
      {"4 without mask: channels 0 and 1 only", 4, 0, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f}},
      {"3 channels, mask of 2: the third dropped", 3, 0x3, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out;
    StereoMixer(c.channels, c.mask).mix_to_stereo(c.in, out);
    // Must stop the case on a mismatch, as the loop below indexes both vectors by out.size().
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << i;
  }
}

}  // namespace
}  // namespace zv::audio

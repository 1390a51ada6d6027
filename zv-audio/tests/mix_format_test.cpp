/*
 * Runs tables of cases through the format parser, the sample converter and the sink description,
 * and pins the exact wording of the audio errors. The two builders below make records whose fields
 * agree with each other, and several cases then alter one field so that the result can be laid to
 * it. The sink cases pass the record made by describe_sink back into parse_mix_format, so the two
 * must agree on tags, widths and masks. Error texts are compared whole, so a reworded message has
 * to be changed here as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zv/audio/mix_format.hpp"

namespace zv::audio {
namespace {

using platform::MixFormatRecord;

// Builds a record in which block_align follows from the other arguments: 6 channels of 24 bits
// give 6 * 24 / 8 = 18 bytes. The valid bits equal the container bits until a case changes them.
MixFormatRecord extensible(std::uint32_t subformat, std::uint16_t bits, std::uint16_t channels,
                           std::uint32_t rate, std::uint32_t mask) {
  MixFormatRecord r;
  r.format_tag = platform::kWaveFormatExtensible;
  r.channels = channels;
  r.samples_per_sec = rate;
  r.bits_per_sample = bits;
  r.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  // 22 bytes is the size of the extensible part that follows the basic header. The "cbSize 21"
  // case takes one byte away and expects a refusal.
  r.cb_size = 22;
  r.valid_bits_per_sample = bits;
  r.channel_mask = mask;
  r.subformat = subformat;
  return r;
}

// Leaves the extension fields at the record's defaults. The accepted 16-bit case expects a channel
// mask of 0 from such a record.
MixFormatRecord basic(std::uint16_t tag, std::uint16_t bits, std::uint16_t channels,
                      std::uint32_t rate) {
  MixFormatRecord r;
  r.format_tag = tag;
  r.channels = channels;
  r.samples_per_sec = rate;
  r.bits_per_sample = bits;
  r.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  return r;
}

TEST(ParseMixFormat, ReadsTheSampleFormatAndRefusesOthersWithTheirTexts) {
  // With the extension one byte short its sub-format must not be used: the expected text repeats
  // the tag 0xfffe in that place instead of showing 3.
  MixFormatRecord short_ext = extensible(3, 32, 2, 48000, 0x3);
  short_ext.cb_size = 21;
  // The low 16 bits are 3, the float tag, so cutting the value down to a tag would wrongly accept
  // it. The expected text shows sub-format 0x0.
  MixFormatRecord guid_high = extensible(0x10003, 32, 2, 48000, 0x3);
  // Packed stereo at 24 bits needs 2 * 3 = 6 bytes per block. A block of 8 means 4 bytes per
  // sample, which is refused with the text about rate, channels and block.
  MixFormatRecord packed24_in4 = basic(1, 24, 2, 48000);
  packed24_in4.block_align = 8;
  // Accepted as I32: the container width picks the sample format, and the 24 valid bits do not
  // change it.
  MixFormatRecord in32_valid24 = extensible(1, 32, 2, 48000, 0x3);
  in32_valid24.valid_bits_per_sample = 24;
  MixFormatRecord no_rate = basic(3, 32, 2, 0);
  MixFormatRecord no_channels = basic(3, 32, 0, 48000);
  // Either format or error is set. An empty format tells the loop to expect a refusal with exactly
  // the text in error.
  struct Case {
    const char* name;
    MixFormatRecord record;
    std::optional<MixFormat> format;
    const char* error;
  };
  const Case cases[] = {
      {"float stereo extensible", extensible(3, 32, 2, 48000, 0x3),
       MixFormat{8, 48000, 0x3, 2, SampleFormat::F32}, nullptr},
      {"16-bit stereo basic", basic(1, 16, 2, 44100), MixFormat{4, 44100, 0, 2, SampleFormat::I16},
       nullptr},
      {"packed 24-bit 5.1", extensible(1, 24, 6, 44100, 0x3F),
       MixFormat{18, 44100, 0x3F, 6, SampleFormat::I24}, nullptr},
      {"24 valid bits in 32", in32_valid24, MixFormat{8, 48000, 0x3, 2, SampleFormat::I32},
       nullptr},
      {"8-bit PCM", basic(1, 8, 2, 48000), std::nullopt, "тег 0x1, подтег 0x1, 8 бит"},
      {"64-bit float", basic(3, 64, 2, 48000), std::nullopt, "тег 0x3, подтег 0x3, 64 бит"},
      {"A-law", extensible(6, 8, 2, 8000, 0x3), std::nullopt, "тег 0xfffe, подтег 0x6, 8 бит"},
      {"cbSize 21", short_ext, std::nullopt, "тег 0xfffe, подтег 0xfffe, 32 бит"},
      {"sub-format beyond a tag", guid_high, std::nullopt, "тег 0xfffe, подтег 0x0, 32 бит"},
      {"24 bits in 4-byte blocks", packed24_in4, std::nullopt, "48000 Гц, 2 каналов, блок 8"},
      {"rate 0", no_rate, std::nullopt, "0 Гц, 2 каналов, блок 8"},
      {"no channels", no_channels, std::nullopt, "48000 Гц, 0 каналов, блок 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_mix_format(c.record);
    if (c.format) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.format);
    } else {
      // ASSERT and not EXPECT, because error() may be read only when the result holds no value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, AudioError::Kind::FormatUnsupported);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

// Converts raw bytes through append_converted and returns just the values it added.
std::vector<float> convert(SampleFormat f, std::vector<unsigned char> raw) {
  std::vector<std::byte> bytes(raw.size());
  std::memcpy(bytes.data(), raw.data(), raw.size());
  std::vector<float> out{7.0f};  // appended after what is there
  append_converted(f, bytes, out);
  // Removes the 7.0 put there before the call. Had the function cleared the vector first, this
  // would take away a converted value and the comparison would fail.
  out.erase(out.begin());
  return out;
}

TEST(AppendConverted, ScalesEachWidthToUnitRangeAndIgnoresAPartialSample) {
  const float one = 1.0f;
  std::vector<unsigned char> f32(4);
  std::memcpy(f32.data(), &one, 4);
  f32.push_back(0x12);  // a partial sample
  struct Case {
    const char* name;
    SampleFormat format;
    std::vector<unsigned char> raw;
    std::vector<float> want;
  };
  // Bytes are little-endian. For I16, 00 80 is -32768 and gives -1.0, FF 7F is 32767, 00 40 is
  // 16384 and gives 0.5, and the lone 01 is left out. For I24, FF FF FF must be sign-extended to
  // -1 and not read as 16777215.
  const Case cases[] = {
      {"I16",
       SampleFormat::I16,
       {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x01},
       {-1.0f, 32767.0f / 32768.0f, 0.5f}},
      {"I24",
       SampleFormat::I24,
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x00},
       {-1.0f, 8388607.0f / 8388608.0f, -1.0f / 8388608.0f}},
      {"I32", SampleFormat::I32, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}, {-1.0f, 0.5f}},
      {"F32", SampleFormat::F32, f32, {1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison works because the divisors are powers of two and the wanted quotients fit a
    // float without rounding.
    EXPECT_EQ(convert(c.format, c.raw), c.want);
  }
}

TEST(AudioError, DisplayTexts) {
  EXPECT_EQ(AudioError::device("x").message(), "аудиоустройство: x");
  EXPECT_EQ(AudioError::busy("x").message(), "аудиоустройство занято (эксклюзивный режим?): x");
  EXPECT_EQ(AudioError::format("x").message(), "формат устройства не поддержан: x");
  EXPECT_EQ(AudioError::opus("OPUS_SET_DTX", -1).message(), "Opus: OPUS_SET_DTX: код -1");
  EXPECT_EQ(AudioError::resampler("x").message(), "ресемплер: x");
  EXPECT_EQ(AudioError::settings("x").message(), "настройка звука: x");
  // A text in braces comes back as a device error that keeps the text and adds that switching the
  // default device is not supported.
  EXPECT_EQ(error_from_text("{0.0.0.1}").message(),
            "аудиоустройство: {0.0.0.1}: смена устройства по умолчанию не поддержана");
}

// The mask and the reordering stand or fall together: a channel without a bit, or two channels
// with the same bit, gives mask 0 and leaves the channels in their given order.
TEST(DescribeSink, MaskAndAscendingOrderOnlyWhenEveryChannelHasABitOfItsOwn) {
  struct Case {
    const char* name;
    platform::SinkSampleFormat format;
    std::vector<std::uint32_t> bits;
    std::optional<MixFormat> parsed;
    std::vector<std::uint8_t> order;
  };
  using F = platform::SinkSampleFormat;
  // In the 5.1 case the bits taken in ascending order, 0x1 0x2 0x4 0x8 0x10 0x20, are found at
  // channels 0 1 4 5 2 3, which is the expected order. The swapped stereo case, 0x2 then 0x1,
  // gives 1 0 in the same way.
  const Case cases[] = {
      {"5.1 as FL FR RL RR FC LFE",
       F::S16LE,
       {0x1, 0x2, 0x10, 0x20, 0x4, 0x8},
       MixFormat{12, 44100, 0x3F, 6, SampleFormat::I16},
       {0, 1, 4, 5, 2, 3}},
      {"stereo float",
       F::F32LE,
       {0x1, 0x2},
       MixFormat{8, 44100, 0x3, 2, SampleFormat::F32},
       {0, 1}},
      {"mono has no bit", F::S32LE, {0}, MixFormat{4, 44100, 0, 1, SampleFormat::I32}, {0}},
      {"an auxiliary channel",
       F::S24LE,
       {0x1, 0x2, 0},
       MixFormat{9, 44100, 0, 3, SampleFormat::I24},
       {0, 1, 2}},
      {"a position twice",
       F::S16LE,
       {0x1, 0x1},
       MixFormat{4, 44100, 0, 2, SampleFormat::I16},
       {0, 1}},
      {"24 in 32", F::S24_32LE, {0x2, 0x1}, MixFormat{8, 44100, 0x3, 2, SampleFormat::I32}, {1, 0}},
      {"8-bit", F::U8, {0x1, 0x2}, std::nullopt, {0, 1}},
      {"A-law", F::Alaw, {0x1, 0x2}, std::nullopt, {0, 1}},
      {"mu-law", F::Ulaw, {0x1, 0x2}, std::nullopt, {0, 1}},
      {"big-endian", F::S16BE, {0x1, 0x2}, std::nullopt, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = platform::describe_sink(c.format, 44100, c.bits);
    // Checked for the refused formats too, since the order comes from the channel bits and not
    // from the sample format.
    EXPECT_EQ(layout.order, c.order);
    auto parsed = parse_mix_format(layout.record);
    if (c.parsed) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
  // describe_sink does not fail on a format the parser cannot take. It still fills in a record, so
  // the refusal text can name the sub-format: 1 for 8-bit PCM here and 7 for mu-law below.
  EXPECT_EQ(parse_mix_format(
                platform::describe_sink(F::U8, 48000, std::vector<std::uint32_t>{1, 2}).record)
                .error()
                .text,
            "тег 0xfffe, подтег 0x1, 8 бит");
  EXPECT_EQ(parse_mix_format(
                platform::describe_sink(F::Ulaw, 48000, std::vector<std::uint32_t>{1, 2}).record)
                .error()
                .text,
            "тег 0xfffe, подтег 0x7, 8 бит");
}

}  // namespace
}  // namespace zv::audio

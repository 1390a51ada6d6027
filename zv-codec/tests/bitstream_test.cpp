/*
 * Checks the code that cuts encoded video into NAL units and slices, puts HEVC parameter sets in
 * order and reads the picture order count length from an SPS. Most inputs are short byte runs
 * written out by hand, with the expected byte ranges beside them. SPS inputs come from a small bit
 * writer, which lets a test choose the sub-layers, the window and the length. The last test runs
 * the same functions over real x265 output and takes ffmpeg's reading of the SPS as the reference.
 */
#include "zv/codec/bitstream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SplitSlices, AnnexBEdgeCases) {
  // An expected span is {start, end, keyframe} with the end exclusive, and a slice begins at its
  // start code or at that of the non-VCL units leading it. In the first case the second start code
  // is at byte 7, so the spans are 0 to 7 and 7 to 12.
  struct Case {
    const char* name;
    Bytes run;
    VideoCodec codec;
    std::vector<SliceSpan> slices;
  } cases[] = {
      {"idr with four-byte start code, then a P slice with a three-byte one",
       {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 1, 0x41, 0xCC},
       VideoCodec::H264,
       {{0, 7, true}, {7, 12, false}}},
      {"SPS, PPS and SEI lead slice 0; an SEI after slice 1 trails it",
       {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1,    0x68, 2, 0, 0, 1,    0x06,
        3, 0, 0, 1, 0x65, 4, 0, 0, 1, 0x65, 5,    0, 0, 1, 0x06, 6},
       VideoCodec::H264,
       {{0, 22, true}, {22, 32, true}}},
      {"no start code: one slice over everything", {1, 2, 3, 4}, VideoCodec::H264, {{0, 4, false}}},
      {"only non-VCL units: one slice",
       {0, 0, 1, 0x67, 0, 0, 1, 0x68},
       VideoCodec::H264,
       {{0, 8, false}}},
      {"empty run: no slice", {}, VideoCodec::H264, {}},
      // The unit before it still ends where that start code begins.
      {"a start code at the very end opens no unit",
       {0, 0, 1, 0x41, 9, 0, 0, 1},
       VideoCodec::H264,
       {{0, 5, false}}},
      {"HEVC IDR_N_LP (20) and CRA (21) are keys, TRAIL_R (1) is not",
       {0, 0, 1, 20 << 1, 1, 0, 0, 1, 21 << 1, 1, 0, 0, 1, 1 << 1, 1},
       VideoCodec::Hevc,
       {{0, 5, true}, {5, 10, true}, {10, 15, false}}},
      {"AV1 is one slice", {0, 0, 1, 0x65, 1}, VideoCodec::Av1, {{0, 5, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_slices(c.run, c.codec), c.slices) << c.name;
  }
}

TEST(SplitNalUnits, ClassifiesByCodec) {
  // HEVC keeps the unit type in bits 1 to 6 of the first header byte, hence the shift: 19 is an
  // IDR slice and 32 a VPS.
  const Bytes run{0, 0, 0, 1, 19 << 1, 1, 0, 0, 1, 32 << 1, 1};
  const auto units = split_nal_units(run, VideoCodec::Hevc);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], (NalSpan{0, 6, 19, true, true}));
  EXPECT_EQ(units[1], (NalSpan{6, 11, 32, false, false}));
  // In H.264 the type is the low five bits, so 0x67 is type 7 and 0x05 is type 5, an IDR slice.
  const Bytes h264{0, 0, 1, 0x67, 1, 0, 0, 1, 0x05};
  const auto h = split_nal_units(h264, VideoCodec::H264);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1], (NalSpan{5, 9, 5, true, true}));
}

TEST(HevcParameterSets, ComeOutAsVpsSpsPpsThenTheRestInTheirOrder) {
  const Bytes in{0, 0, 0, 1,       32 << 1, 1,   0xA,  // VPS
                 0, 0, 1, 34 << 1, 1,       0xC,       // PPS
                 0, 0, 1, 33 << 1, 1,       0xB,       // SPS
                 0, 0, 1, 39 << 1, 1,       0xD,       // SEI 1
                 0, 0, 1, 39 << 1, 1,       0xE,       // SEI 2
                 0, 0, 1, 0x50};                       // too short: dropped
  // Besides the order, the start codes change: three-byte ones come out with four bytes. A HEVC
  // header takes two bytes, so the last unit, with just one, can't be kept.
  const Bytes out = normalize_hevc_parameter_sets(in);
  const Bytes expected{0, 0,       0, 1,   32 << 1, 1, 0xA,     0, 0,       0, 1,  33 << 1,
                       1, 0xB,     0, 0,   0,       1, 34 << 1, 1, 0xC,     0, 0,  0,
                       1, 39 << 1, 1, 0xD, 0,       0, 0,       1, 39 << 1, 1, 0xE};
  EXPECT_EQ(out, expected);
  // Bytes without a start code hold no unit, so nothing comes out.
  EXPECT_TRUE(normalize_hevc_parameter_sets(Bytes{1, 2, 3}).empty());
}

// Writes an SPS bit by bit and escapes it the way an encoder does.
class SpsWriter {
 public:
  // Writes the highest bit first. `n` may exceed 32, as in the 88-bit run of zeros in make_sps;
  // the test on `i` is needed because shifting a 32-bit value by 32 or more is undefined.
  void bits(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit(i < 32 ? (v >> i) & 1 : 0);
  }
  // Unsigned Exp-Golomb: v + 1 in binary, preceded by one zero fewer than it has digits. For v =
  // 4, x is 5 (101), `len` is 2 and the bits are 00101.
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(static_cast<std::uint32_t>(x), len + 1);
  }
  // 00 00 01 + NAL header of an SPS + the escaped payload.
  Bytes nal() const {
    // Works on a copy, so the stop bit never enters the writer's own bytes.
    Bytes rbsp = bytes_;
    // With a partly filled last byte the stop bit takes its next free position; on a byte boundary
    // it needs a byte of its own.
    if (used_ != 0)
      rbsp.back() |= static_cast<std::uint8_t>(0x80 >> used_);  // stop bit
    else
      rbsp.push_back(0x80);
    Bytes out{0, 0, 1, 33 << 1, 1};
    unsigned zeros = 0;
    for (std::uint8_t b : rbsp) {
      // After two zeros a byte of 3 or less gets a 03 in front, so the payload can't imitate a
      // start code: 00 00 00 becomes 00 00 03 00. The count restarts at the inserted byte, and the
      // byte then written counts again if it is zero. The header ends in 1, so no zeros carry over
      // from it.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  // `used_` is the number of bits taken in the last byte, and 0 means that the next bit opens a
  // new one.
  void bit(unsigned b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> used_);
    used_ = (used_ + 1) % 8;
  }
  Bytes bytes_;
  unsigned used_ = 0;
};

// Writes the SPS fields in order just up to the picture order count length and ends there, so a
// parser that needs anything after it would fail on these fixtures.
Bytes make_sps(std::uint32_t lsb_minus4, unsigned sub_layers_minus1 = 0, bool window = false) {
  SpsWriter w;
  w.bits(0, 4);                  // vps id
  w.bits(sub_layers_minus1, 3);  // max sub-layers - 1
  w.bits(1, 1);
  w.bits(0, 32);  // profile space, tier, idc and flags: zeros that need escaping
  w.bits(0, 32);
  w.bits(0, 24);
  w.bits(93, 8);  // level
  // Even sub-layers announce both a profile and a level, odd ones a level only, so a parser must
  // skip 96 bits for one and 8 for the other. With any sub-layer present, flags and filler
  // together make 16 bits: for three, 6 + 10.
  for (unsigned i = 0; i < sub_layers_minus1; ++i) w.bits(i % 2 == 0 ? 0b11 : 0b01, 2);
  if (sub_layers_minus1 > 0) w.bits(0, 2 * (8 - sub_layers_minus1));
  for (unsigned i = 0; i < sub_layers_minus1; ++i) {
    if (i % 2 == 0) w.bits(0, 88);
    w.bits(90, 8);
  }
  w.ue(0);     // sps id
  w.ue(1);     // 4:2:0
  w.ue(1920);  // width
  w.ue(1080);  // height
  w.bits(window ? 1 : 0, 1);
  // The four window offsets are present only when the flag is set, and have different code
  // lengths, so skipping a fixed number of bits would misplace what follows.
  if (window) {
    for (int i = 0; i < 4; ++i) w.ue(i);
  }
  w.ue(0);
  w.ue(0);
  w.ue(lsb_minus4);
  return w.nal();
}

TEST(ParseSps, ReadsThePocLengthThroughEscapesAndSubLayers) {
  const Bytes sps = make_sps(4);
  bool escaped = false;
  for (std::size_t i = 2; i < sps.size(); ++i)
    escaped = escaped || (sps[i - 2] == 0 && sps[i - 1] == 0 && sps[i] == 3);
  ASSERT_TRUE(escaped) << "the fixture carries 00 00 03";
  // The stored value is the length minus 4, so 4 reads as 8. The largest length allowed is 16,
  // stored as 12, which is why 13 gives no result below.
  EXPECT_EQ(parse_sps(sps), 8u);
  EXPECT_EQ(parse_sps(make_sps(0, 3, true)), 4u);
  EXPECT_EQ(parse_sps(make_sps(12, 6)), 16u);
  EXPECT_EQ(parse_sps(make_sps(13)), std::nullopt);
  // A VPS first and a truncated SPS.
  Bytes with_vps{0, 0, 0, 1, 32 << 1, 1, 0x0C};
  const Bytes good = make_sps(2);
  with_vps.insert(with_vps.end(), good.begin(), good.end());
  EXPECT_EQ(parse_sps(with_vps), 6u);
  // Twelve bytes end inside the profile fields, long before the length; the run after it holds a
  // PPS and no SPS at all.
  EXPECT_EQ(parse_sps(Bytes(good.begin(), good.begin() + 12)), std::nullopt);
  EXPECT_EQ(parse_sps(Bytes{0, 0, 1, 34 << 1, 1, 0xFF}), std::nullopt);
}

TEST(ParseSps, ExpGolombWithTooManyLeadingZerosFails) {
  // Escapes removed this is 40 zero bits before the first 1.
  const Bytes zeros{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x80};
  RbspReader r(zeros);
  // A code with 40 leading zeros stands for a value far beyond 32 bits, so the reader must give up
  // instead of shifting that far.
  EXPECT_EQ(r.ue(), std::nullopt);
  const Bytes six{0b00111000};
  RbspReader small(six);
  EXPECT_EQ(small.ue(), 6u);  // 00111 -> 2^2 - 1 + 3
}

TEST(LtrGap, FollowsThePocLength) {
  struct Case {
    std::optional<unsigned> n;
    // The gap is 2^(n - 1) - 1, half the range of the counter less one: n = 5 gives 15. An unknown
    // length is treated like 4, the shortest one.
    std::uint32_t gap;
  } cases[] = {{std::nullopt, 7}, {4, 7}, {5, 15}, {8, 127}, {15, 16383}, {16, 32767}};
  for (const auto& c : cases) EXPECT_EQ(ltr_max_gap(c.n), c.gap) << c.n.value_or(0);
}

TEST(ParseSps, ParameterSetsOfAnIndependentHevcEncoder) {
  if (std::system("command -v x265 >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "x265 or ffmpeg is not installed (packages x265, ffmpeg)";
  }
  testing::TempDir dir;
  // One 8-bit 4:2:0 frame of 64 x 64: 4096 luma bytes and 2048 chroma bytes, all zero.
  testing::write_file(dir / "black.yuv", std::string(64 * 64 * 3 / 2, '\0'));
  for (unsigned n : {4u, 6u, 9u, 12u, 16u}) {
    const auto out = dir / ("poc" + std::to_string(n) + ".hevc");
    const std::string cmd = "x265 --input " + (dir / "black.yuv").string() +
                            " --input-res 64x64 --fps 30 --frames 1 --log-level none "
                            "--log2-max-poc-lsb " +
                            std::to_string(n) + " -o " + out.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string s = testing::read_file(out);
    const Bytes bytes(s.begin(), s.end());
    // x265 raises short lengths to what its GOP needs; ffmpeg's reading of the SPS says
    // which length it wrote.
    const std::string trace_cmd = "ffmpeg -v info -i " + out.string() +
                                  " -c copy -bsf:v trace_headers -f null - 2>&1 | grep -m1 "
                                  "log2_max_pic_order_cnt_lsb_minus4";
    std::string trace;
    // If the pipe can't be opened, `trace` stays empty and the search for "= " below fails the
    // test.
    if (std::FILE* p = ::popen(trace_cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) trace += buf;
      ::pclose(p);
    }
    const auto eq = trace.rfind("= ");
    ASSERT_NE(eq, std::string::npos) << "ffmpeg did not show the SPS: " << trace;
    // ffmpeg prints the stored field, which is the length minus 4.
    const unsigned written = static_cast<unsigned>(std::stoul(trace.substr(eq + 2))) + 4;
    EXPECT_EQ(parse_sps(bytes), written);
    // For 4 the encoder may have chosen a longer length, so there only the agreement with ffmpeg
    // counts.
    if (n >= 6) {
      EXPECT_EQ(written, n);
    }
    // Parameter sets then the IDR slice: one keyframe slice over the whole run.
    const auto slices = split_slices(bytes, VideoCodec::Hevc);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_TRUE(slices[0].keyframe);
    EXPECT_EQ(slices[0].start, 0u);
    EXPECT_EQ(slices[0].end, bytes.size());
    const Bytes ordered = normalize_hevc_parameter_sets(bytes);
    const auto units = split_hevc_nals(ordered);
    // Three parameter sets and at least one slice; the slice passes through the ordering as one of
    // the remaining units.
    ASSERT_GE(units.size(), 4u);
    EXPECT_EQ(units[0].nal_type, 32);
    EXPECT_EQ(units[1].nal_type, 33);
    EXPECT_EQ(units[2].nal_type, 34);
  }
}

}  // namespace
}  // namespace zv::codec

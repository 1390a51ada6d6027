// The NVENC capability probe against the emulated runtime.
#include <gtest/gtest.h>

#include "emu.hpp"
#include "zv/app/log.hpp"
#include "zv/codec/nvenc_caps.hpp"

namespace zv::codec {
namespace {

// The capability numbers of one codec's queries, from the call log.
std::vector<int> caps_asked(const emu::Runtime& rt, std::string_view codec) {
  std::vector<int> out;
  // The trailing space makes the codec name match as a whole word and leaves the capability number
  // at the start of the rest, where std::stoi reads it and stops at the first non-digit.
  const std::string prefix = "nvEncGetEncodeCaps " + std::string(codec) + " ";
  for (const auto& l : rt.lines_starting(prefix)) out.push_back(std::stoi(l.substr(prefix.size())));
  return out;
}

TEST(NvencProbe, ListsTheDriversCodecsInItsOrder) {
  // cap_HEVC sets an answer for one codec and wins over the plain cap line: capability 40, the
  // number of long-term reference frames, is 4 for HEVC and 2 for H264.
  emu::Runtime rt("guids H264 HEVC AV1\ncap_HEVC 40 4\ncap 40 2\n");
  auto caps = nvenc_query_ltr_slots();
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  ASSERT_EQ(caps->size(), 3u);
  EXPECT_EQ((*caps)[0].codec, VideoCodec::H264);
  EXPECT_EQ((*caps)[1].codec, VideoCodec::Hevc);
  EXPECT_EQ((*caps)[2].codec, VideoCodec::Av1);
  auto hevc = std::find_if(caps->begin(), caps->end(),
                           [](const NvencCodecCaps& c) { return c.codec == VideoCodec::Hevc; });
  EXPECT_EQ(hevc - caps->begin(), 1);
  EXPECT_EQ(hevc->max_ltr_frames, 4u);
  EXPECT_EQ((*caps)[0].max_ltr_frames, 2u);
  // The same 21 queries in the same order are expected for each codec. The order matters to
  // FirstRefusalEndsTheProbe below, which picks a query by its position.
  const std::vector<int> order = {16, 17, 45, 46, 1,  33, 59, 39, 40, 25, 50,
                                  30, 23, 20, 27, 28, 44, 26, 37, 38, 49};
  for (const char* codec : {"H264", "HEVC", "AV1"})
    EXPECT_EQ(caps_asked(rt, codec), order) << codec;
  EXPECT_EQ(rt.lines_starting("nvEncGetEncodeGUIDs"),
            std::vector<std::string>{"nvEncGetEncodeGUIDs 3"});
  // The probe opens a session of its own and must give back everything it took.
  EXPECT_TRUE(rt.all_released());
}

TEST(NvencProbe, AnswersAreStoredByField) {
  // Negative answers are treated by field type: for sizes and counts they become 0, as with
  // capability 40 answering -5, while for a yes/no field such as 33 the answer -1 is non-zero and
  // so means true.
  emu::Runtime rt(
      "guids H264\ncap 16 4096\ncap 17 2304\ncap 45 -1\ncap 46 33\ncap 1 63\ncap 40 -5\n"
      "cap 49 3\ncap 33 -1\ncap 59 0\ncap 39 7\ncap 25 0\ncap 30 1\n");
  auto caps = nvenc_query_ltr_slots();
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  ASSERT_EQ(caps->size(), 1u);
  const NvencCodecCaps& c = (*caps)[0];
  EXPECT_EQ(c.width_max, 4096u);
  EXPECT_EQ(c.height_max, 2304u);
  EXPECT_EQ(c.width_min, 0u);  // negative answers count as 0
  EXPECT_EQ(c.height_min, 33u);
  EXPECT_EQ(c.rate_control_modes, 63u);
  EXPECT_EQ(c.max_ltr_frames, 0u);
  EXPECT_EQ(c.encoder_engines, 3u);
  EXPECT_TRUE(c.yuv444);  // any non-zero answer is true
  EXPECT_FALSE(c.yuv422);
  EXPECT_TRUE(c.ten_bit);
  EXPECT_FALSE(c.intra_refresh);
  EXPECT_TRUE(c.async_encode);
}

TEST(NvencProbe, UnknownAndUnwrittenGuidsAreSkipped) {
  struct Case {
    const char* script;
    std::vector<VideoCodec> codecs;
    std::vector<std::string> debug;
  };
  // An unknown GUID is skipped with a debug line. In the second row the driver announces three but
  // writes two; the unwritten third is skipped without a line. With no codecs at all the result is
  // an empty list, not an error.
  const Case cases[] = {
      {"guids {12345678-9ABC-DEF0-0102-A3B4C5D6E7F8} H264\n",
       {VideoCodec::H264},
       {"NVENC объявил неизвестный кодек guid=\"{12345678-9ABC-DEF0-0102-A3B4C5D6E7F8}\""}},
      {"guids H264 HEVC AV1\nguids_written 2\n", {VideoCodec::H264, VideoCodec::Hevc}, {}},
      {"guids\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    emu::Runtime rt(c.script);
    std::vector<std::string> lines;
    // The filter lets the probe's debug lines through, and the sink collects them in lines, which
    // is declared first so that it outlives the dispatcher.
    auto d = app::log::make_dispatcher(
        *app::log::Filter::parse("zv_codec::caps::nvenc_probe=debug"),
        [&](std::string_view l) { lines.emplace_back(l); }, false);
    app::log::ScopedDispatch scope{d};
    auto caps = nvenc_query_ltr_slots();
    ASSERT_TRUE(caps.has_value()) << caps.error().message();
    std::vector<VideoCodec> codecs;
    for (const auto& r : *caps) codecs.push_back(r.codec);
    EXPECT_EQ(codecs, c.codecs);
    // Must be fatal: the loop below indexes c.debug by the position in lines.
    ASSERT_EQ(lines.size(), c.debug.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Searches for a part of the line, since the formatted line may hold more than the message.
      EXPECT_NE(lines[i].find(c.debug[i]), std::string::npos) << lines[i];
    }
    if (c.codecs.empty()) {
      // A count of zero ends the listing before the driver is asked for the GUIDs themselves.
      EXPECT_EQ(rt.count("nvEncGetEncodeGUIDs"), 0u);
    }
    EXPECT_TRUE(rt.all_released());
  }
}

TEST(NvencProbe, FirstRefusalEndsTheProbe) {
  struct Case {
    const char* script;
    std::string message;
    std::size_t caps_queries;
  };
  // Seven queries in the first row include the refused one, and none follow for HEVC. The driver's
  // last error text is appended to the message; in the last row its byte FF is not valid UTF-8 and
  // turns into the replacement character EF BF BD.
  const Case cases[] = {
      // The 4:2:2 query is the seventh of the first codec.
      {"guids H264 HEVC\nstatus nvEncGetEncodeCaps 7 8\nlast_error нет 4:2:2\n",
       "nvEncGetEncodeCaps вернул NV_ENC_ERR_INVALID_PARAM (8): нет 4:2:2", 7},
      {"status nvEncGetEncodeGUIDCount * 4\n",
       "nvEncGetEncodeGUIDCount вернул NV_ENC_ERR_INVALID_DEVICE (4): сценарий: "
       "nvEncGetEncodeGUIDCount отказал",
       0},
      {"status nvEncGetEncodeGUIDs * 8\nlast_error \xFF\n",
       "nvEncGetEncodeGUIDs вернул NV_ENC_ERR_INVALID_PARAM (8): \xEF\xBF\xBD", 0},
  };
  // The child ends with _Exit, for the reason the session tests give.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case runs in a child process whose exit code tells what went wrong: 10 for an
    // unexpected success, 12 for a different message, 14 for a wrong number of queries, 13 for
    // something not released. The empty pattern accepts any text on stderr.
    ASSERT_EXIT(
        {
          emu::Runtime rt(c.script);
          auto caps = nvenc_query_ltr_slots();
          if (caps.has_value()) std::_Exit(10);
          if (caps.error().message() != c.message) {
            // The actual message goes to stderr, because the parent process sees just the exit
            // code and this output.
            std::fprintf(stderr, "message: %s\n", caps.error().message().c_str());
            std::_Exit(12);
          }
          if (rt.count("nvEncGetEncodeCaps") != c.caps_queries) std::_Exit(14);
          std::_Exit(rt.all_released() ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(NvencProbe, NoRuntimeContextNoSession) {
  // With cuInit refused there is no context to open a session on, so the probe must stop with a
  // Gpu error before the first NVENC session call.
  emu::Runtime rt("status cuInit * 3\n");
  auto caps = nvenc_query_ltr_slots();
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error().kind, NvencError::Kind::Gpu);
  EXPECT_EQ(rt.count("nvEncOpenEncodeSessionEx"), 0u);
}

}  // namespace
}  // namespace zv::codec

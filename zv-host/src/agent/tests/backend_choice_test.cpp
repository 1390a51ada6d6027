/*
 * Checks how an encoder back end is picked: the order tried for each setting, the log lines on the
 * way, the stage or final error that results, and the NVENC tuning. Some tests run the real
 * creators and need a machine without hardware runtimes. Others pass in a Script whose creators
 * record their arguments and answer as the test dictates. Both routes go through
 * choose_encoder_stage, and the captured log is compared with its result.
 */
#include "agent/backend_choice.hpp"

#include <gtest/gtest.h>

#include "agent/openh264_stage.hpp"
#include "stage_support.hpp"
#include "zv/app/config.hpp"

namespace zv::host::agent {
namespace {

using app::EncoderBackend;
using codec::ChromaMode;
using codec::VideoCodec;
using testing::CapturePool;
using testing::LogLines;

// The machine has none of the hardware runtimes; the tests of the real order need that.
#define ZV_REQUIRE_NO_HARDWARE()                      \
  if (codec_sys::nvenc_api() || codec_sys::amf_api()) \
  GTEST_SKIP() << "a hardware encoder runtime is installed on this machine"

// Only the back end differs from the defaults, so differences between cases come from the setting
// alone. The 640 × 360 size stands in for a captured output.
BackendChoice choice(EncoderBackend backend) {
  app::ResolvedConfig cfg = app::config_defaults();  // HEVC 4:4:4 with LTR
  cfg.encoder.backend = backend;
  return backend_choice_from_config(cfg, 640, 360);
}

// Only Auto yields a list; a named back end is tried alone, with nothing to fall back on. The
// order text is the same names joined by arrows, and the log tests below reuse it.
TEST(BackendOrder, NamesAndOrderText) {
  struct Case {
    EncoderBackend backend;
    std::vector<std::string_view> names;
    const char* text;
  } cases[] = {
      {EncoderBackend::Auto, {"nvenc", "amf", "vpl", "software"}, "nvenc → amf → vpl → software"},
      {EncoderBackend::Nvenc, {"nvenc"}, "nvenc"},
      {EncoderBackend::Amf, {"amf"}, "amf"},
      {EncoderBackend::Vpl, {"vpl"}, "vpl"},
      {EncoderBackend::Software, {"software"}, "software"},
  };
  for (const auto& c : cases) {
    const auto order = backend_order(c.backend);
    EXPECT_EQ(std::vector<std::string_view>(order.begin(), order.end()), c.names);
    EXPECT_EQ(backend_order_text(c.backend), c.text);
  }
}

// A lone failure keeps its own detail without a back-end name, while several are joined as "name —
// text" with "; " between them. The result is permanent only if every failure is a permanent
// absence: nvenc busy plus amf gone gives false, four absences give true.
TEST(BackendOrder, FinalErrorFromTheFailures) {
  const StageError gone = StageError::no_encoder("нет рантайма", true);
  const StageError busy = StageError::encoder("NV_ENC_ERR_GENERIC", proto::Severity::SessionFatal);
  struct Case {
    const char* what;
    std::vector<BackendFailure> failures;
    std::string detail;
    bool permanent;
  } cases[] = {
      {"one absent back end: its own detail", {{"nvenc", gone}}, "нет рантайма", true},
      {"one failed back end", {{"nvenc", busy}}, "NV_ENC_ERR_GENERIC", false},
      {"the texts without their variant prefixes",
       {{"amf", StageError::unavailable("x")}, {"vpl", StageError::bad_frame("y")}},
       "amf — x; vpl — y",
       false},
      {"a capture error shows its own text",
       {{"nvenc", StageError::from_capture(capture::CaptureError::thread_gone())}, {"amf", gone}},
       "nvenc — поток захвата завершён; amf — нет рантайма",
       false},
      {"every one absent",
       {{"nvenc", gone}, {"amf", gone}, {"vpl", gone}, {"software", gone}},
       "nvenc — нет рантайма; amf — нет рантайма; vpl — нет рантайма; software — нет рантайма",
       true},
      {"one failure among absent ones",
       {{"nvenc", busy}, {"amf", gone}},
       "nvenc — NV_ENC_ERR_GENERIC; amf — нет рантайма",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StageError e = no_encoder_from(c.failures);
    EXPECT_EQ(e.kind, StageError::Kind::NoEncoder);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.permanent, c.permanent);
    // The prefix appears once, in front of the joined text, because the details were collected
    // without theirs.
    EXPECT_EQ(e.message(), "энкодер: " + c.detail);
  }
}

// The real creators on a machine without NVENC, AMF and Quick Sync.
TEST(BackendChoiceOnThisMachine, EverySettingWithTheHardwareAbsent) {
  // GTEST_SKIP returns from the enclosing function, so these checks must stand in the test body
  // itself; inside a helper they would leave only the helper.
  ZV_REQUIRE_NO_HARDWARE();
  ZV_REQUIRE_OPENH264();
  struct Case {
    EncoderBackend backend;
    std::vector<std::string> rejected;  // back ends logged as unavailable, in order
    bool chosen;
    bool forced_420;  // the software stage was asked for 4:4:4 and reports it cannot
  } cases[] = {
      {EncoderBackend::Auto, {"nvenc", "amf", "vpl"}, true, true},
      {EncoderBackend::Software, {}, true, false},
      {EncoderBackend::Nvenc, {"nvenc"}, false, false},
      {EncoderBackend::Amf, {"amf"}, false, false},
      {EncoderBackend::Vpl, {"vpl"}, false, false},
  };
  for (const auto& c : cases) {
    const BackendChoice ch = choice(c.backend);
    SCOPED_TRACE(backend_order_text(c.backend));
    CapturePool cap;
    // The log capture is made anew for each case and before the choice runs, so the line counts
    // below belong to this case alone.
    LogLines log("zv_host=info");
    auto r = choose_encoder_stage(cap.devices(), ch);

    // Expected exactly once for every setting, even when software is the only candidate.
    const auto adapter = log.with("энкодер: адаптер захвата не определён; порядок проб");
    ASSERT_EQ(adapter.size(), 1u);
    EXPECT_NE(adapter[0].find(" INFO zv_host: "), std::string::npos) << adapter[0];
    // The word table is indexed by the enumerator's value, so its entries must stay in the order
    // of EncoderBackend.
    EXPECT_NE(adapter[0].find(fmt::format("backend=\"{}\" order=\"{}\" error=",
                                          app::words::backend[static_cast<int>(c.backend)],
                                          backend_order_text(c.backend))),
              std::string::npos)
        << adapter[0];

    const auto unavailable = log.with("энкодер недоступен");
    // A hard stop on a size mismatch, since the loop below indexes both lists together. Comparing
    // by position also proves that the back ends were tried in the listed order.
    ASSERT_EQ(unavailable.size(), c.rejected.size());
    for (std::size_t i = 0; i < c.rejected.size(); ++i) {
      EXPECT_NE(unavailable[i].find(fmt::format("backend=\"{}\" error=\"энкодер: ", c.rejected[i])),
                std::string::npos)
          << unavailable[i];
    }
    // Every rejection here is a permanent absence, so nothing may hold back the software encoder.
    EXPECT_TRUE(log.with("программный не пробую").empty());
    if (c.chosen) {
      ASSERT_TRUE(r) << r.error().message();
      const auto chosen = log.with("энкодер выбран");
      ASSERT_EQ(chosen.size(), 1u);
      // The count equals the rejections logged before success: 3 for Auto, 0 when software is set
      // directly.
      EXPECT_NE(
          chosen[0].find(fmt::format("backend=\"software\" rejected_before={}", c.rejected.size())),
          std::string::npos)
          << chosen[0];
      // order_name is the entry in the order, while backend_name is what the stage calls itself,
      // so the two differ for the software encoder.
      EXPECT_EQ(r->order_name, "software");
      EXPECT_EQ(r->stage->backend_name(), "openh264");
      // True under Auto, where the stage receives the configured 4:4:4 and falls back to 4:2:0.
      // With software set explicitly the request is already 4:2:0, so nothing is forced.
      EXPECT_EQ(r->stage->yuv420_forced(), c.forced_420);
      // The configuration asks for HEVC 4:4:4; the stream is what the stage makes.
      EXPECT_EQ(ch.params.codec, VideoCodec::Hevc);
      EXPECT_EQ(ch.params.requested_chroma, ChromaMode::Yuv444);
      EXPECT_EQ(r->stream, (StreamFormat{VideoCodec::H264, ChromaMode::Yuv420}));
      EXPECT_EQ(stream_description_codes(r->stream), (StreamDescriptionCodes{1, 1}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, StageError::Kind::NoEncoder);
      // The single candidate is absent, so the whole choice counts as permanent.
      EXPECT_TRUE(r.error().permanent);
      // One rejection: its own text, without the order name.
      EXPECT_NE(unavailable[0].find("error=\"энкодер: " + r.error().detail + "\""),
                std::string::npos)
          << unavailable[0];
      EXPECT_TRUE(log.with("энкодер выбран").empty());
    }
  }
}

// Creators that record what they were given and answer as told.
struct Script {
  // calls and params grow together, so params[i] is what the creator named calls[i] received.
  std::vector<std::string> calls;
  std::vector<StageParams> params;
  std::uint8_t vpl_offer = 0;
  // Written by both the oneVPL and the software creator, so after a full Auto pass it holds the
  // software creator's value.
  std::uint32_t queue_ms = 0;
  NvencTuning nvenc_tuning;
  // Must be set before any creator runs; calling an empty std::function throws.
  std::function<StageCreation(std::string_view)> answer;

  // The lambdas capture this, so the Script must outlive the returned creators and must not be
  // moved while they are in use.
  StageCreators creators() {
    StageCreators c;
    c.nvenc = [this](StageDevices, StageParams p, NvencTuning t) {
      nvenc_tuning = t;
      return called("nvenc", p);
    };
    c.amf = [this](StageDevices, StageParams p, AmfTuning) { return called("amf", p); };
    c.vpl = [this](StageDevices, StageParams p, std::uint8_t offer, std::uint32_t q, bool) {
      vpl_offer = offer;
      queue_ms = q;
      return called("vpl", p);
    };
    c.software = [this](StageDevices, StageParams p, std::uint32_t q) {
      queue_ms = q;
      return called("software", p);
    };
    return c;
  }
  // Records the parameters before asking for the answer, which lets an answer build a real stage
  // from params.back().
  StageCreation called(std::string_view name, StageParams p) {
    calls.emplace_back(name);
    params.push_back(p);
    return answer(name);
  }
};

// A permanent NoEncoder, the kind of rejection that lets the choice go on to software.
StageCreation absent(std::string_view name) {
  return std::unexpected(StageError::no_encoder(std::string(name) + " отсутствует", true));
}

// NVENC fails with an encoder error rather than an absence. AMF and oneVPL are still tried, but
// software is not, and the final error is not permanent. That leaves three calls and three
// rejection lines, plus one warning that explains the missing fourth try.
TEST(BackendChoiceRules, ATransientHardwareFailureDoesNotFallToSoftware) {
  CapturePool cap;
  LogLines log("zv_host=info");
  Script s;
  s.answer = [](std::string_view name) -> StageCreation {
    // Only the first candidate fails transiently; the absences that follow must not hide that and
    // turn the result permanent.
    if (name == "nvenc") {
      return std::unexpected(
          StageError::encoder("nvEncOpenEncodeSessionEx вернул NV_ENC_ERR_GENERIC (20)",
                              proto::Severity::SessionFatal));
    }
    return absent(name);
  };
  auto r = choose_encoder_stage(cap.devices(), choice(EncoderBackend::Auto), s.creators());
  ASSERT_FALSE(r);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"nvenc", "amf", "vpl"}));
  EXPECT_EQ(r.error().kind, StageError::Kind::NoEncoder);
  EXPECT_FALSE(r.error().permanent);
  EXPECT_EQ(r.error().detail,
            "nvenc — nvEncOpenEncodeSessionEx вернул NV_ENC_ERR_GENERIC (20); amf — amf "
            "отсутствует; vpl — vpl отсутствует");
  const auto warn = log.with("энкодер: аппаратный отказал временно — программный не пробую");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" WARN zv_host: "), std::string::npos) << warn[0];
  EXPECT_EQ(log.with("энкодер недоступен").size(), 3u);
}

// Follows configuration values through backend_choice_from_config into each creator's arguments.
// All hardware creators answer as absent, so every case ends at software and each creator in the
// order is seen once.
TEST(BackendChoiceRules, WhatEachCreatorIsGiven) {
  ZV_REQUIRE_OPENH264();
  struct Case {
    const char* what;
    app::ConfigCodec codec;
    EncoderBackend backend;
    std::vector<std::string> calls;
    std::uint8_t hw_ltr;         // ltr_slots given to the hardware creators
    std::uint8_t vpl_offer;      // the oneVPL creator's LTR offer
    ChromaMode software_chroma;  // requested_chroma given to OpenH264
  } cases[] = {
      {"auto, h264 with LTR on: no LTR slots, oneVPL still offered 2",
       app::ConfigCodec::H264,
       EncoderBackend::Auto,
       {"nvenc", "amf", "vpl", "software"},
       0,
       2,
       ChromaMode::Yuv444},
      {"auto, hevc",
       app::ConfigCodec::Hevc,
       EncoderBackend::Auto,
       {"nvenc", "amf", "vpl", "software"},
       2,
       2,
       ChromaMode::Yuv444},
      {"software asks for 4:2:0",
       app::ConfigCodec::Hevc,
       EncoderBackend::Software,
       {"software"},
       0,
       0,
       ChromaMode::Yuv420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturePool cap;
    app::ResolvedConfig cfg = app::config_defaults();
    cfg.video.codec = c.codec;
    cfg.encoder.backend = c.backend;
    // A marker value: finding 25 in the script later shows that the queue length came from the
    // configuration.
    cfg.transport.pacer_queue_ms = 25;
    Script s;
    // Captures by reference, since params.back() must be read at call time, when it holds the
    // software creator's own parameters.
    s.answer = [&](std::string_view name) -> StageCreation {
      if (name != "software") return absent(name);
      auto st = create_openh264_stage(cap.devices(), s.params.back(), 25);
      if (!st) return std::unexpected(st.error());
      return std::move(*st);
    };
    auto r = choose_encoder_stage(cap.devices(), backend_choice_from_config(cfg, 640, 360),
                                  s.creators());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(s.calls, c.calls);
    // Stops before the last call, which is software, so only hardware creators are compared. With
    // one call the loop doesn't run, and hw_ltr has no bearing on the software-only case. Writing
    // i + 1 < size() also avoids unsigned wrap-around on an empty list.
    for (std::size_t i = 0; i + 1 < s.calls.size(); ++i) EXPECT_EQ(s.params[i].ltr_slots, c.hw_ltr);
    // These fields are filled in by hardware creators, which run only when the order has more than
    // one entry.
    if (s.calls.size() > 1) {
      EXPECT_EQ(s.vpl_offer, c.vpl_offer);
      EXPECT_TRUE(s.nvenc_tuning.two_pass);
      // The first creator sees the configured 4:4:4 even with H.264.
      EXPECT_EQ(s.params[0].requested_chroma, ChromaMode::Yuv444);
    }
    EXPECT_EQ(s.params.back().requested_chroma, c.software_chroma);
    // Software is called last in every case, so this is the value that its creator received.
    EXPECT_EQ(s.queue_ms, 25u);
    EXPECT_EQ(r->stream, (StreamFormat{VideoCodec::H264, ChromaMode::Yuv420}));
  }
}

// Two outcomes under Auto: the third back end comes up and ends the search, or all four are
// absent. Each block has its own log and script, so counts from one don't leak into the other.
TEST(BackendChoiceRules, AnIntelOnlyMachineAndOneWithoutAnyEncoder) {
  CapturePool cap;
  {
    LogLines log("zv_host=info");
    Script s;
    // Any stage serves as the one that came up: the choice only passes it on.
    ZV_REQUIRE_OPENH264();
    s.answer = [&](std::string_view name) -> StageCreation {
      if (name != "vpl") return absent(name);
      auto st = create_openh264_stage(cap.devices(), s.params.back(), 15);
      if (!st) return std::unexpected(st.error());
      return std::move(*st);
    };
    auto r = choose_encoder_stage(cap.devices(), choice(EncoderBackend::Auto), s.creators());
    ASSERT_TRUE(r);
    // Software is missing from the calls because the search stops at the first success.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"nvenc", "amf", "vpl"}));
    EXPECT_EQ(r->order_name, "vpl");
    const auto chosen = log.with("энкодер выбран");
    ASSERT_EQ(chosen.size(), 1u);
    // NVENC and AMF were rejected before oneVPL, hence 2.
    EXPECT_NE(chosen[0].find("backend=\"vpl\" rejected_before=2"), std::string::npos);
  }
  {
    // No hardware and no OpenH264 library: four rejections, permanent.
    LogLines log("zv_host=info");
    // Passed to the stage by pointer, so it must live until the choice below has returned.
    // Injecting it gives the same load failure whether or not the library is installed.
    const codec_sys::OpenH264Result missing = std::unexpected(
        codec_sys::OpenH264LoadError::not_found("/opt/zv", "libopenh264.so", "https://example"));
    Script s;
    s.answer = [&](std::string_view name) -> StageCreation {
      if (name != "software") return absent(name);
      auto st = create_openh264_stage(cap.devices(), s.params.back(), 15, {.api = &missing});
      if (!st) return std::unexpected(st.error());
      return std::move(*st);
    };
    auto r = choose_encoder_stage(cap.devices(), choice(EncoderBackend::Auto), s.creators());
    ASSERT_FALSE(r);
    EXPECT_EQ(log.with("энкодер недоступен").size(), 4u);
    EXPECT_TRUE(r.error().permanent);
    // The last part is built from the same load error instead of a literal, so the check follows
    // the wording of that error.
    EXPECT_EQ(r.error().detail,
              "nvenc — nvenc отсутствует; amf — amf отсутствует; vpl — vpl "
              "отсутствует; software — " +
                  codec::OpenH264Error::unavailable(missing.error()).message());
  }
}

// Only the exact string "0" turns two-pass off. Near misses such as "00", " 0", "false" and the
// empty string leave it on, as does an unset variable.
TEST(NvencTuning, TwoPassSwitch) {
  struct Case {
    std::optional<std::string_view> value;
    bool two_pass;
  } cases[] = {
      {std::nullopt, true}, {"0", false}, {"false", true}, {"off", true},
      {"00", true},         {"", true},   {" 0", true},
  };
  for (const auto& c : cases) {
    LogLines log("zv_host::agent::nvenc_stage=warn");
    // Sub-frame output is requested in every case, yet the tuning must come back with whole-slice
    // output.
    const NvencTuning t = nvenc_tuning_for(c.value, app::SliceOutput::Subframe);
    EXPECT_EQ(t.two_pass, c.two_pass) << c.value.value_or("(unset)");
    EXPECT_EQ(t.slice_output, codec::SliceOutput::Slice);
    EXPECT_EQ(t.max_bitrate_percent, 125u);
    const auto warned = log.with("ZV_NVENC_TWO_PASS=0: двухпроходный режим выключен (диагностика)");
    // The warning goes with the switch: one line when two-pass is off, none otherwise, so an
    // unrecognised value brings no line.
    EXPECT_EQ(warned.size(), c.two_pass ? 0u : 1u);
  }
}

}  // namespace
}  // namespace zv::host::agent

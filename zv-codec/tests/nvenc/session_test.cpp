// An NVENC encoder opened on its own CUDA context against the emulated runtime: the order of
// creation and release, and failures that leave nothing open.
#include <gtest/gtest.h>

#include "emu.hpp"
#include "zv/codec/nvenc.hpp"

namespace zv::codec {
namespace {

// Holds the full call log against two lists: the log as it stands when creation returns, and
// whatever is added once the encoder leaves its scope. The two modes differ in one entry only, the
// flags of nvEncInitializeEncoder: 0x0 for Frame, 0x3 for Slice.
TEST(NvencSession, CreationAndReleaseOrderInBothOutputModes) {
  struct Case {
    SliceOutput output;
    std::vector<std::string> created;
    std::vector<std::string> released;
  };
  const Case cases[] = {
      {SliceOutput::Frame,
       {"cuInit", "cuDeviceGet 0", "cuCtxCreate", "nvEncOpenEncodeSessionEx",
        "nvEncGetEncodePresetConfigEx HEVC P6 3",
        "nvEncInitializeEncoder HEVC P6 1920x1080 async=0 flags=0x0", "nvEncCreateBitstreamBuffer",
        "nvEncCreateBitstreamBuffer"},
       {"nvEncDestroyBitstreamBuffer", "nvEncDestroyBitstreamBuffer", "nvEncDestroyEncoder",
        "cuCtxDestroy"}},
      {SliceOutput::Slice,
       {"cuInit", "cuDeviceGet 0", "cuCtxCreate", "nvEncOpenEncodeSessionEx",
        "nvEncGetEncodePresetConfigEx HEVC P6 3",
        "nvEncInitializeEncoder HEVC P6 1920x1080 async=0 flags=0x3", "nvEncCreateBitstreamBuffer",
        "nvEncCreateBitstreamBuffer"},
       {"nvEncDestroyBitstreamBuffer", "nvEncDestroyBitstreamBuffer", "nvEncDestroyEncoder",
        "cuCtxDestroy"}},
  };
  ASSERT_TRUE(codec_sys::nvenc_api().has_value());  // loaded before the logs start
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.output));
    emu::Runtime rt;
    NvencTuning tuning;
    tuning.slice_output = c.output;
    EncoderConfig cfg = emu::config_1080p();
    cfg.codec = VideoCodec::Hevc;
    cfg.preset = EncoderPreset::P6;
    {
      // With no context passed, the encoder makes its own device, which is why cuCtxCreate and
      // cuCtxDestroy stand in the expected lists.
      auto enc = nvenc_encoder_new(cfg, std::nullopt, tuning);
      ASSERT_TRUE(enc.has_value()) << enc.error().message();
      EXPECT_EQ(rt.calls(), c.created);
      ASSERT_EQ(enc->slots().size(), 2u);
      for (const BitstreamSlot& s : enc->slots()) {
        EXPECT_FALSE(s.has_event);  // this platform's runtime is synchronous in both modes
        EXPECT_NE(s.bitstream, nullptr);
      }
      // The init parameters carry a pointer to the config stored beside them. The encoder has been
      // returned through an expected by now, and a pointer left on an earlier location would
      // dangle.
      EXPECT_EQ(enc->init().init.encodeConfig, &enc->init().config);
    }
    std::vector<std::string> all = rt.calls();
    ASSERT_GE(all.size(), c.created.size());
    // Skipping the 8 creation entries leaves the 4 release entries: both bitstream buffers go
    // before the encoder that made them, and the encoder before its context.
    EXPECT_EQ(std::vector<std::string>(all.begin() + c.created.size(), all.end()), c.released);
    EXPECT_TRUE(rt.all_released());
  }
}

TEST(NvencSession, FailedCreationLeavesNothingOpen) {
  struct Case {
    const char* name;
    // Directives for the emulated runtime, one to a line. In a status line come the call, which of
    // its calls to answer (a number, or * for all of them) and the code to return. An empty script
    // injects no failure, so those cases fail on the configuration alone.
    const char* script;
    EncoderConfig cfg;
    NvencError::Kind kind;
    std::string message;
  };
  // Starts from the valid 1080p config and changes one field, so a refusal can only come from that
  // field.
  auto with = [](auto edit) {
    EncoderConfig c = emu::config_1080p();
    edit(c);
    return c;
  };
  // Invalid UTF-8 from the driver must reach the message as U+FFFD, bytes EF BF BD. That expected
  // text is split before "byte" because a hex escape swallows every hex digit after it, and b is
  // one.
  const Case cases[] = {
      {"null handle with success", "null_handle 1\n", emu::config_1080p(),
       NvencError::Kind::CallFailed,
       "NvEncOpenEncodeSessionEx вернул NV_ENC_ERR_GENERIC (20): драйвер вернул успех и нулевой "
       "дескриптор"},
      {"unnamed status", "status nvEncOpenEncodeSessionEx * 77\n", emu::config_1080p(),
       NvencError::Kind::CallFailed,
       "NvEncOpenEncodeSessionEx вернул NVENCSTATUS(неизвестный) (77)"},
      {"odd size after the preset query", "", with([](EncoderConfig& c) { c.height = 1081; }),
       NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: размер кадра (1920, 1081) нечётный: NV12 требует "
       "чётных сторон"},
      {"zero size", "", with([](EncoderConfig& c) { c.width = 0; }), NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: размер кадра (0, 1080) содержит ноль"},
      {"no slices", "", with([](EncoderConfig& c) { c.slices = 0; }), NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: slices = 0: слайсы по готовности требуют минимум "
       "одного слайса"},
      {"no frame rate", "", with([](EncoderConfig& c) { c.fps = 0; }), NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: fps = 0"},
      {"reordering", "", with([](EncoderConfig& c) { c.zero_reorder = false; }),
       NvencError::Kind::BadConfig,
       "некорректная конфигурация энкодера: zero_reorder = false: ZV не допускает "
       "переупорядочивания (B-кадров нет)"},
      {"av1", "", with([](EncoderConfig& c) { c.codec = VideoCodec::Av1; }),
       NvencError::Kind::UnsupportedCodec, "бэкенд NVENC не кодирует Av1 в MVP"},
      {"preset refused", "status nvEncGetEncodePresetConfigEx * 8\n", emu::config_1080p(),
       NvencError::Kind::CallFailed,
       "NvEncGetEncodePresetConfigEx вернул NV_ENC_ERR_INVALID_PARAM (8): сценарий: "
       "nvEncGetEncodePresetConfigEx отказал"},
      {"initialisation refused, text with invalid UTF-8",
       "status nvEncInitializeEncoder * 8\nlast_error bad\\xFFbyte\n", emu::config_1080p(),
       NvencError::Kind::CallFailed,
       "NvEncInitializeEncoder вернул NV_ENC_ERR_INVALID_PARAM (8): bad\xEF\xBF\xBD"
       "byte"},
      {"second buffer refused", "status nvEncCreateBitstreamBuffer 2 10\nlast_error нет памяти\n",
       emu::config_1080p(), NvencError::Kind::CallFailed,
       "NvEncCreateBitstreamBuffer вернул NV_ENC_ERR_OUT_OF_MEMORY (10): нет памяти"},
  };
  // Scripted call numbers count per process: each case runs in a fresh process of its own.
  // The child ends with _Exit: what it proves is in the call log, and the leak check that an
  // ordinary exit runs stops the child's threads with a tracer that the emulated runtime's
  // unloaded module makes crash.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An expectation failing in the child would not reach the parent, so the exit code names the
    // check that failed: 10 creation succeeded, 11 wrong error kind, 12 wrong text, 13 something
    // still open.
    ASSERT_EXIT(
        {
          emu::Runtime rt(c.script);
          auto enc = nvenc_encoder_new(c.cfg, std::nullopt, NvencTuning{});
          if (enc.has_value()) std::_Exit(10);
          if (enc.error().kind != c.kind) std::_Exit(11);
          if (enc.error().message() != c.message) {
            std::fprintf(stderr, "message: %s\n", enc.error().message().c_str());
            std::_Exit(12);
          }
          std::_Exit(rt.all_released() ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(NvencSession, PrivateDeviceRefusedOpensNoSession) {
  // The star answers every cuCtxCreate, so the test does not depend on how many calls the process
  // has already made and needs no child of its own.
  emu::Runtime rt("status cuCtxCreate * 2\n");
  auto enc = nvenc_encoder_new(emu::config_1080p(), std::nullopt, NvencTuning{});
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().kind, NvencError::Kind::Gpu);
  EXPECT_EQ(enc.error().message(),
            "не удалось создать устройство кадров: cuCtxCreate вернул 2 (out of memory)");
  EXPECT_EQ(rt.count("nvEncOpenEncodeSessionEx"), 0u);
}

// A context passed in is used but not owned: destroying the encoder closes its session and leaves
// cuCtxDestroy to the device.
TEST(NvencSession, GivenContextStaysWithItsOwner) {
  emu::Runtime rt;
  auto device = create_private_device();
  ASSERT_TRUE(device.has_value()) << device.error().message();
  {
    auto enc = nvenc_encoder_new(emu::config_1080p(), device->context(), NvencTuning{});
    ASSERT_TRUE(enc.has_value()) << enc.error().message();
  }
  EXPECT_EQ(rt.count("cuCtxCreate"), 1u);
  EXPECT_EQ(rt.count("cuCtxDestroy"), 0u);
  EXPECT_EQ(rt.count("nvEncDestroyEncoder"), 1u);
  // Released by hand because the device is still in scope here, and all_released() must hold
  // before the test ends.
  device->release();
  EXPECT_TRUE(rt.all_released());
}

TEST(NvencSession, LastErrorAndUnregisterOnAnOpenSession) {
  // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. Only C3 is replaced, and
  // 28 survives as the parenthesis in the expected text.
  emu::Runtime rt("last_error ok\\xC3\\x28 end\n");
  auto device = create_private_device();
  ASSERT_TRUE(device.has_value()) << device.error().message();
  auto session = nvenc_open_session(device->context());
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(nvenc_last_error(*session), "ok\xEF\xBF\xBD( end");
  nvenc_unregister_resource(*session, nullptr);  // nothing to do
  EXPECT_EQ(rt.count("nvEncUnregisterResource"), 0u);
  int resource = 0;
  nvenc_unregister_resource(*session, &resource);
  EXPECT_EQ(rt.count("nvEncUnregisterResource"), 1u);
  // The session was opened on the device's context, so it is released first.
  session->release();
  device->release();
  EXPECT_TRUE(rt.all_released());
}

}  // namespace
}  // namespace zv::codec

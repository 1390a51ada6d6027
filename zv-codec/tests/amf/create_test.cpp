// Creation of the AMF encoder against the emulated runtime: the adapter checks, the order of
// the AMF calls, the property fall-backs, the long-term-reference mode, the extradata and the
// release orders.
#include <gtest/gtest.h>

#include <algorithm>

#include "amf_rig.hpp"
#include "zv/app/log.hpp"

namespace zv::codec {
namespace {

using amfemu::adapter;
using amfemu::Adapters;
using amfemu::Rig;
using amfemu::Runtime;

// Warnings (and, with `level`, more) of the AMF targets during the scope.
class Logs {
 public:
  // The log sink captures this and appends to lines_, so the object has to stay where it was
  // constructed while the scope is active. Tests create it ahead of the Rig, because creating the
  // encoder already logs warnings.
  explicit Logs(std::string_view filter = "zv_codec::amf=warn,zv_codec::amf::obj=warn")
      : d_(app::log::make_dispatcher(
            *app::log::Filter::parse(filter),
            [this](std::string_view l) { lines_.emplace_back(l); }, false)),
        scope_(d_) {}
  // Counts matching lines, not occurrences: a line that holds the text twice still counts once.
  // That is what lets a test demand exactly one warning.
  std::size_t count(std::string_view text) const {
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](auto& l) { return l.find(text) != std::string::npos; }));
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // The order of these members matters. The dispatcher must exist before scope_ takes it, and
  // destruction runs in reverse, so the scope ends first and the lines the sink writes to go last.
  std::vector<std::string> lines_;
  std::shared_ptr<app::log::Dispatcher> d_;
  app::log::ScopedDispatch scope_;
};

// Reduces the runtime's call log to the creation, initialisation and release events, keeping their
// order. Property sets are left out, so a test can compare the whole life of the objects without
// listing each property.
std::vector<std::string> lifecycle(const Runtime& rt) {
  std::vector<std::string> out;
  for (const auto& l : rt.calls()) {
    // The space in "Init " keeps the component's Init apart from InitDX11, which has a test of its
    // own here.
    if (l == "CreateContext" || l.starts_with("InitDX11") || l.starts_with("CreateComponent") ||
        l.starts_with("Init ") || l.ends_with(".Terminate") || l == "context.destroyed" ||
        l == "component.destroyed") {
      out.push_back(l);
    }
  }
  return out;
}

TEST(AmfCreate, RuntimeLoadsThroughTheLoaderAndItsMark) {
  Runtime rt;
  const auto& api = codec_sys::amf_api();
  ASSERT_TRUE(api.has_value()) << api.error().message();
  EXPECT_EQ(api->runtime_version, codec_sys::amf_full_version(1, 4, 33));
}

// Both Terminate calls come before either object is destroyed, the component's first. The final
// releases then run the other way round, context before component, and the exact list pins both
// orders.
TEST(AmfCreate, CallsInOrderAndADroppedEncoderTerminatesComponentThenContext) {
  Rig rig(amfemu::config_1080p());
  ASSERT_TRUE(rig.ok());
  EXPECT_EQ(rig.encoder().ltr_active, 0u);
  rig.drop();
  const std::vector<std::string> want = {
      "CreateContext",     "InitDX11 111",        "CreateComponent AMFVideoEncoderVCE_AVC",
      "Init 1 1920 1080",  "component.Terminate", "context.Terminate",
      "context.destroyed", "component.destroyed",
  };
  EXPECT_EQ(lifecycle(rig.runtime()), want);
  // The list before Init, in order; H.264 never sets the HEVC mode.
  const auto sets = rig.runtime().lines_starting("component.set ");
  // The exact count catches a property that was added or lost, even when the first and last still
  // match. Changing the H.264 property list means updating this number.
  ASSERT_EQ(sets.size(), 24u);
  EXPECT_EQ(sets.front(), "component.set Usage 1");
  EXPECT_EQ(sets.back(), "component.set OutputMode 0");
  EXPECT_EQ(rig.runtime().count("component.set HevcLTRMode"), 0u);
}

// A component whose Init failed was never running, so it is only released. The order also differs
// from a normal drop: here the component goes before the context.
TEST(AmfCreate, FailedInitReleasesWithoutTerminate) {
  Runtime rt("status Init * 4\n");
  Adapters on_amd = Adapters::amd();
  auto e = amf_encoder_new(amfemu::config_1080p(), capture::FrameDevice::create(), AmfTuning{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "AMFComponent::Init вернул AMF_INVALID_ARG (4)");
  const std::vector<std::string> want = {
      "CreateContext",    "InitDX11 111",        "CreateComponent AMFVideoEncoderVCE_AVC",
      "Init 1 1920 1080", "component.destroyed", "context.destroyed"};
  EXPECT_EQ(lifecycle(rt), want);
}

TEST(AmfCreate, CallFailuresAndNullObjects) {
  struct Case {
    const char* script;
    const char* text;
    // Both numbers are compared with the destroyed events. For example, an InitDX11 failure leaves
    // one context and no component to release, while an Init failure leaves one of each.
    std::size_t contexts, components;  // made (and released) before the failure
  } cases[] = {
      {"status CreateContext * 1\n", "AMFFactory::CreateContext вернул AMF_FAIL (1)", 0, 0},
      {"null CreateContext 1\n", "CreateContext вернул успех и нулевой указатель", 0, 0},
      {"status InitDX11 * 18\n", "AMFContext::InitDX11 вернул AMF_DIRECTX_FAILED (18)", 1, 0},
      {"status CreateComponent * 36\n",
       "AMFFactory::CreateComponent вернул AMF_ENCODER_NOT_PRESENT (36)", 1, 0},
      {"null CreateComponent 1\n", "CreateComponent вернул успех и нулевой указатель", 1, 0},
      {"status Init * 21\n", "AMFComponent::Init вернул AMF_RESULT(неизвестный) (21)", 1, 1},
  };
  Adapters on_amd = Adapters::amd();
  for (const Case& c : cases) {
    // A fresh runtime for each case gives every script an empty call log, so the counts below
    // belong to one failed creation. The adapters do not change and are shared by all cases.
    Runtime rt(c.script);
    auto e = amf_encoder_new(amfemu::config_1080p(), capture::FrameDevice::create(), AmfTuning{});
    ASSERT_FALSE(e) << c.script;
    EXPECT_EQ(e.error().message(), c.text);
    EXPECT_EQ(rt.count("context.destroyed"), c.contexts) << c.script;
    EXPECT_EQ(rt.count("component.destroyed"), c.components) << c.script;
    // No failure path may call Terminate, whichever object it had already made.
    EXPECT_EQ(rt.count(".Terminate"), 0u) << c.script;
  }
}

TEST(AmfCreate, NvidiaAdapterIsNotAmdAndNoContextIsMade) {
  Runtime rt;
  // The last argument is the index of the adapter that the frame device sits on, here the NVIDIA
  // one. The AMD card in second place must not rescue the call, since the frames live on the other
  // adapter.
  Adapters on_nvidia({adapter("NVIDIA GeForce RTX 4070", 0x10de, 0x2786, 0x10),
                      adapter("AMD Radeon RX 7600", 0x1002, 0x7480, 0x11)},
                     0);
  auto e = amf_encoder_new(amfemu::config_1080p(), capture::FrameDevice::create(), AmfTuning{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, AmfError::Kind::NotAmdAdapter);
  EXPECT_EQ(e.error().vendor_id, 0x10deu);
  EXPECT_EQ(
      e.error().message(),
      "AMF требует устройство кадров на адаптере AMD, а переданное создано на «NVIDIA GeForce "
      "RTX 4070» (NVIDIA, VendorId 0x10de) — см. док-комментарий zv_codec::amf");
  EXPECT_EQ(rt.count("CreateContext"), 0u);
}

TEST(AmfCreate, AFrameDeviceOnNoAdapterIsNotAmd) {
  Runtime rt;
  // With nullopt the frame device belongs to no adapter although an AMD card is listed. The vendor
  // id is then reported as 0, and the error kind stays the same as for a foreign vendor.
  Adapters none({adapter("AMD Radeon RX 7600", 0x1002, 0x7480, 0x11)}, std::nullopt);
  auto e = amf_encoder_new(amfemu::config_1080p(), capture::FrameDevice::create(), AmfTuning{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, AmfError::Kind::NotAmdAdapter);
  EXPECT_EQ(e.error().vendor_id, 0u);
  EXPECT_NE(e.error().message().find("«устройство кадров без адаптера» (неизвестный вендор"),
            std::string::npos)
      << e.error().message();
  EXPECT_EQ(rt.count("CreateContext"), 0u);
}

// A null frame device asks the encoder to find an AMD adapter and make its own device. Failing to
// find one is a Gpu error that lists what was found, not NotAmdAdapter, which concerns a device
// handed in by the caller.
TEST(AmfCreate, OwnDeviceNeedsAnAmdAdapter) {
  Runtime rt;
  {
    Adapters others({adapter("NVIDIA GeForce RTX 4070", 0x10de, 0x2786, 0x10),
                     adapter("Intel Arc A380", 0x8086, 0x56a5, 0x11)},
                    0);
    auto e = amf_encoder_new(amfemu::config_1080p(), nullptr, AmfTuning{});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, AmfError::Kind::Gpu);
    EXPECT_EQ(e.error().message(),
              "в системе нет адаптера AMD (VendorId 0x1002); найдено: NVIDIA GeForce RTX 4070 "
              "(0x10de), Intel Arc A380 (0x8086)");
  }
  {
    // An empty adapter list still gives a complete message, with a word for "nothing" in place of
    // the names.
    Adapters empty({}, std::nullopt);
    auto e = amf_encoder_new(amfemu::config_1080p(), nullptr, AmfTuning{});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "в системе нет адаптера AMD (VendorId 0x1002); найдено: ничего");
  }
  EXPECT_EQ(rt.count("CreateContext"), 0u);
  // With one, the device made on it is the encoder's, whatever the table says of the capture.
  Adapters amd({adapter("NVIDIA GeForce RTX 4070", 0x10de, 0x2786, 0x10),
                adapter("AMD Radeon RX 7600", 0x1002, 0x7480, 0x11)},
               0);
  auto e = amf_encoder_new(amfemu::config_1080p(), nullptr, AmfTuning{});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->device().created_here);
  EXPECT_EQ(e->device().adapter->name, "AMD Radeon RX 7600");
  // The index is the adapter's place in the full list, not among the AMD ones: the Radeon is
  // second, so it is 1.
  EXPECT_EQ(e->device().adapter->dxgi_index, 1u);
}

TEST(AmfCreate, ABadConfigurationNeverReachesTheRuntime) {
  Runtime rt;
  Adapters on_amd = Adapters::amd();
  EncoderConfig c = amfemu::config_1080p();
  // The height is the only change to a configuration that other tests create successfully, so the
  // refusal can only come from it.
  c.height = 1081;
  auto e = amf_encoder_new(c, capture::FrameDevice::create(), AmfTuning{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, AmfError::Kind::BadConfig);
  EXPECT_EQ(rt.count("CreateContext"), 0u);
}

TEST(AmfCreate, UsageFallsBackToLowLatencyWithOneWarning) {
  Logs logs;
  // Only the value 1 is refused, with result 4, so the fall-back value 2 still gets through. A
  // star in place of the value would refuse both.
  Rig rig(amfemu::config_1080p(VideoCodec::Hevc), "refuse HevcUsage 1 4\n");
  ASSERT_TRUE(rig.ok());
  EXPECT_TRUE(rig.runtime().called("component.refused HevcUsage 1"));
  EXPECT_TRUE(rig.runtime().called("component.set HevcUsage 2"));
  EXPECT_EQ(logs.count("AMF не принял значение — ставлю запасное"), 1u);
  EXPECT_EQ(logs.count("USAGE_LOW_LATENCY"), 1u);
}

// A refused optional property leaves the encoder usable, while a refused required one ends
// creation. Usage belongs to the second group once its fall-back is refused as well, which is why
// its script uses the star.
TEST(AmfCreate, RefusedPropertiesByWhetherTheyAreRequired) {
  Adapters on_amd = Adapters::amd();
  struct Case {
    const char* script;
    bool created;
    const char* text;
  } cases[] = {
      {"refuse HevcTier * 4\n", true, ""},
      {"refuse HevcEnableVBAQ * 4\n", true, ""},
      {"refuse HevcQueryTimeout * 4\n", true, ""},
      {"refuse HevcMinQP_I * 4\n", false, "свойство AMF min_qp_i — AMF_INVALID_ARG (4)"},
      {"refuse HevcUsage * 10\n", false, "свойство AMF usage — AMF_NOT_SUPPORTED (10)"},
  };
  for (const Case& c : cases) {
    Runtime rt(c.script);
    auto e = amf_encoder_new(amfemu::config_1080p(VideoCodec::Hevc), capture::FrameDevice::create(),
                             AmfTuning{});
    EXPECT_EQ(e.has_value(), c.created) << c.script;
    if (!e) {
      EXPECT_EQ(e.error().kind, AmfError::Kind::PropertyRefused);
      EXPECT_EQ(e.error().message(), c.text);
      // Creation stops before the component's Init. The trailing space is needed, because InitDX11
      // has already been logged by this point.
      EXPECT_EQ(rt.count("Init "), 0u);
    }
  }
}

// The slot count is set before the mode is tried, so a refused mode has to take it back. The log
// therefore shows 2 and then 0, and the stored configuration drops to 0 so that later code sees no
// slots.
TEST(AmfCreate, RefusedHevcLtrModeRunsWithoutLongTermReferences) {
  Logs logs;
  EncoderConfig c = amfemu::config_1080p(VideoCodec::Hevc);
  c.ltr_slots = 2;
  Rig rig(c, "refuse HevcLTRMode * 10\n");
  ASSERT_TRUE(rig.ok());
  EXPECT_EQ(rig.config().ltr_slots, 0u);
  EXPECT_EQ(rig.encoder().ltr_active, 0u);
  const auto ltr = rig.runtime().lines_starting("component.set HevcMaxOfLTRFrames");
  EXPECT_EQ(ltr, (std::vector<std::string>{"component.set HevcMaxOfLTRFrames 2",
                                           "component.set HevcMaxOfLTRFrames 0"}));
  EXPECT_EQ(logs.count("AMF отверг LTR_MODE = KEEP_UNUSED — LTR на этом энкодере выключен"), 1u);
  EXPECT_EQ(logs.count("свойство AMF ltr_mode — AMF_NOT_SUPPORTED (10)"), 1u);
}

// The expected gap is half the POC range minus one: 8 bits give 256 / 2 - 1 = 127, and 16 bits
// give 65536 / 2 - 1 = 32767. Without a readable SPS the gap is 7, which matches 4 bits, the
// smallest length HEVC allows.
TEST(AmfCreate, LongTermReferenceGapFromTheStreamsPocLength) {
  struct Case {
    const char* script;
    std::uint32_t gap;
    bool warned;
  } cases[] = {
      {"poc_lsb 8\n", 127, false},
      {"poc_lsb 16\n", 32767, false},
      {"extradata_empty 1\n", 7, true},
      {"extradata_type 2\n", 7, true},
  };
  for (const Case& k : cases) {
    Logs logs;
    EncoderConfig c = amfemu::config_1080p(VideoCodec::Hevc);
    c.ltr_slots = 2;
    // The script is passed at construction because the extradata is read while the encoder is
    // being created.
    Rig rig(c, k.script);
    ASSERT_TRUE(rig.ok());
    EXPECT_EQ(rig.config().ltr_slots, 2u);
    // Two slots are configured, yet the active count is 1, so the two values must not be taken for
    // each other.
    EXPECT_EQ(rig.encoder().ltr_active, 1u);
    EXPECT_EQ(rig.encoder().ltr_max_gap, k.gap) << k.script;
    EXPECT_EQ(logs.count("AMF: SPS не разобран"), k.warned ? 1u : 0u) << k.script;
  }
}

TEST(AmfCreate, ExtradataOfEveryShape) {
  Rig rig(amfemu::config_1080p(VideoCodec::Hevc));
  ASSERT_TRUE(rig.ok());
  auto good = amf_read_extradata(rig.encoder());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_FALSE(good->empty());
  auto sets = amf_parameter_sets(rig.encoder());
  ASSERT_TRUE(sets);
  // Four bytes of start code and the first NAL header byte are needed before index 4 may be read.
  ASSERT_GE(sets->size(), 5u);
  // In HEVC the NAL type is the six bits above the lowest bit of the first header byte. A VPS
  // begins with 0x40, and 0x40 >> 1 is 32.
  EXPECT_EQ((*sets)[4] >> 1 & 0x3F, 32);  // the VPS first
  struct Case {
    const char* script;
    const char* text;  // empty: succeeds with no bytes
  } cases[] = {
      {"extradata_type 2\n", "свойство AMF extradata — AMF_INVALID_DATA_TYPE (28)"},
      {"extradata_qi 8\n", "свойство AMF extradata as AMFBuffer — AMF_NO_INTERFACE (8)"},
      {"extradata_null_buffer 1\n",
       "свойство AMF extradata as AMFBuffer — AMF_INVALID_POINTER (7)"},
      {"extradata_empty 1\n", ""},
  };
  for (const Case& c : cases) {
    // The script is changed on a live encoder, so these faults hit only the explicit read below
    // and not the one made during creation.
    rig.runtime().script(c.script);
    auto e = amf_read_extradata(rig.encoder());
    // An empty buffer counts as success with no bytes. A wrong type, a failed interface query and
    // a null buffer are each reported as errors.
    if (*c.text == '\0') {
      ASSERT_TRUE(e) << c.script;
      EXPECT_TRUE(e->empty());
    } else {
      ASSERT_FALSE(e) << c.script;
      EXPECT_EQ(e.error().message(), c.text);
    }
  }
}

TEST(AmfCreate, TerminateRefusalsAreOnlyWarnings) {
  Logs logs;
  // Both calls are made to fail, which shows that a refused component Terminate does not keep the
  // context from being terminated, nor either object from being released.
  Rig rig(amfemu::config_1080p(), "status component.Terminate * 1\nstatus context.Terminate * 1\n");
  ASSERT_TRUE(rig.ok());
  rig.drop();
  EXPECT_EQ(logs.count("AMFComponent::Terminate вернул ошибку"), 1u);
  EXPECT_EQ(logs.count("AMFContext::Terminate вернул ошибку"), 1u);
  EXPECT_EQ(rig.runtime().count("context.destroyed"), 1u);
  EXPECT_EQ(rig.runtime().count("component.destroyed"), 1u);
}

}  // namespace
}  // namespace zv::codec

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "zv/codec/vpl/encoder.hpp"
#include "zv/codec/vpl/session.hpp"
#include "zv/platform/graphics_adapters.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec {
namespace {

namespace fs = std::filesystem;

// A session on the emulated oneVPL runtime, steered by a script; its Queries are logged.
class VplNegotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path store = dir_ / "programs" / "intel";
    fs::create_directories(store);
    fs::copy_file(fs::path(ZV_EMU_RUNTIMES_DIR) / "vpl" / codec_sys::kVplRuntimeFile,
                  store / codec_sys::kVplRuntimeFile);
    platform::GraphicsAdapter g;
    g.name = "Intel";
    g.vendor_id = 0x8086;
    g.device_id = 0x46a6;
    g.luid_low = 0x1000;
    g.driver_store.value = store.string();
    platform::set_simulated_adapters(platform::AdapterTable{{g}});
    ::setenv("ProgramW6432", (dir_ / "programs").c_str(), 1);
    ::setenv("ZV_VPL_EMU_SCRIPT", (dir_ / "script").c_str(), 1);
    ::setenv("ZV_VPL_EMU_LOG", (dir_ / "log").c_str(), 1);
    script("");
    AdapterDesc a;
    a.vendor_id = 0x8086;
    a.device_id = 0x46a6;
    a.luid_low = 0x1000;
    a.dxgi_index = 0;
    open_ = vpl_open_runtime_session(a);
    ASSERT_TRUE(open_.session);
  }
  void TearDown() override {
    open_.session.reset();
    for (const char* v : {"ProgramW6432", "ZV_VPL_EMU_SCRIPT", "ZV_VPL_EMU_LOG"}) ::unsetenv(v);
    platform::set_simulated_adapters(std::nullopt);
  }
  void script(std::string_view text) {
    testing::write_file(dir_ / "script", text);
    testing::write_file(dir_ / "log", "");
  }
  std::string log() const { return testing::read_file(dir_ / "log"); }
  mfxSession session() const { return open_.session->session; }
  const codec_sys::VplApi& api() const { return *open_.session->api; }
  static VplDerived derived(std::uint32_t kbps, float vbv = 1.35f) {
    EncoderConfig c;
    c.width = 1920;
    c.height = 1080;
    c.fps = 60;
    c.bitrate_bps = kbps * 1000;
    c.vbv_frames = vbv;
    return *vpl_derive(c);
  }

  testing::TempDir dir_;
  VplRuntimeOpen open_;
};

TEST_F(VplNegotiation, VbvIsProbedAtTwiceTheRate) {
  VplExtBuffers ext;
  vpl_init_ext_buffers(ext, 1, 0);
  auto v =
      vpl_negotiate_vbv(session(), api(), derived(20000), MFX_IOPATTERN_IN_SYSTEM_MEMORY, &ext);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FLOAT_EQ(v->factor, 1.35f);
  EXPECT_EQ(v->buffer_kb, 113u);
  EXPECT_EQ(log(), "Query target=40000 max=50000 buffer=113 mult=1 slices=1\n");

  // A runtime that only keeps buffers from 1000 KB: 2.6 frames at 100000 kbps (×2, in units of
  // 4 KB).
  script("min_buffer_kb 1000\n");
  v = vpl_negotiate_vbv(session(), api(), derived(100000), MFX_IOPATTERN_IN_SYSTEM_MEMORY, &ext);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FLOAT_EQ(v->factor, 2.6f);
  EXPECT_EQ(v->buffer_kb, 1084u);
  EXPECT_NE(log().find("Query target=50000 max=62500 buffer=141 mult=4 slices=1\n"),
            std::string::npos)
      << log();

  script("max_buffer_kb 100\n");
  v = vpl_negotiate_vbv(session(), api(), derived(100000, 5.0f), MFX_IOPATTERN_IN_SYSTEM_MEMORY,
                        &ext);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "Intel Quick Sync не кодирует эту конфигурацию: VBV до 3 кадра не принят");
  const std::string one = log();
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1) << one;  // the single candidate 3.0
}

TEST_F(VplNegotiation, SlicesComeDownUntilKept) {
  VplRequest r{1920, 1080, 60, 20000, 100, 4, 1, MFX_IOPATTERN_IN_SYSTEM_MEMORY};
  script("max_slices 2\n");
  EXPECT_EQ(vpl_negotiate_slices(session(), api(), r, nullptr), 2);
  EXPECT_NE(log().find("slices=4\n"), std::string::npos);
  EXPECT_NE(log().find("slices=3\n"), std::string::npos);
  script("max_slices 1\n");
  EXPECT_EQ(vpl_negotiate_slices(session(), api(), r, nullptr), 1);
  EXPECT_NE(log().find("slices=1\n"), std::string::npos);  // the last Query
}

TEST_F(VplNegotiation, DiagnosisOfARefusedQuery) {
  const VplRequest r{1920, 1080, 60, 20000, 100, 1, 1, MFX_IOPATTERN_IN_SYSTEM_MEMORY};
  script("row AVC -3\n");
  EXPECT_EQ(vpl_diagnose_query(session(), api(), r), "упрощения не помогли");
  script("");
  EXPECT_EQ(vpl_diagnose_query(session(), api(), r),
            "принят после упрощения «без mfxExtCodingOption» (MFX_ERR_NONE (0))");
}

EncoderConfig hd_config() {
  EncoderConfig c;
  c.width = 1920;
  c.height = 1080;
  c.fps = 60;
  c.bitrate_bps = 20'000'000;
  c.slices = 4;
  return c;
}

AdapterDesc hd_adapter() {
  AdapterDesc a;
  a.name = "Intel";
  a.vendor_id = 0x8086;
  a.device_id = 0x46a6;
  a.luid_low = 0x1000;
  a.dxgi_index = 0;
  return a;
}

TEST_F(VplNegotiation, SessionInitInSystemMemory) {
  script("max_slices 2\nsurfaces 1\n");
  auto enc = vpl_session_init(hd_config(), hd_adapter());
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(enc->slices, 2);
  EXPECT_EQ(enc->pool_size, 2);  // NumFrameSuggested 1 is raised to 2
  EXPECT_EQ(enc->param.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
  EXPECT_FLOAT_EQ(enc->vbv_factor, 1.35f);
  EXPECT_EQ(enc->ext->option2.MaxFrameSize, 56250u);  // round(41666.67 × 1.35)
  ASSERT_EQ(enc->surfaces.size(), 2u);
  EXPECT_EQ(enc->surfaces[0]->Data.Pitch, 1920);
  EXPECT_EQ(enc->surfaces[0]->Data.Y[0], 0);
  EXPECT_EQ(enc->surfaces[0]->Data.UV[0], 128);
  EXPECT_GE(enc->bitstream->MaxLength, 1920u * 1088 * 3 / 2);
  EXPECT_TRUE(
      enc->info_line.starts_with("vpl: энкодер H.264 1920×1080@60 поднят на «Intel» "
                                 "(#0 в таблице адаптеров, номер узла рендера 0x0:0x00001000), "
                                 "рантайм "))
      << enc->info_line;
  EXPECT_NE(enc->info_line.find("слайсов 2 (просили 4)"), std::string::npos) << enc->info_line;
}

TEST_F(VplNegotiation, SessionInitFailuresCloseEverything) {
  // The emulated runtime aborts when a session is closed with its encoder still open.
  script("init_status 4\n");
  auto partial = vpl_session_init(hd_config(), hd_adapter());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, VplError::Kind::PartialAcceleration);
  script("init_status -15\n");
  auto refused = vpl_session_init(hd_config(), hd_adapter());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Init: MFX_ERR_INVALID_VIDEO_PARAM (-15)");
  script("row AVC -3\n");
  auto query = vpl_session_init(hd_config(), hd_adapter());
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().text,
            "H.264 1920×1080@60: Query MFX_ERR_UNSUPPORTED (-3); упрощения не помогли");
  script("");
  EncoderConfig small = hd_config();
  small.width = 15;
  auto bad = vpl_session_init(small, hd_adapter());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "размер 15x1080");
  EXPECT_EQ(log(), "");  // refused before any runtime call
}

TEST(VplStatusRule, NamedCalls) {
  struct Case {
    const char* call;
    mfxStatus status;
    VplError::Kind kind;
  } cases[] = {
      {"Init", MFX_ERR_GPU_HANG, VplError::Kind::SessionLost},
      {"SetHandle(VA_DISPLAY)", MFX_ERR_NOT_INITIALIZED, VplError::Kind::SessionLost},
      {"QueryIOSurf", MFX_ERR_INVALID_VIDEO_PARAM, VplError::Kind::NotEncodable},
      {"Init", MFX_ERR_UNSUPPORTED, VplError::Kind::NotEncodable},
      {"SetFrameAllocator", MFX_ERR_UNSUPPORTED, VplError::Kind::CallFailed},
      {"Init", MFX_ERR_MEMORY_ALLOC, VplError::Kind::CallFailed},
      {"Init", static_cast<mfxStatus>(-99), VplError::Kind::CallFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vpl_status_error(c.call, c.status).kind, c.kind) << c.call << " " << c.status;
  }
  EXPECT_EQ(vpl_status_error("Init", MFX_ERR_UNSUPPORTED).text, "Init: MFX_ERR_UNSUPPORTED (-3)");
  EXPECT_EQ(vpl_status_error("Init", static_cast<mfxStatus>(-99)).message(),
            "Intel Quick Sync: Init вернул mfxStatus -99");
}

// The allocator called as a runtime calls it.
TEST(VplAllocator, HandsOutThePoolAndRefusesTheRest) {
  int tex[3];
  VplPoolState pool;
  vpl_init_pool_state(pool, {&tex[0], &tex[1], &tex[2]}, 1920, 1088);
  mfxFrameAllocator a = vpl_frame_allocator(pool);

  auto request = [](mfxU16 type, mfxU16 min, mfxU32 fourcc) {
    mfxFrameAllocRequest r{};
    r.Type = type;
    r.NumFrameMin = min;
    r.Info.Width = 1920;
    r.Info.Height = 1088;
    r.Info.FourCC = fourcc;
    return r;
  };
  const mfxU16 ok = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
                    MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
  const mfxFrameAllocRequest bad[] = {
      request(MFX_MEMTYPE_EXTERNAL_FRAME, 2, MFX_FOURCC_NV12),  // not FROM_ENCODE
      request(ok, 4, MFX_FOURCC_NV12),                          // more than the pool
      request(ok, 2, MFX_FOURCC_RGB4),
  };
  for (mfxFrameAllocRequest r : bad) {
    mfxFrameAllocResponse resp{};
    EXPECT_EQ(a.Alloc(a.pthis, &r, &resp), MFX_ERR_UNSUPPORTED);
  }
  EXPECT_EQ(pool.stats.alloc.load(), 3u);
  EXPECT_EQ(pool.stats.served.load(), 0u);

  mfxFrameAllocRequest r = request(ok, 3, MFX_FOURCC_NV12);
  mfxFrameAllocResponse resp{};
  ASSERT_EQ(a.Alloc(a.pthis, &r, &resp), MFX_ERR_NONE);
  EXPECT_EQ(resp.NumFrameActual, 3);
  EXPECT_EQ(pool.stats.served.load(), 1u);
  EXPECT_EQ(a.Alloc(nullptr, &r, &resp), MFX_ERR_NULL_PTR);

  mfxHDLPair pair{};
  EXPECT_EQ(a.GetHDL(a.pthis, resp.mids[2], reinterpret_cast<mfxHDL*>(&pair)), MFX_ERR_NONE);
  EXPECT_EQ(pair.first, &tex[2]);
  EXPECT_EQ(pair.second, nullptr);
  for (std::uintptr_t id : {std::uintptr_t{0}, std::uintptr_t{4}}) {
    EXPECT_EQ(a.GetHDL(a.pthis, reinterpret_cast<mfxMemId>(id), reinterpret_cast<mfxHDL*>(&pair)),
              MFX_ERR_INVALID_HANDLE);
  }
  EXPECT_EQ(a.GetHDL(a.pthis, resp.mids[0], nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(pool.stats.hdl.load(), 4u);
  mfxFrameData data{};
  EXPECT_EQ(a.Lock(a.pthis, resp.mids[0], &data), MFX_ERR_LOCK_MEMORY);
  EXPECT_EQ(pool.stats.lock.load(), 1u);
  EXPECT_EQ(a.Unlock(a.pthis, resp.mids[0], &data), MFX_ERR_NONE);
  EXPECT_EQ(a.Free(a.pthis, &resp), MFX_ERR_NONE);
}

}  // namespace
}  // namespace zv::codec

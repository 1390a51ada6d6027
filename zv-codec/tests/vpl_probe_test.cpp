#include "zv/codec/vpl/probe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "zv/platform/graphics_adapters.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec {
namespace {

namespace fs = std::filesystem;

AdapterDesc probe_adapter(std::uint32_t vendor = 0x8086) {
  AdapterDesc a;
  a.name = "Intel Iris Xe";
  a.vendor_id = vendor;
  a.device_id = 0x46a6;
  a.luid_low = 0x1000;
  a.dxgi_index = 0;
  return a;
}

// The emulated oneVPL runtime in the adapter's driver store below an allowed program root,
// steered by a script.
class VplProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path store = dir_ / "programs" / "intel";
    fs::create_directories(store);
    fs::copy_file(fs::path(ZV_EMU_RUNTIMES_DIR) / "vpl" / codec_sys::kVplRuntimeFile,
                  store / codec_sys::kVplRuntimeFile);
    runtime_ = (store / codec_sys::kVplRuntimeFile).string();
    platform::GraphicsAdapter g;
    g.name = "Intel Iris Xe";
    g.vendor_id = 0x8086;
    g.device_id = 0x46a6;
    g.luid_low = 0x1000;
    g.driver_store.value = store.string();
    platform::set_simulated_adapters(platform::AdapterTable{{g}});
    ::setenv("ProgramW6432", (dir_ / "programs").c_str(), 1);
    ::setenv("ZV_VPL_EMU_SCRIPT", (dir_ / "script").c_str(), 1);
    script("");
  }
  void TearDown() override {
    ::unsetenv("ProgramW6432");
    ::unsetenv("ZV_VPL_EMU_SCRIPT");
    platform::set_simulated_adapters(std::nullopt);
  }
  void script(std::string_view text) { testing::write_file(dir_ / "script", text); }

  testing::TempDir dir_;
  std::string runtime_;
};

TEST_F(VplProbe, AllRowsOfAnAcceptingRuntime) {
  const VplProbeResult r = vpl_probe_caps(probe_adapter());
  ASSERT_TRUE(r.opened);
  const std::vector<std::string> lines = vpl_probe_lines(r);
  ASSERT_EQ(lines.size(), 1 + 3 + 1 + 1 + 4 + 1u);
  EXPECT_TRUE(lines[0].starts_with("vpl: адаптер «Intel Iris Xe»")) << lines[0];
  EXPECT_EQ(
      lines[1],
      "vpl: поиск рантайма — путь oneVPL адаптера в таблице адаптеров (vpl_key): значения нет");
  EXPECT_EQ(lines[4], "vpl: кандидат 1/1 — каталог драйвера адаптера (driver_store): " + runtime_ +
                          " → открыт (MFXInitialize)");
  EXPECT_EQ(lines[5], "vpl: рантайм " + runtime_ +
                          " (libmfx-gen.so.1.2; найден: каталог драйвера адаптера (driver_store)), "
                          "открыт MFXInitialize, API 2.9, impl 0x300, платформа Alder Lake P (44, "
                          "dev 0x46a6); экспорты: MFXInitialize=есть MFXInitEx=есть MFXInit=есть "
                          "QueryPlatform=есть");
  EXPECT_EQ(lines[6],
            "vpl: H.264 High 4:2:0 — принят; макс. размер 7680×4320; LowPower есть; слайсы при "
            "1080p 1→1 2→2 3→3 4→4 5→5 6→6 8→8; VBV от 1.00 кадра (17 КБ при 8 Мбит/с 60 к/с); "
            "intra refresh есть; опорных кадров 2→2 4→4");
  EXPECT_EQ(lines[9].find("intra refresh"), std::string::npos) << lines[9];  // AV1
  EXPECT_TRUE(lines[9].starts_with("vpl: AV1 Main 4:2:0 — принят")) << lines[9];
  EXPECT_TRUE(lines[10].starts_with("vpl: итог — H.264 на GPU есть, нативный 4:4:4 есть, проба "))
      << lines[10];
}

TEST_F(VplProbe, RefusalsAndAdjustmentsBecomeRowText) {
  script(
      "version 1 14\n"
      "codename 60\n"
      "row AVC 4\n"
      "row HEVC444 -3\n"
      "size 4096x2160 4\n"
      "size 5120x2880 -3\n"
      "size 7680x4320 -3\n"
      "min_buffer_kb 42\n"
      "max_slices 2\n"
      "max_ref 2\n"
      "intra_refresh_init 0\n");
  const std::vector<std::string> lines = vpl_probe_lines(vpl_probe_caps(probe_adapter()));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_NE(lines[5].find("API 1.14, impl 0x300, платформа неизвестная платформа (60, dev 0x46a6)"),
            std::string::npos)
      << lines[5];
  EXPECT_EQ(lines[6], "vpl: H.264 High 4:2:0 — частичное ускорение (CPU)");
  EXPECT_EQ(
      lines[7],
      "vpl: HEVC Main 4:2:0 — принят с поправками; макс. размер 3840×2160 (4096×2160 — частичное "
      "ускорение); LowPower нет (поле с API 1.15); слайсы при 1080p 1→1 2→2 3→2 4→2 5→2 "
      "6→2 8→2; VBV от 2.50 кадра (42 КБ при 8 Мбит/с 60 к/с); intra refresh снят Init; "
      "опорных кадров 2→2 4→2");
  EXPECT_EQ(lines[8], "vpl: HEVC RExt 4:4:4 — нет (MFX_ERR_UNSUPPORTED (-3))");
  EXPECT_TRUE(lines[10].starts_with("vpl: итог — H.264 на GPU нет, нативный 4:4:4 нет, проба "))
      << lines[10];
}

TEST_F(VplProbe, LowPowerDroppedByInitAndFailedInits) {
  script("lowpower_init 0\n");
  VplProbeResult r = vpl_probe_caps(probe_adapter());
  ASSERT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.rows[0].low_power, 3);
  script("init_status -15\nlowpower_query 0\n");
  r = vpl_probe_caps(probe_adapter());
  EXPECT_EQ(r.rows[0].low_power, 2);
  EXPECT_EQ(r.rows[0].intra_refresh, 2);
  const std::vector<std::string> lines = vpl_probe_lines(r);
  EXPECT_NE(lines[6].find("; LowPower нет (Query); "), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find("; intra refresh: Init MFX_ERR_INVALID_VIDEO_PARAM (-15); "),
            std::string::npos)
      << lines[6];
}

TEST(VplProbeNoSession, OtherVendorEndsWithTheUnavailableLine) {
  const std::vector<std::string> lines = vpl_probe_lines(vpl_probe_caps(probe_adapter(0x10de)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("vpl: адаптер ")) << lines[0];
  EXPECT_EQ(lines[1], "vpl: адаптер не Intel (vendor 0x10de)");
  EXPECT_EQ(lines[2], "vpl: рантайм Intel не открылся — бэкенд vpl на этой машине недоступен");
}

TEST(VplProbeNoSession, DebiansRuntimeOpensNoSessionHere) {
  const fs::path real = fs::path(platform::kSystemLibraryFolder) / codec_sys::kMediaSdkRuntimeFile;
  if (!fs::is_regular_file(real)) GTEST_SKIP() << real << " is not installed (libmfx1)";
  platform::GraphicsAdapter g;
  g.name = "Intel";
  g.vendor_id = 0x8086;
  g.device_id = 0x46a6;
  g.luid_low = 0x1000;
  g.driver_store.value = std::string(platform::kSystemLibraryFolder);
  platform::set_simulated_adapters(platform::AdapterTable{{g}});
  const VplProbeResult r = vpl_probe_caps(probe_adapter());
  platform::set_simulated_adapters(std::nullopt);
  if (r.opened) GTEST_SKIP() << "this machine has an Intel GPU";
  const std::vector<std::string> lines = vpl_probe_lines(r);
  EXPECT_EQ(lines.back(), "vpl: рантайм Intel не открылся — бэкенд vpl на этой машине недоступен");
}

TEST(VplProbeNoSession, PlatformNames) {
  EXPECT_EQ(vpl_platform_name(44), "Alder Lake P");
  EXPECT_EQ(vpl_platform_name(46), "DG2 (Arc)");
  EXPECT_EQ(vpl_platform_name(55), "Alder Lake N");
  for (std::uint32_t unknown : {0u, 12u, 31u, 41u, 47u, 60u}) {
    EXPECT_EQ(vpl_platform_name(unknown), "неизвестная платформа") << unknown;
  }
}

}  // namespace
}  // namespace zv::codec

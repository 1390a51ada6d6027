#include "zv/platform/graphics_adapters.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/sys_tree.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

TEST(AdapterTable, ParsesAdaptersAndTheFrameDevice) {
  auto t = parse_adapter_table(R"(
frame_device = 1
[[adapter]]
name = "NVIDIA GeForce RTX 4070"
vendor_id = 0x10de
device_id = 0x2786
[[adapter]]
name = "AMD Radeon RX 7600"
vendor_id = 0x1002
device_id = 0x7480
driver = "31.0.24033.1003"
luid_low = 0xabc
luid_high = 2
)");
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->adapters.size(), 2u);
  EXPECT_EQ(t->adapters[0].vendor_id, 0x10deu);
  EXPECT_EQ(t->adapters[0].luid_low, 0x1000u);  // from the index when not given
  EXPECT_FALSE(t->adapters[0].driver);
  EXPECT_EQ(t->adapters[1].name, "AMD Radeon RX 7600");
  EXPECT_EQ(t->adapters[1].device_id, 0x7480u);
  EXPECT_EQ(t->adapters[1].driver, "31.0.24033.1003");
  EXPECT_EQ(t->adapters[1].luid_low, 0xabcu);
  EXPECT_EQ(t->adapters[1].luid_high, 2);
  EXPECT_EQ(t->frame_device, 1u);
}

TEST(AdapterTable, KeyValuesDriverStoreAndDispatchEntries) {
  auto t = parse_adapter_table(R"(
[[adapter]]
name = "Intel Arc A770"
vendor_id = 0x8086
device_id = 0x56a0
vpl_key = "/opt/intel"
media_sdk_key_error = "отказ"
driver_store = "/opt/intel/store"
[[dispatch]]
vendor_id = 0x8086
device_id = 0x56a0
merit = 9
path = "/opt/intel/libmfx-gen.so.1.2"
[[dispatch]]
path = "/x"
)");
  ASSERT_TRUE(t) << t.error();
  const GraphicsAdapter& a = t->adapters.at(0);
  EXPECT_EQ(a.vpl_key, (AdapterValue{"/opt/intel", ""}));
  EXPECT_EQ(a.media_sdk_key, (AdapterValue{std::nullopt, "отказ"}));
  EXPECT_EQ(a.driver_store.value, "/opt/intel/store");
  ASSERT_EQ(t->dispatch.size(), 2u);
  EXPECT_EQ(t->dispatch[0], (DispatchRecord{0x8086, 0x56a0, 9, "/opt/intel/libmfx-gen.so.1.2"}));
  EXPECT_EQ(t->dispatch[1], (DispatchRecord{std::nullopt, std::nullopt, std::nullopt, "/x"}));
  EXPECT_FALSE(parse_adapter_table("[[dispatch]]\nmerit = -1"));
  EXPECT_FALSE(
      parse_adapter_table("[[adapter]]\nname = \"x\"\nvendor_id = 1\ndevice_id = 2\nvpl_key = 3"));
}

TEST(AdapterTable, MalformedFilesAreClearErrors) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"[[adapter]\nname=", "не TOML"},
      {"adapter = 3", "списком"},
      {"[[adapter]]\nvendor_id = 1\ndevice_id = 2", "name"},
      {"[[adapter]]\nname = \"x\"\nvendor_id = -1\ndevice_id = 2", "vendor_id"},
      {"[[adapter]]\nname = \"x\"\nvendor_id = 0x10000\ndevice_id = 2", "vendor_id"},
      {"[[adapter]]\nname = \"x\"\nvendor_id = 1", "device_id"},
      {"[[adapter]]\nname = \"x\"\nvendor_id = 1\ndevice_id = 2\ndriver = 3", "driver"},
      {"frame_device = 0", "frame_device"},
      {"frame_device = \"a\"\n[[adapter]]\nname = \"x\"\nvendor_id = 1\ndevice_id = 2",
       "frame_device"},
  };
  for (const Case& c : cases) {
    auto t = parse_adapter_table(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_NE(t.error().find(c.says), std::string::npos) << c.text << " → " << t.error();
  }
  auto empty = parse_adapter_table("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->adapters.empty());
  EXPECT_FALSE(empty->frame_device);
}

TEST(AdapterTable, RenderNodesOfASysfsFolderInNodeOrder) {
  testing::TempDir dir;
  const fs::path drm = dir.path() / "class" / "drm";
  auto node = [&](const char* name, const char* vendor, const char* device, const char* dev) {
    fs::create_directories(drm / name / "device");
    testing::write_file(drm / name / "device" / "vendor", vendor);
    testing::write_file(drm / name / "device" / "device", device);
    testing::write_file(drm / name / "dev", dev);
  };
  node("renderD129", "0x10de\n", "0x2786\n", "226:129\n");
  node("renderD128", "0x1002\n", "0x7480\n", "226:128\n");
  node("card0", "0x8086\n", "0x1234\n", "226:0\n");       // not a render node
  fs::create_directories(drm / "renderD130" / "device");  // no ids: skipped
  fs::create_directories(dir.path() / "realdrv" / "amdgpu");
  fs::create_directory_symlink(dir.path() / "realdrv" / "amdgpu",
                               drm / "renderD128" / "device" / "driver");
  AdapterTable t = read_drm_adapters(dir.path(), std::unexpected("нет DRI3"));
  ASSERT_EQ(t.adapters.size(), 2u);
  EXPECT_EQ(t.adapters[0].vendor_id, 0x1002u);
  EXPECT_EQ(t.adapters[0].device_id, 0x7480u);
  EXPECT_EQ(t.adapters[0].render_node, "/dev/dri/renderD128");
  EXPECT_EQ(t.adapters[0].name, "renderD128 (amdgpu)");
  EXPECT_EQ(t.adapters[0].luid_low, (226u << 20) | 128u);
  EXPECT_EQ(t.adapters[1].vendor_id, 0x10deu);
  EXPECT_FALSE(t.frame_device);
  EXPECT_EQ(t.frame_device_error, "нет DRI3");
  // Real adapters: no key values, the system library folder as driver store.
  EXPECT_FALSE(t.adapters[0].vpl_key.value);
  EXPECT_EQ(t.adapters[0].driver_store.value, std::string(kSystemLibraryFolder));
  EXPECT_TRUE(t.dispatch.empty());
  EXPECT_TRUE(read_drm_adapters(dir.path() / "missing", std::unexpected("x")).adapters.empty());
}

TEST(AdapterTable, TheFrameDeviceIsOnTheRenderNodeOfTheDri3DevicesFunction) {
  testing::SysTree tree;
  tree.adapter("0000:00:02.0", "0x8086\n", "0x46a6\n", 0);
  tree.adapter("0000:03:00.0", "0x1002\n", "0x7480\n", 1);
  // A function with a card and no render node, and one with two render nodes.
  tree.function("0000:04:00.0", "0x1af4\n", "0x1050\n");
  tree.node("0000:04:00.0", "card2", "226:2");
  tree.function("0000:05:00.0", "0x10de\n", "0x2786\n");
  tree.node("0000:05:00.0", "card3", "226:3");
  tree.node("0000:05:00.0", "renderD130", "226:130");
  tree.node("0000:05:00.0", "renderD131", "226:131");
  // A device entry whose link leads nowhere.
  fs::create_directory_symlink("../../devices/pci0000:00/gone",
                               tree.root() / "dev" / "char" / "226:9");
  struct Case {
    const char* what;
    std::expected<std::string, std::string> x_device;
    std::optional<std::size_t> placed;
    std::string error;
  } cases[] = {
      {"the Intel card", "226:0", 0, ""},
      {"the Intel render node itself", "226:128", 0, ""},
      {"the AMD card of two adapters", "226:1", 1, ""},
      {"a function without a render node", "226:2", std::nullopt,
       "у устройства DRI3 226:2 (" + (tree.functions() / "0000:04:00.0").string() +
           ") нет render-узла"},
      {"a function with two", "226:3", std::nullopt,
       "у устройства DRI3 226:3 (" + (tree.functions() / "0000:05:00.0").string() +
           ") несколько render-узлов: /dev/dri/renderD130, /dev/dri/renderD131"},
      {"a dangling device link", "226:9", std::nullopt,
       "устройства DRI3 226:9 нет в " + (tree.root() / "dev/char/226:9/device").string()},
      {"a device the tree does not know", "226:77", std::nullopt,
       "устройства DRI3 226:77 нет в " + (tree.root() / "dev/char/226:77/device").string()},
      {"not major:minor", "226", std::nullopt, "устройство DRI3 «226» не вида major:minor"},
      {"signs and blanks", "-1:0", std::nullopt, "устройство DRI3 «-1:0» не вида major:minor"},
      {"no DRI3 device", std::unexpected("у X-сервера :9 нет устройства DRI3"), std::nullopt,
       "у X-сервера :9 нет устройства DRI3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AdapterTable t = read_drm_adapters(tree.root(), c.x_device);
    ASSERT_EQ(t.adapters.size(), 4u);
    EXPECT_EQ(t.frame_device, c.placed);
    EXPECT_EQ(t.frame_device_error, c.error);
  }
  EXPECT_EQ(read_drm_adapters(tree.root(), "226:0").adapters[0].vendor_id, 0x8086u);
  // A tree that is not there: no adapters and no placement, with the reason.
  const AdapterTable missing = read_drm_adapters(tree.root() / "missing", "226:0");
  EXPECT_TRUE(missing.adapters.empty());
  EXPECT_FALSE(missing.frame_device);
  EXPECT_NE(missing.frame_device_error.find("устройства DRI3 226:0 нет в"), std::string::npos)
      << missing.frame_device_error;
}

TEST(AdapterTable, AFileAsksForTheRealRuleOverItsTree) {
  auto t = parse_adapter_table(
      "drm_root = \"/tmp/sys\"\nx_device = \"226:0\"\n"
      "[[dispatch]]\npath = \"/x\"\n");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->drm_rule, (DrmRule{"/tmp/sys", "226:0"}));
  EXPECT_EQ(t->dispatch.size(), 1u);
  auto asks = parse_adapter_table("drm_root = \"/tmp/sys\"\n");
  ASSERT_TRUE(asks);
  EXPECT_EQ(asks->drm_rule, (DrmRule{"/tmp/sys", std::nullopt}));
  for (const char* bad : {"x_device = \"226:0\"", "drm_root = 3", "drm_root = \"\"",
                          "drm_root = \"/s\"\nx_device = 1",
                          "drm_root = \"/s\"\n[[adapter]]\nname = \"x\"\nvendor_id = 1\n"
                          "device_id = 2"}) {
    EXPECT_FALSE(parse_adapter_table(bad)) << bad;
  }
}

TEST(AdapterTable, XvfbHasNoDri3Device) {
  auto x = testing::Xvfb::start({.width = 64, .height = 64});
  if (!x) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  const auto dev = x_dri3_device(x->display());
  ASSERT_FALSE(dev) << *dev;
  EXPECT_EQ(dev.error(), "у X-сервера " + x->display() + " нет устройства DRI3 (расширения нет)");
  EXPECT_FALSE(x_dri3_device(":9999"));
}

TEST(AdapterTable, SimulatedTableReplacesTheProcesssOne) {
  AdapterTable sim;
  sim.adapters.push_back({.name = "AMD", .vendor_id = 0x1002, .device_id = 1});
  sim.frame_device = 0;
  set_simulated_adapters(sim);
  EXPECT_EQ(graphics_adapters(), sim);
  set_simulated_adapters(std::nullopt);
  EXPECT_NE(graphics_adapters(), sim);
}

}  // namespace
}  // namespace zv::platform

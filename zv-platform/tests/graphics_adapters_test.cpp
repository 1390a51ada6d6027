#include "zv/platform/graphics_adapters.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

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
  auto node = [&](const char* name, const char* vendor, const char* device, const char* dev) {
    fs::create_directories(dir.path() / name / "device");
    testing::write_file(dir.path() / name / "device" / "vendor", vendor);
    testing::write_file(dir.path() / name / "device" / "device", device);
    testing::write_file(dir.path() / name / "dev", dev);
  };
  node("renderD129", "0x10de\n", "0x2786\n", "226:129\n");
  node("renderD128", "0x1002\n", "0x7480\n", "226:128\n");
  node("card0", "0x8086\n", "0x1234\n", "226:0\n");              // not a render node
  fs::create_directories(dir.path() / "renderD130" / "device");  // no ids: skipped
  fs::create_directories(dir.path() / "realdrv" / "amdgpu");
  fs::create_directory_symlink(dir.path() / "realdrv" / "amdgpu",
                               dir.path() / "renderD128" / "device" / "driver");
  AdapterTable t = read_drm_adapters(dir.path());
  ASSERT_EQ(t.adapters.size(), 2u);
  EXPECT_EQ(t.adapters[0].vendor_id, 0x1002u);
  EXPECT_EQ(t.adapters[0].device_id, 0x7480u);
  EXPECT_EQ(t.adapters[0].render_node, "/dev/dri/renderD128");
  EXPECT_EQ(t.adapters[0].name, "renderD128 (amdgpu)");
  EXPECT_EQ(t.adapters[0].luid_low, (226u << 20) | 128u);
  EXPECT_EQ(t.adapters[1].vendor_id, 0x10deu);
  EXPECT_FALSE(t.frame_device);  // the frame device is memory
  // Real adapters: no key values, the system library folder as driver store.
  EXPECT_FALSE(t.adapters[0].vpl_key.value);
  EXPECT_EQ(t.adapters[0].driver_store.value, std::string(kSystemLibraryFolder));
  EXPECT_TRUE(t.dispatch.empty());
  EXPECT_TRUE(read_drm_adapters(dir.path() / "missing").adapters.empty());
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

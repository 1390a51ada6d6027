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

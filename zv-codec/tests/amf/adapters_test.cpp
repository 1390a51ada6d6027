// The adapter operations over the platform's adapter table.
#include "zv/codec/adapters.hpp"

#include <gtest/gtest.h>

#include "amf_rig.hpp"

namespace zv::codec {
namespace {

using amfemu::adapter;
using amfemu::Adapters;

// Seventy adapters against a limit of 64, so list[63] is the last one kept. Each device id equals
// its position, which shows the order is preserved as well as the count.
TEST(Adapters, EnumerationIndexesAtMost64) {
  std::vector<platform::GraphicsAdapter> many;
  for (std::uint32_t i = 0; i < 70; ++i) many.push_back(adapter("a", 0x1002, i, 100 + i));
  // Position 65 lies past the limit. That adapter has device id 65 (0x41) and LUID 100 + 65 = 165
  // (0xa5), the values in the description below.
  Adapters table(many, 65);
  const auto list = enumerate_adapters();
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list[63].dxgi_index, 63u);
  EXPECT_EQ(list[63].device_id, 63u);
  // The frame device's adapter lies beyond the enumeration: its index stays unknown.
  auto a = adapter_of_device(*capture::FrameDevice::create());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->device_id, 65u);
  EXPECT_FALSE(a->dxgi_index);
  EXPECT_EQ(fmt_adapter_desc(*a),
            "«a» 1002:0041, драйвер ?, номер узла рендера 0x0:0x000000a5, #? в таблице адаптеров");
}

TEST(Adapters, TheFrameDevicesAdapterByItsLuid) {
  Adapters table({adapter("NVIDIA GeForce RTX 4070", 0x10de, 0x2786, 0x10),
                  adapter("AMD Radeon RX 7600", 0x1002, 0x7480, 0x11)},
                 1);
  // The frame device's LUID 0x11 matches the second adapter, hence index 1.
  auto a = adapter_of_device(*capture::FrameDevice::create());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "AMD Radeon RX 7600");
  EXPECT_EQ(a->dxgi_index, 1u);
  {
    Adapters none({adapter("AMD Radeon RX 7600", 0x1002, 0x7480, 0x11)}, std::nullopt);
    auto n = adapter_of_device(*capture::FrameDevice::create());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "устройство кадров без адаптера");
  }
  // Adapters has no way to carry an error, so this table is installed by hand.
  platform::AdapterTable broken;
  broken.error = "ZV_TEST_ADAPTERS: /x: не TOML";
  platform::set_simulated_adapters(broken);
  auto b = adapter_of_device(*capture::FrameDevice::create());
  // Cleared ahead of ASSERT_FALSE, which leaves the test when it fails; b already holds its
  // result.
  platform::set_simulated_adapters(std::nullopt);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "ZV_TEST_ADAPTERS: /x: не TOML");
}

}  // namespace
}  // namespace zv::codec

#pragma once
// The graphics adapters as the back ends and start-up see them, over the platform's adapter
// table (zv/platform/graphics_adapters.hpp): the adapter a frame device is on, the description
// of one adapter and the enumeration in table order (the DXGI index of each).
#include <expected>
#include <string>
#include <vector>

#include "zv/capture/frame.hpp"
#include "zv/codec/types.hpp"
#include "zv/platform/graphics_adapters.hpp"

namespace zv::codec {

// Without an index.
AdapterDesc describe_adapter(const platform::GraphicsAdapter& adapter);
// At most 64 adapters, `dxgi_index` = their place in the table.
std::vector<AdapterDesc> enumerate_adapters();
// The adapter the table puts the frame devices on, with its index; "устройство кадров без
// адаптера" when it puts them on none (the real machine: the frame device is memory).
std::expected<AdapterDesc, std::string> adapter_of_device(const capture::FrameDevice& device);

}  // namespace zv::codec

/*
 * Turns the platform's table of graphics adapters into the codec layer's adapter records. The
 * position in the table becomes the DXGI index, and the LUID pair ties a device's adapter back to
 * its entry in the enumeration.
 */
#include "zv/codec/adapters.hpp"

#include <algorithm>

namespace zv::codec {

namespace {
constexpr std::size_t kMaxAdapters = 64;
}

// Leaves `dxgi_index` alone, because a single adapter record does not know its position in the
// table; the callers fill it in.
AdapterDesc describe_adapter(const platform::GraphicsAdapter& a) {
  AdapterDesc d;
  d.name = a.name;
  d.driver = a.driver;
  d.vendor_id = a.vendor_id;
  d.device_id = a.device_id;
  d.luid_low = a.luid_low;
  d.luid_high = a.luid_high;
  return d;
}

std::vector<AdapterDesc> enumerate_adapters() {
  const platform::AdapterTable table = platform::graphics_adapters();
  std::vector<AdapterDesc> out;
  const std::size_t n = std::min(table.adapters.size(), kMaxAdapters);
  for (std::size_t i = 0; i < n; ++i) {
    AdapterDesc d = describe_adapter(table.adapters[i]);
    d.dxgi_index = static_cast<std::uint32_t>(i);
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<AdapterDesc, std::string> adapter_of_device(const capture::FrameDevice&) {
  const platform::AdapterTable table = platform::graphics_adapters();
  if (!table.error.empty()) return std::unexpected(table.error);
  if (!table.frame_device || *table.frame_device >= table.adapters.size()) {
    if (!table.frame_device_error.empty())
      return std::unexpected("устройство кадров без адаптера: " + table.frame_device_error);
    return std::unexpected(std::string("устройство кадров без адаптера"));
  }
  AdapterDesc d = describe_adapter(table.adapters[*table.frame_device]);
  // The index is found again by LUID, as the enumeration reports it.
  for (const AdapterDesc& e : enumerate_adapters()) {
    // Both halves of the LUID have to match. Without a match the record is still returned, with
    // the index as describe_adapter left it.
    if (e.luid_low == d.luid_low && e.luid_high == d.luid_high) {
      d.dxgi_index = e.dxgi_index;
      break;
    }
  }
  return d;
}

}  // namespace zv::codec

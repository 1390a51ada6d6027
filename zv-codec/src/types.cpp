/*
 * Turns codec enums, PCI vendor ids and adapter descriptions into text for logs and messages.
 */
#include "zv/codec/types.hpp"

#include <fmt/format.h>

#include <array>

namespace zv::codec {

std::string_view codec_name(VideoCodec c) noexcept {
  return proto::name_of(c);
}

std::string_view name_of(EncoderPreset p) noexcept {
  // Names are matched by position, so their order must follow the enumerators.
  static constexpr std::array<std::string_view, 3> kNames{"P4", "P5", "P6"};
  return proto::enum_name(p, kNames);
}

std::string_view name_of(SliceOutput s) noexcept {
  static constexpr std::array<std::string_view, 2> kNames{"Frame", "Slice"};
  return proto::enum_name(s, kNames);
}

std::string_view vendor_name(std::uint32_t vendor_id) noexcept {
  switch (vendor_id) {
    case 0x1002:
      return "AMD";
    case 0x10DE:
      return "NVIDIA";
    case 0x8086:
      return "Intel";
    default:
      return "неизвестный вендор";
  }
}

std::string fmt_adapter_desc(const AdapterDesc& a) {
  // The cast shows luid_high as 32 unsigned bits, so -1 would print as 0xffffffff. luid_low is
  // padded to eight digits: 0x1a prints as 0x0000001a. Absent optional values print as "?".
  return fmt::format(
      "«{}» {:04x}:{:04x}, драйвер {}, номер узла рендера {:#x}:{:#010x}, #{} в таблице "
      "адаптеров",
      a.name, a.vendor_id, a.device_id, a.driver.value_or("?"),
      static_cast<std::uint32_t>(a.luid_high), a.luid_low,
      a.dxgi_index ? fmt::format("{}", *a.dxgi_index) : std::string("?"));
}

}  // namespace zv::codec

#include "zv/platform/input_record.hpp"

#include <cstring>

namespace zv::platform {

InputRecord InputRecord::mouse(std::int32_t dx, std::int32_t dy, std::uint32_t mouse_data,
                               std::uint32_t flags) noexcept {
  InputRecord r;
  std::memset(&r, 0, sizeof r);
  r.type = INPUT_MOUSE;
  r.mi.dx = dx;
  r.mi.dy = dy;
  r.mi.mouse_data = mouse_data;
  r.mi.flags = flags;
  return r;
}

InputRecord InputRecord::keyboard(std::uint16_t vk, std::uint16_t scan,
                                  std::uint32_t flags) noexcept {
  InputRecord r;
  std::memset(&r, 0, sizeof r);
  r.type = INPUT_KEYBOARD;
  r.ki.vk = vk;
  r.ki.scan = scan;
  r.ki.flags = flags;
  return r;
}

bool operator==(const InputRecord& a, const InputRecord& b) noexcept {
  if (a.type != b.type) return false;
  if (a.type == INPUT_MOUSE) {
    return a.mi.dx == b.mi.dx && a.mi.dy == b.mi.dy && a.mi.mouse_data == b.mi.mouse_data &&
           a.mi.flags == b.mi.flags && a.mi.time == b.mi.time && a.mi.extra_info == b.mi.extra_info;
  }
  return a.ki.vk == b.ki.vk && a.ki.scan == b.ki.scan && a.ki.flags == b.ki.flags &&
         a.ki.time == b.ki.time && a.ki.extra_info == b.ki.extra_info;
}

}  // namespace zv::platform

/*
 * Captures the batches of input records that a sender is given, so that tests can compare them
 * with expected ones. The test and the sender share one object through a shared_ptr: the test sets
 * the limit and error code there before sending and reads the batches afterwards. Nothing locks
 * it, so sending and reading must not overlap.
 */
#pragma once
// A sender that keeps every batch it is handed and accepts as many records as told.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "zv/input/injector.hpp"

namespace zv::platform {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// InputRecord; it makes failed comparisons readable.
inline void PrintTo(const InputRecord& r, std::ostream* os) {
  if (r.type == INPUT_MOUSE) {
    *os << "mouse{dx=" << r.mi.dx << " dy=" << r.mi.dy << " data=" << r.mi.mouse_data << " flags=0x"
        << std::hex << r.mi.flags << std::dec << "}";
  } else {
    *os << "key{vk=0x" << std::hex << r.ki.vk << " scan=0x" << r.ki.scan << " flags=0x"
        << r.ki.flags << std::dec << "}";
  }
}
}  // namespace zv::platform

namespace zv::input::testing {

struct Recorded {
  std::vector<std::vector<platform::InputRecord>> batches;
  std::uint32_t accept_at_most = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t error = 0;

  std::vector<platform::InputRecord> all() const {
    std::vector<platform::InputRecord> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

inline InputSender recording_sender(std::shared_ptr<Recorded> rec) {
  return [rec](std::span<const platform::InputRecord> records) {
    rec->batches.emplace_back(records.begin(), records.end());
    const auto n = static_cast<std::uint32_t>(records.size());
    // The batch above is stored whole even when only part is accepted. With three records and a
    // limit of 2, the result is 2 accepted plus the set error; a full accept reports error 0.
    const std::uint32_t accepted = std::min(n, rec->accept_at_most);
    return platform::SendInputResult{accepted, accepted < n ? rec->error : 0u};
  };
}

// Records of keys by scan code, for short expectations.
inline platform::InputRecord scan_down(std::uint16_t s, bool extended = false) {
  return platform::InputRecord::keyboard(
      0, s, platform::KEYEVENTF_SCANCODE | (extended ? platform::KEYEVENTF_EXTENDEDKEY : 0));
}
inline platform::InputRecord scan_up(std::uint16_t s, bool extended = false) {
  return platform::InputRecord::keyboard(0, s,
                                         platform::KEYEVENTF_SCANCODE | platform::KEYEVENTF_KEYUP |
                                             (extended ? platform::KEYEVENTF_EXTENDEDKEY : 0));
}

}  // namespace zv::input::testing

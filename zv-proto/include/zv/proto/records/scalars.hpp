#pragma once
// Small value types shared by agent commands, service records and logs: frame numbers,
// long-term-reference slots and points on the host's monotonic clock, each a distinct
// type so they cannot be mixed up.

#include <fmt/format.h>

#include <compare>
#include <cstdint>

namespace zv::proto {

struct FrameId {
  std::uint32_t value = 0;
  auto operator<=>(const FrameId&) const = default;
};

struct LtrSlot {
  std::uint8_t value = 0;
  auto operator<=>(const LtrSlot&) const = default;
};

// Nanoseconds of the monotonic clock since the process-wide anchor.
struct MonoNs {
  std::uint64_t value = 0;
  auto operator<=>(const MonoNs&) const = default;
};

// The current process clock reading (zv::mono_now_ns): one origin, fixed by the first call
// in the whole process and shared by every library.
MonoNs mono_now() noexcept;

}  // namespace zv::proto

template <>
struct fmt::formatter<zv::proto::FrameId> : fmt::formatter<std::uint32_t> {
  auto format(zv::proto::FrameId v, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "FrameId({})", v.value);
  }
};
template <>
struct fmt::formatter<zv::proto::LtrSlot> : fmt::formatter<unsigned> {
  auto format(zv::proto::LtrSlot v, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "LtrSlot({})", unsigned{v.value});
  }
};
template <>
struct fmt::formatter<zv::proto::MonoNs> : fmt::formatter<std::uint64_t> {
  auto format(zv::proto::MonoNs v, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "MonoNs({})", v.value);
  }
};

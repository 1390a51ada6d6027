#pragma once
// The frame numbers, long-term-reference slots and monotonic clock points of agent commands,
// service records and logs (the scalar types of scalars.hpp), their text form in log lines, and
// the process clock reading.

#include <fmt/format.h>

#include <compare>
#include <cstdint>

#include "zv/proto/scalars.hpp"

namespace zv::proto {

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

#pragma once
// What capture hands to the encode loop: one `CaptureEvent` per item, moved by value.
//
//   Frame           a captured desktop image (its pixels stay in the texture pool; the
//                   backing carries the pool token) with the rectangles that changed
//   PointerPosition where the pointer's hot spot is, in the output's pixels
//   PointerShape    a new pointer image
//   Idle            nothing new arrived before the deadline
//   OutputChanged   the captured output now has this geometry
//   Lost            capture was lost; the text carries the loss id (see capture_loss.hpp)
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zv/capture/capture_error.hpp"
#include "zv/capture/clock.hpp"
#include "zv/capture/frame.hpp"
#include "zv/cursor/pointer_shape.hpp"

namespace zv::capture {

enum class Rotation : std::uint8_t { None, Cw90, Cw180, Cw270 };
std::string_view name_of(Rotation r) noexcept;

// The captured output's size, refresh rate, rotation and pixel format.
struct CaptureGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  Rotation rotation = Rotation::None;
  PixelFormat format = PixelFormat::Bgra8;
  bool operator==(const CaptureGeometry&) const = default;
};

struct DirtyRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const DirtyRect&) const = default;
};

// The smallest rectangle that holds all of `rects` (none: an empty one at the origin).
inline DirtyRect bounding_box(std::span<const DirtyRect> rects) {
  if (rects.empty()) return {};
  std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = 0, y1 = 0;
  for (const DirtyRect& r : rects) {
    x0 = std::min<std::int64_t>(x0, r.x);
    y0 = std::min<std::int64_t>(y0, r.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{r.x} + r.width);
    y1 = std::max<std::int64_t>(y1, std::int64_t{r.y} + r.height);
  }
  return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
          static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

// A destination rectangle and the top-left corner it was copied from.
struct MoveRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t src_x = 0, src_y = 0;
  bool operator==(const MoveRect&) const = default;
};

struct FrameEvent {
  std::vector<DirtyRect> dirty;
  std::vector<MoveRect> moves;
  TextureBacking backing;  // Opaque with the pool token for captured frames
  std::uint32_t width = 0, height = 0;
  PixelFormat format = PixelFormat::Bgra8;
  MonoNs present_ns = 0;
  MonoNs capture_ns = 0;
  std::uint32_t sequence = 0;  // from 1 after each open
  bool full_damage = false;    // then `dirty` is the whole frame and `moves` is empty
};
struct PointerPositionEvent {
  std::int32_t x = 0, y = 0;
  MonoNs timestamp_ns = 0;
  bool visible = false;
};
struct IdleEvent {};
struct OutputChangedEvent {
  CaptureGeometry geometry;
};
struct LostEvent {
  LossKind kind = LossKind::Unavailable;
  std::string text;
};

struct CaptureEvent {
  using Frame = FrameEvent;
  using PointerPosition = PointerPositionEvent;
  using PointerShape = cursor::PointerShape;
  using Idle = IdleEvent;
  using OutputChanged = OutputChangedEvent;
  using Lost = LostEvent;

  std::variant<Frame, PointerPosition, PointerShape, Idle, OutputChanged, Lost> v;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  T& as() {
    return std::get<T>(v);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(v);
  }
  // The variant's name ("Frame", "PointerPosition", ...).
  std::string_view name() const noexcept;
};

}  // namespace zv::capture

#pragma once
// Duplication of one output of the desktop: the capture object that the capture thread owns
// and drives, and the options the media pipeline fills for it.
//
//   auto dup = open_duplication(opts);           // the output `opts.display` of the X display
//   for (;;) {
//     auto ev = (*dup)->next(8ms);               // a change, or Idle at the deadline
//     if (!ev) { (*dup)->recover(); continue; }  // capture lost (see recover for when to retry)
//   }
//
// On this platform the desktop is the session's X display. `next` hands out, one per call,
// the events a change produced, always in the order PointerShape, PointerPosition,
// OutputChanged, Frame; it returns a Frame only when the screen changed and a pointer event
// only when the pointer did, and Idle when nothing changed before the deadline. The image of a
// frame is read from the X server into a texture of the pool: only the damaged rectangles
// (the rest is carried forward from the previous frame) unless the damage is full or the
// texture is new. A lost X connection or a changed screen size loses the capture until
// `recover` succeeds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "zv/capture/capture_error.hpp"
#include "zv/capture/events.hpp"
#include "zv/capture/frame.hpp"
#include "zv/capture/texture_pool.hpp"

namespace zv::capture {

class SwitchRequestSlot;

// Where the capture thread hands pointer positions instead of queueing them.
class PointerSink {
 public:
  virtual ~PointerSink() = default;
  virtual void note_pointer_position(std::int32_t x, std::int32_t y, bool visible,
                                     MonoNs timestamp_ns) = 0;
};

struct CaptureOpts {
  // The X display of the session ("" = $DISPLAY).
  std::string x_display;
  std::uint8_t display = 0;     // output ordinal
  bool include_cursor = false;  // has no effect: the pointer always comes as its own events
  bool prefer_10bit = false;    // has no effect: X screens here are 8 bits per colour
  std::uint64_t max_damage_rects = 256;

  // The capture thread's own settings.
  std::chrono::nanoseconds acquire_timeout = std::chrono::nanoseconds(8'333'333);
  std::chrono::nanoseconds backoff_base = std::chrono::milliseconds(10);
  std::chrono::nanoseconds backoff_cap = std::chrono::milliseconds(200);
  std::chrono::nanoseconds secure_desktop_backoff_cap = std::chrono::milliseconds(250);
  std::chrono::nanoseconds display_wait_budget = std::chrono::seconds(10);
  std::uint32_t max_recover_failures = 5;
  std::uint64_t backlog_bound = 2;
  std::shared_ptr<PointerSink> pointer_sink;
  std::shared_ptr<SwitchRequestSlot> switch_slot;
  bool raise_priority = false;
  bool fine_timer = false;
};

// The acquire deadline the media pipeline uses: ZV_ACQUIRE_TIMEOUT_MS when it holds a number
// (at least 1 ms), else half the frame interval at `fps`, at least 4 ms.
std::chrono::nanoseconds acquire_timeout_for(std::uint32_t fps, const char* env_value);

class DesktopDuplication {
 public:
  virtual ~DesktopDuplication() = default;

  // The next capture event, Idle when nothing changed before the deadline, or the error that
  // lost the capture. After a loss (AccessLost, SecureDesktop, DeviceLost, Os, StreamStopped,
  // DisplayGone) the duplication is closed and answers AccessLost with op "next" until
  // `recover` succeeds; events produced before a failure are still handed out first.
  virtual std::expected<CaptureEvent, CaptureError> next(std::chrono::nanoseconds timeout) = 0;
  // Re-creates the duplication of the same output; the pool is emptied and the next frame is
  // fully damaged.
  virtual std::expected<void, CaptureError> recover() = 0;
  // Moves the duplication to another output; on failure nothing changes.
  virtual std::expected<void, CaptureError> switch_display(std::uint8_t display) = 0;
  // While held, no new frame is taken (the pool's slots stay with the frames already handed
  // on): what changes meanwhile goes into the first frame after the hold. Pointer events, a
  // new output size and a first frame go on.
  virtual void hold_frames(bool hold) { (void)hold; }

  virtual CaptureGeometry geometry() const = 0;
  virtual std::uint8_t display() const = 0;
  virtual const std::string& output_name() const = 0;
  // The device and pool shared with the encoders.
  virtual std::shared_ptr<FrameDevice> device() const = 0;
  virtual std::shared_ptr<TexturePool> pool() const = 0;
};

std::expected<std::unique_ptr<DesktopDuplication>, CaptureError> open_duplication(
    const CaptureOpts& opts);

}  // namespace zv::capture

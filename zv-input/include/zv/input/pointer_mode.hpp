#pragma once
// How the host's pointer is being used, for the viewer to choose between a local cursor with
// absolute input and a captured mouse with relative input (programs that clip the pointer or
// keep warping it back to one point).
//
// PointerModeState is shared by the encode loop (every pointer position capture reports goes
// through pointer_update), the pointer-mode thread "zv-pointer-mode" (PointerModePoller: it
// probes the desktop every 100 ms and polls the pointer itself every 10 ms while capture
// shows none) and the forwarder that sends the newest PointerState (woken on every
// publication). A change of the relative mode takes effect only after it has been wanted for
// at least 100 ms.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace zv::input {

inline constexpr const char* kPointerModeLog = "zv_host::agent::pointer_mode";

// The 16-byte pointer state sent to the service.
struct PointerState {
  std::uint64_t stamp = 0;  // process clock, ns
  std::int16_t x = 0;       // relative to the captured output; outside 16 bits: 32767
  std::int16_t y = 0;
  std::uint8_t visible = 0;
  std::uint8_t clipped = 0;
  std::uint8_t relative = 2;  // 2 until the first publication
  std::uint8_t reserved = 0;
  bool operator==(const PointerState&) const = default;
};
static_assert(sizeof(PointerState) == 16);

// A desktop rectangle; right and bottom are one past the last pixel.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool empty() const noexcept { return right <= left || bottom <= top; }
  bool covers(const Rect& o) const noexcept {
    return left <= o.left && top <= o.top && right >= o.right && bottom >= o.bottom;
  }
  bool operator==(const Rect&) const = default;
};

// "left,top-right,bottom", or "-" when absent.
std::string rect_text(const std::optional<Rect>& r);

// The window that has the input focus.
struct ForegroundWindow {
  std::uint64_t handle = 0;
  std::optional<Rect> rect;
  bool zoomed = false;     // maximised
  bool move_size = false;  // being moved or resized by its user
  std::optional<Rect> monitor;
  std::optional<Rect> work;  // the monitor's work area
  std::string process;       // "-" when unknown
};

// One probe of the desktop; anything the system did not answer is absent.
struct PointerProbe {
  bool no_mouse = false;  // the system knows no mouse device
  Rect virtual_screen;
  std::optional<Rect> clip;  // where the pointer is confined
  std::optional<ForegroundWindow> foreground;
};

struct PointerProbes {
  std::function<PointerProbe()> probe;
  std::function<std::optional<std::pair<std::int32_t, std::int32_t>>()> cursor_position;
};

// What the encode loop reads of pointer_update.
struct PointerUpdateFigures {
  std::uint64_t updates = 0;
  std::uint64_t changes = 0;        // of (x, y, visible)
  std::uint64_t first_change = 0;   // ns, 0: none since the last take
  std::uint64_t latest_change = 0;  // ns
};

class PointerModeState {
 public:
  static constexpr std::uint64_t kHysteresisMs = 100;

  // `wake` is called after every publication, with no lock held.
  explicit PointerModeState(std::function<void()> wake = {});

  // One position reported by capture (`shown`: the pointer is drawn) or polled by the thread.
  void pointer_update(std::int32_t x, std::int32_t y, bool shown, std::uint64_t stamp_ns);

  PointerState published() const;
  // Whether the last position from capture said the pointer was not drawn.
  bool capture_hidden() const;

  PointerUpdateFigures figures() const;
  // The figures, clearing the first-change time, which then records the first change after
  // this look.
  PointerUpdateFigures take_figures();

 private:
  friend class PointerModePoller;

  struct HistoryEntry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint64_t ms = 0;
  };
  struct Triple {
    std::uint8_t visible = 2, clipped = 2, relative = 2;
    bool operator==(const Triple&) const = default;
  };

  void reset_history_locked();
  // The mode rules, shared by both producers; `forced` is the forced-visible condition.
  void evaluate_locked(bool forced, std::uint64_t now_ms);
  void hysteresis_locked(bool desired, std::uint64_t now_ms);
  // Publishes when the triple changed, or always when `always`; else a republication when due.
  bool publish_locked(std::uint64_t now_ms, std::uint64_t stamp_ns, std::int32_t x, std::int32_t y,
                      bool always);
  bool has_published_locked() const { return published_.relative != 2; }

  mutable std::mutex mu_;
  bool capture_hidden_ = false;
  std::optional<std::uint64_t> visible_since_ms_;
  std::array<HistoryEntry, 16> history_{};
  std::uint32_t history_count_ = 0;
  std::uint32_t history_head_ = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> last_pos_;
  bool warp_ = false;
  bool moved_ = false;
  std::uint8_t candidate_ = 2;
  std::uint64_t candidate_since_ms_ = 0;
  bool relative_ = false;
  bool visible_ = false;
  Triple last_published_;
  std::uint8_t republish_left_ = 0;
  std::uint64_t next_republish_ms_ = 0;
  PointerState published_;
  std::uint64_t foreground_ = 0;
  bool clipped_ = false;
  bool fullscreen_ = false;
  bool no_mouse_ = false;

  // Figures of pointer_update, outside the main lock.
  std::atomic<std::uint64_t> updates_{0};
  mutable std::mutex figures_mu_;
  std::optional<std::tuple<std::int32_t, std::int32_t, bool>> last_seen_;
  PointerUpdateFigures figures_;

  std::function<void()> wake_;
};

// The observed mode as the mode-change record describes it.
struct PointerModeTuple {
  bool visible = false, clipped = false, fullscreen = false, warp = false, moved = false,
       relative = false, no_mouse = false;
  std::uint64_t foreground = 0;
  bool operator==(const PointerModeTuple&) const = default;
};

// "visible", "clip", "warp", "fullscreen" (with moved) or "none", in that precedence.
const char* pointer_mode_reason(const PointerModeTuple& t) noexcept;

// Which mode changes get a record: one per reason and second unless the relative mode
// differs from the last record; held-back changes are counted and the last one written once
// its reason's second has passed, if it still holds.
class PointerModeLogLimiter {
 public:
  struct Record {
    PointerModeTuple tuple;
    const char* reason;
    std::uint64_t suppressed;
  };
  std::optional<Record> consider(const PointerModeTuple& observed, std::uint64_t now_ms);

 private:
  std::optional<PointerModeTuple> last_observed_;
  std::optional<PointerModeTuple> last_logged_;
  std::optional<PointerModeTuple> held_;
  std::array<std::optional<std::uint64_t>, 5> reason_ms_{};
  std::optional<bool> last_relative_;
  std::uint64_t suppressed_ = 0;
};

// Writes the mode-change record.
void log_pointer_mode_change(const PointerModeLogLimiter::Record& record,
                             const PointerProbe& probe);

// One pass of the pointer-mode thread after another: probes, polls, evaluates, republishes
// and logs; returns how long to sleep before the next pass.
class PointerModePoller {
 public:
  static constexpr std::uint64_t kProbeIntervalMs = 100;
  static constexpr std::uint64_t kPollSleepMs = 10;
  static constexpr std::uint64_t kIdleSleepMs = 100;

  PointerModePoller(std::shared_ptr<PointerModeState> state,
                    std::shared_ptr<std::atomic<std::uint64_t>> origin_cell, PointerProbes probes);

  std::uint64_t pass(std::uint64_t now_ns);

  const PointerProbe& last_probe() const noexcept { return probe_; }

 private:
  std::shared_ptr<PointerModeState> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> origin_cell_;
  PointerProbes probes_;
  PointerProbe probe_;
  std::optional<std::uint64_t> last_probe_ms_;
  PointerModeLogLimiter log_;
};

}  // namespace zv::input

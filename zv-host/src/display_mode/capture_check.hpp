#pragma once
// The check after a display-mode change: unless capture shows progress within 10 s, the
// original modes are put back. Progress is 8 capture events and 2 s after a baseline taken
// once counting restarted (a changed output or a loss restarts it). While the secure desktop
// is shown or the session is locked the wait is extended as long as that lasts; while the
// desktop's state cannot be read, for at most 60 s.
//
// The capture progress word is kept by the encode loop: its low 32 bits count the capture
// events taken since counting last restarted (saturating), its high 32 bits count the
// restarts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "display_mode/display_events.hpp"
#include "zv/capture/events.hpp"

namespace zv::host::display {

using CaptureProgress = std::atomic<std::uint64_t>;

// The encode loop's count of one capture event.
void count_capture_event(CaptureProgress& word, const capture::CaptureEvent& event);

// The desktop state: 0 the user's desktop, unlocked; 1 the secure desktop or a locked
// session; 2 unreadable.
using DesktopStateProbe = std::function<int()>;

class CaptureCheck {
 public:
  CaptureCheck(DesktopStateProbe probe, std::shared_ptr<const CaptureProgress> progress);

  void arm(MonoNs now);
  void disarm() { started_.reset(); }
  bool armed() const { return started_.has_value(); }
  MonoNs deadline() const { return deadline_; }

  enum class Step : std::uint8_t {
    Idle,     // disarmed
    Waiting,  // no verdict yet
    Alive,    // capture shows progress; now disarmed
    Silent,   // the deadline passed without progress; now disarmed: restore
  };
  Step step(MonoNs now);

 private:
  struct Baseline {
    MonoNs at = 0;
    std::uint32_t high = 0, count = 0;
  };
  DesktopStateProbe probe_;
  std::shared_ptr<const CaptureProgress> progress_;
  std::optional<MonoNs> started_;
  MonoNs deadline_ = 0;
  std::optional<Baseline> baseline_;
  std::optional<MonoNs> unreadable_since_;
  bool secure_logged_ = false;
};

}  // namespace zv::host::display

#pragma once
// When an AVC444 session sends main pictures alone: the aux stream pauses when the estimate
// stays below a threshold derived from the stream's pixel rate for 3 s, or when the aux
// reference chain broke three times within 10 s; it resumes after the estimate has held twice
// the threshold for a hold time that doubles (up to 120 s) for pauses that follow a resume
// within a minute. A core on explicit times: the pacing loop steps it and sends what it says.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace zv::host::service {

// The session's shared aux-pause fields: published by the control stream (generation last),
// counted by the frame intake, read and written by the pacing thread.
struct AuxPauseShared {
  std::atomic<double> bpp{static_cast<double>(0.015f)};  // [video] avc444_pause_bpp
  std::atomic<std::uint64_t> pixel_rate{0};              // width × height × frames a second
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> aux_chain_losses{0};
  std::atomic<std::uint64_t> loss_baseline{0};
  std::atomic<std::uint64_t> transitions{0};
  std::atomic<std::uint64_t> paused_us{0};
  std::atomic<std::uint8_t> pause_allowed{1};  // [video] avc444_auto
  std::atomic<std::uint8_t> enabled{0};
  std::atomic<std::uint8_t> published_paused{0};
};

struct AuxPauseTransition {
  enum class Reason : std::uint8_t { Estimate = 0, AuxLoss = 1, Recovered = 2 };
  std::uint64_t threshold_bps = 0;
  std::uint64_t hold_ns = 0;
  Reason reason = Reason::Estimate;
};

class AuxPauseController {
 public:
  static constexpr std::uint64_t kInitialHoldNs = 10'000'000'000;
  static constexpr std::uint64_t kMaxHoldNs = 120'000'000'000;

  AuxPauseController() = default;
  AuxPauseController(bool enabled, double bpp, std::uint64_t pixel_rate)
      : enabled_(enabled), bpp_(bpp), pixel_rate_(pixel_rate) {}

  // The threshold at the current pixel rate, bit/s.
  std::uint64_t threshold_bps() const noexcept;
  // One decision at `now_ns` for `estimate_bps`: a transition when it paused or resumed.
  std::optional<AuxPauseTransition> run(std::uint64_t now_ns, std::uint32_t estimate_bps) noexcept;
  // A break of the aux reference chain at `now_ns`.
  void note_loss(std::uint64_t now_ns) noexcept;

  void set_pixel_rate(std::uint64_t r) noexcept { pixel_rate_ = r; }
  // The below- and above-threshold timings start again (after a stretch without feedback).
  void restart_timings() noexcept {
    below_since_.reset();
    above_since_.reset();
  }
  bool enabled() const noexcept { return enabled_; }
  bool paused() const noexcept { return paused_; }
  std::uint64_t hold_ns() const noexcept { return hold_ns_; }

 private:
  void clear_losses() noexcept { loss_count_ = loss_next_ = 0; }
  AuxPauseTransition pause(std::uint64_t now_ns, bool recent_resume,
                           AuxPauseTransition::Reason reason) noexcept;

  bool enabled_ = false;
  std::optional<std::uint64_t> below_since_;
  std::optional<std::uint64_t> above_since_;
  bool recovery_ = false;
  std::uint64_t resumed_at_ = 0;
  double bpp_ = 0;
  std::uint64_t pixel_rate_ = 0;
  std::array<std::uint64_t, 3> loss_stamps_{};
  std::uint8_t loss_count_ = 0;
  std::uint8_t loss_next_ = 0;
  std::uint64_t hold_ns_ = kInitialHoldNs;
  bool paused_ = false;
};

struct AuxPauseState {
  std::optional<std::uint64_t> last_step_ns;
  AuxPauseController controller;
  std::uint64_t generation_seen = 0;
  std::uint64_t loss_baseline = 0;
  std::uint8_t reported_paused = 0;  // set by the loop once its SetAuxPaused went out
};

// What the loop should command: the paused state, and the decision of this very step.
struct AuxPauseCommand {
  bool paused = false;
  std::optional<AuxPauseTransition> decision;
};

// At most every 100 ms: follows a new publication, counts new chain losses, runs the
// controller, and returns a command while the controller's state differs from the one last
// reported to the agent.
std::optional<AuxPauseCommand> aux_pause_step(AuxPauseState& state, AuxPauseShared& shared,
                                              std::uint64_t now_ns, std::uint32_t estimate_bps);

}  // namespace zv::host::service

#pragma once
// How an Intel session follows the congestion-control target: the VBV window of the buffer in
// force, the plan for a new rate (Reset inside the window, re-Init outside it), the gates that
// say when a re-Init may be used, the stalled rule, and the keep-alive refinement of static
// pictures. Everything here takes its instants as arguments and reads no clock.
#include <array>
#include <cstdint>
#include <optional>

namespace zv::codec {

// Instants in nanoseconds of the monotonic clock.
using VplInstant = std::uint64_t;

// The highest rate at which the buffer still holds Q frames, and the rate at which it holds
// 4 × Q frames (kbps). B is the buffer in kilobytes, R the frame rate (0 counts as 1).
struct VplVbvWindow {
  std::uint32_t cap = 0;
  std::uint32_t low = 0;
};
VplVbvWindow vpl_vbv_window(double buffer_kb, std::uint32_t fps, float vbv_factor);
double vpl_frames_in_buffer(double buffer_kb, std::uint32_t kbps, std::uint32_t fps);
bool vpl_in_vbv_window(double buffer_kb, std::uint32_t kbps, std::uint32_t fps, float vbv_factor);

struct VplRatePlan {
  enum class Action : std::uint8_t { None, Reset, Reinit };
  Action action = Action::None;
  std::uint32_t kbps = 0;
  bool defer = false;
  bool operator==(const VplRatePlan&) const = default;
};
struct VplPlanInput {
  std::uint32_t target = 0;   // T
  std::uint32_t current = 0;  // C, the running kbps
  std::uint32_t floor = 0;    // F
  double buffer_kb = 0;       // B
  std::uint32_t fps = 1;      // R
  float vbv_factor = 1.35f;   // Q
  bool apply_now = false;     // N: the change is due
  bool stalled = false;       // S
};
VplRatePlan vpl_plan_vbv(const VplPlanInput& in);

// The rate state the gates read and the setter maintains.
struct VplRateClock {
  std::uint32_t bitrate = 0;  // bits per second in force
  std::uint32_t target_kbps = 0;
  std::uint32_t floor_kbps = 0;
  std::optional<std::uint32_t> deferred;  // bits per second
  std::optional<VplInstant> last_init_at;
  std::optional<VplInstant> vbv_fail_at;
  bool vbv_fail_raising = false;  // direction of the failed search
  std::optional<VplInstant> lowering_since;
  std::optional<VplInstant> below_floor_since;
  std::optional<VplInstant> burst_start;
  std::optional<VplInstant> last_capture_at;
  std::optional<VplInstant> last_idr_at;
};

// Whether a change to k kbps may use a re-Init now.
bool vpl_bitrate_change_due(const VplRateClock& c, std::uint32_t k, VplInstant now);
// The target has been below the runtime's floor for 3 s while frames kept coming.
bool vpl_stalled(const VplRateClock& c, VplInstant now);
// The capture instant of a frame: a gap of more than 1 s starts a new run.
void vpl_note_capture(VplRateClock& c, VplInstant t);
// kbps of a bitrate as the setter takes it: bps / 1000, 1 below 2.
std::uint32_t vpl_kbps_of(std::uint32_t bps);
// The instants the setter keeps before it applies k (k differs from the target, or something
// is deferred): `lowering_since` from the requested rate, raised to the floor.
void vpl_note_lowering(VplRateClock& c, std::uint32_t k, VplInstant now);
// After the application: `below_floor_since` from the target against the floor.
void vpl_note_below_floor(VplRateClock& c, std::uint32_t k, VplInstant now);

// The kind of the next frame, which decides whether the keep-alive refinement may run.
struct VplFrameKind {
  std::uint16_t kind = 0;   // 0 plain, 1 new with change measure, 2 keep-alive, 4 no refinement
  std::uint16_t value = 0;  // kind 1: changed area, per mille
};

// The sizes of the last 128 synchronised frames.
struct VplSizeRing {
  std::array<std::uint32_t, 128> sizes{};
  std::uint8_t next = 0;
  std::uint8_t count = 0;
  void push(std::uint32_t bytes);
  // The recent frames used at most half the budget (no sizes: true).
  bool recent_within_half(std::uint32_t fps, std::uint32_t bitrate) const;
};

struct VplRefineInput {
  VplFrameKind kind;
  bool idr_forced = false;  // the flags' IDR bit, `force_idr`, or nothing out yet
  bool ltr_use = false;
  std::uint32_t oversize_countdown = 0;
  const VplSizeRing* sizes = nullptr;
  std::uint32_t fps = 1;
  std::uint32_t bitrate = 0;  // bps in force
  std::uint32_t target_kbps = 0;
  std::optional<std::uint32_t> refine_refused;
  std::optional<std::uint32_t> keepalive;  // active at that kbps
  std::uint16_t multiplier = 1;
  std::uint32_t vbv_cap = 0;
};
struct VplRefinePlan {
  enum class Action : std::uint8_t { None, Raise, Restore };
  Action action = Action::None;
  std::uint32_t kbps = 0;  // Raise: the raised rate
  bool operator==(const VplRefinePlan&) const = default;
};
VplRefinePlan vpl_plan_refinement(const VplRefineInput& in);

}  // namespace zv::codec

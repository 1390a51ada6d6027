#pragma once
// The session's congestion control: the controller chosen from `[transport]` when media
// starts, the shared handle through which the pacing thread, the control stream and the
// session handler reach it, the viewer's rate requests, and the pacing loop's per-iteration
// look at the path epoch. Nothing here runs on its own: the controller is driven by its
// callers, each holding its mutex for one call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zv/app/config.hpp"
#include "zv/transport/cc/rate_controller.hpp"

namespace zv::transport::path {
struct RelayState;
}

namespace zv::host::service {

using transport::cc::RateController;
using transport::cc::RateControllerKind;

// The lowest rate the delay-based estimator goes down to, and the lowest fixed rate the
// configuration accepts.
inline constexpr std::uint32_t kGccMinRateBps = 300'000;
inline constexpr std::uint32_t kFixedMinRateBps = 100'000;

// What starting congestion control reads of the host configuration.
struct CcConfig {
  app::CcMode cc = app::CcMode::GccMin;
  bool noise_probe = false;
  std::uint32_t fixed_bitrate_bps = 20'000'000;

  static CcConfig from(const app::ResolvedTransport& t) {
    return {t.cc, t.noise_probe, t.fixed_bitrate_bps};
  }
};

// The controller kind byte of the settings: 2 for "fixed" (the noise probe is ignored), else
// 1 with the noise probe, else 0.
std::uint8_t controller_kind(const CcConfig& c) noexcept;

// The estimator, or the fixed controller, of `kind` at `rate_bps`, with its start rate (0 for
// the fixed controller). The estimator's own records go to the log.
std::pair<std::unique_ptr<RateController>, std::uint32_t> new_cc_estimator(std::uint8_t kind,
                                                                           std::uint32_t rate_bps);

// The path of the session's connection as its owner publishes it: an epoch that changes
// whenever the path does, and the direct send address in the path socket's packed form (0:
// through a relay; else bit 48 set, the IPv4 address in bits 16..47 with its first octet in
// bits 40..47, and the port in bits 0..15). Read here without a lock. Over a path socket
// both follow the socket's own send epoch and send target; otherwise the owner writes the two
// fields.
struct SessionPath {
  SessionPath() = default;
  explicit SessionPath(std::shared_ptr<const transport::path::RelayState> socket)
      : socket_(std::move(socket)) {}

  std::uint32_t epoch() const;
  std::uint64_t send() const;

  std::atomic<std::uint32_t> path_epoch{0};
  std::atomic<std::uint64_t> direct_send{0};

 private:
  std::shared_ptr<const transport::path::RelayState> socket_;
};

// "Relay", or "Direct(1.2.3.4:5)" for a direct send address.
std::string describe_send_address(std::uint64_t direct_send);

// The session's shared congestion-control handle. Copies share one state.
class CongestionHandle {
 public:
  struct State {
    std::mutex controller_mu;
    std::unique_ptr<RateController> controller;  // under controller_mu; replaced whole
    std::mutex snapshot_mu;
    std::optional<transport::cc::EstimatorSnapshot> snapshot;  // under snapshot_mu
    std::atomic<std::uint64_t> path_epoch_changes{0};
    std::atomic<bool> feedback_lost{false};
    std::atomic<std::uint32_t> start_rate_bps{0};
    std::atomic<std::uint32_t> rate_limit_bps{0};
    std::atomic<bool> rate_limit_requested{false};
    std::atomic<std::shared_ptr<SessionPath>> path;
    std::atomic<std::uint32_t> attached_epoch{0};  // the path's epoch when it was attached
    std::uint32_t configured_bps = 0;
    std::uint8_t kind = 0;
  };

  CongestionHandle(std::unique_ptr<RateController> controller, std::uint32_t start_rate_bps,
                   std::uint32_t configured_bps, std::uint8_t kind);

  // Runs `f` with the controller under its mutex; nothing else may be locked meanwhile.
  template <typename F>
  decltype(auto) with_controller(F&& f) const {
    std::lock_guard lock(s_->controller_mu);
    return std::forward<F>(f)(*s_->controller);
  }
  std::uint32_t target_rate_bps() const {
    return with_controller([](RateController& c) { return c.target_rate_bps(); });
  }

  // Attaches the path state of the session's connection (once, by the session handler, before
  // the path can switch): its epoch then is the session's first.
  void attach_path(std::shared_ptr<SessionPath> path) const {
    s_->attached_epoch.store(path ? path->epoch() : 0);
    s_->path.store(std::move(path));
  }
  // The epoch the pacing loop starts from: the path's when it was attached, or 0 without a path
  // state. Not the path's epoch when the loop starts: a switch made before its thread runs is
  // still one the controller is told of.
  std::uint32_t initial_epoch() const;

  State& state() const { return *s_; }

 private:
  std::shared_ptr<State> s_;
};

// Builds the session's controller from the configuration and logs "congestion control поднят".
CongestionHandle start_congestion_control(const CcConfig& config);

// The pacing loop's path check, once per iteration: when the path's epoch differs from
// `last_epoch`, stores it there, tells the controller (`on_path_epoch_changed` at `now_ns`),
// counts the change and logs it. Without a path state nothing happens.
void check_path_epoch(const CongestionHandle& cc, std::uint64_t now_ns, std::uint32_t& last_epoch);

// The rate a viewer may ask for: within [300 000 (100 000 for the fixed controller), the
// configured rate]. The configured rate wins where the two bounds cross.
std::uint32_t clamp_requested_rate(std::uint8_t kind, std::uint32_t configured_bps,
                                   std::uint32_t requested_bps) noexcept;

// A viewer's rate request: 0 does nothing; otherwise the request is noted, clamped, and, when
// the clamped rate differs from the rate limit in force, a new controller of the session's
// kind is built at it and swapped in (its snapshot emptied, its start rate and the new limit
// stored). Returns the rate limit in force afterwards.
std::uint32_t handle_rate_request(const CongestionHandle& cc, std::uint32_t requested_bps);

}  // namespace zv::host::service

#pragma once
// The host settings pages' two commands: `host_settings` (the view of either host mode) and
// `host_settings_apply` (a form of touched keys applied: in app mode to host.toml, with the
// running app-mode host restarted when a changed key needs it; in service mode a change of the
// frame rate alone straight to the service with SetConfig), with the shared states they use:
// the keys waiting for the service's restart (`PendingRestart`) and the flag of an open
// administrator window (`InFlight`).
//
//   attach_host_settings(app);       // register_application(), after attach_app_host
//
// Every other service-mode change goes through the elevated helper, which is not in this build:
// such an apply is refused with err.admin_wait and changes nothing.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "corvane/core/application.hpp"
#include "corvane/host_settings/host_settings.hpp"

namespace corvane {

// Whether an administrator window is open: taken from false to true by one caller at a time,
// given back when its guard goes.
class InFlight {
 public:
  class Guard {
   public:
    explicit Guard(InFlight& owner) : owner_(&owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->open_.store(false);
    }

   private:
    InFlight* owner_;
  };
  // None while another window is open.
  std::optional<Guard> try_take() {
    bool expected = false;
    if (!open_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Guard(*this);
  }
  bool open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

// True when the edit may go to the service with SetConfig itself: it touches `video.fps` alone
// (set or unset, at least once) and the connection's level is not t0 (t1, t2 or not known yet).
bool direct_service_edit(const host_settings::HostConfigEdit& edit,
                         std::optional<zv::control::AccessLevel> level);

// Registers PendingRestart and InFlight (unless registered) and the two commands' bodies.
void attach_host_settings(Application& app);

}  // namespace corvane

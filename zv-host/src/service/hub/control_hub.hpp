#pragma once
// The control hub: the one shared state of a host process's control plane (service and
// app-host mode). The control pipe, the app-host channel, the accept loop and the viewer
// sessions hold it; it carries what the status report is built from, the registry of live
// viewer sessions, the authentication state the PIN check uses, the PIN failure alerts and
// the event broadcast.
//
// Every mutable member has a short lock of its own, never held across a wait; the status
// report takes the listen lock before the rendezvous lock, every other operation holds one
// hub lock at a time, and events go out after the lock of what changed is released.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/hub/hub_events.hpp"
#include "service/hub/pin_failures.hpp"
#include "service/hub/rendezvous_status.hpp"
#include "service/hub/session_registry.hpp"
#include "zv/app/config.hpp"
#include "zv/control/reply.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/session/ip_address.hpp"
#include "zv/session/pin.hpp"

namespace zv::host::service {

// A value that is set at most once and then never changes.
template <typename T>
class SetOnce {
 public:
  // False (and the value dropped) when one was set before.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// Where a served session comes from: a session id, or none.
using SessionSource = std::function<std::optional<std::uint32_t>()>;
// The agent-session cell of the agent supervisor: a value of 2^32 or more means no agent.
SessionSource agent_cell_source(std::shared_ptr<const std::atomic<std::uint64_t>> cell);
// The console session of a session table; kNoConsoleSession and 0 mean none.
SessionSource console_session_source(std::shared_ptr<const platform::SessionTable> table);
// The encoder in use, as the process knows it; none when no encoder is known.
using EncoderSource = std::function<std::optional<zv::control::Encoder>()>;
// The three permission values, asked when a report is built.
using PermissionSource = std::function<zv::control::Permissions()>;

// The facts of the host that the hub is given when it is made.
struct HubInfo {
  std::string version{zv::control::kServiceVersion};
  std::string device_id;
  std::string fingerprint;
  std::optional<std::string> rendezvous_server;
  bool direct = false;
  bool rendezvous_enabled = false;
  bool pin_configured = false;
};

// What a host mode tells its hub of itself: this version, the device id (its groups joined)
// and the key's fingerprint, the rendezvous server only while rendezvous is on, whether direct
// paths are looked for, and whether a PIN is configured.
HubInfo host_summary(const app::ResolvedConfig& config, const identity::DeviceIdentity& identity,
                     bool pin_configured);

struct HubSources {
  SessionSource agent;    // the agent's session (service) or the app-host's own (app-host)
  SessionSource console;  // the active console session
  EncoderSource encoder;
};

// The hub's clocks: the registry's two, also used for the hub's own start and the alerts.
using HubClock = RegistryClock;

class ControlHub {
 public:
  explicit ControlHub(HubInfo info = {}, HubSources sources = {},
                      HubClock clock = HubClock::system());
  explicit ControlHub(HubClock clock) : ControlHub(HubInfo{}, HubSources{}, std::move(clock)) {}
  ControlHub(const ControlHub&) = delete;
  ControlHub& operator=(const ControlHub&) = delete;

  HubEvents& events() noexcept { return events_; }
  SessionRegistry& registry() noexcept { return registry_; }
  const SessionRegistry& registry() const noexcept { return registry_; }

  // ---- events ----
  std::shared_ptr<EventSubscription> subscribe_events() { return events_.subscribe(); }
  void broadcast_event(const HubEvent& event) { (void)events_.publish(event); }

  // ---- the session endpoint and rendezvous ----
  // "a.b.c.d:port" or "[v6]:port"; an address of another family is ignored.
  // The listening address, and what gives the addresses for direct connections at each status
  // report (none: no address beyond the listening one is known).
  void set_listen_address(const sockaddr_storage& address,
                          std::function<std::vector<std::string>()> reachable = {});
  std::optional<std::string> listen_address() const;
  // The rendezvous status record; the rendezvous tasks keep it current.
  RendezvousStatus& rendezvous() noexcept { return rendezvous_; }
  const RendezvousStatus& rendezvous() const noexcept { return rendezvous_; }

  // ---- encoder watch ----
  // Publishes EncoderChanged (null when the status went away) when the status differs from
  // the last one seen; nothing when it is the same.
  void poll_encoder_status();

  // ---- viewer sessions ----
  // Asks an active session to end: none when there is no such active session, otherwise the
  // completion of the removal of its entry.
  std::optional<StopCompletion> request_session_disconnect(std::uint64_t id) {
    return registry_.request_session_stop(id);
  }
  // Runs the session's close hook when it has an entry with one; otherwise nothing.
  void force_close_session(std::uint64_t id) { registry_.disconnect_session(id); }

  // ---- authentication ----
  // Stores the state when none is stored; an existing one stays.
  void install_auth_state(session::SharedAuthState state);
  // A new PIN: a state with the new record that keeps the attempt bookkeeping; pin_set
  // becomes true.
  void reset_auth_state(identity::PinRecord record);
  session::SharedAuthState auth_state() const { return auth_.get(); }
  bool pin_set() const noexcept { return pin_set_.load(std::memory_order_acquire); }

  // ---- wrong PINs ----
  // One failed attempt of a viewer (`locked`: the attempt limiter locked its address out;
  // `report`: an event is wanted even below the all-addresses threshold).
  void note_pin_failure(bool locked, bool report, const session::IpAddress& peer);

  // ---- served session ----
  // The agent's session when it reports one, else the console session (or none).
  std::optional<std::uint32_t> served_session() const;
  // Publishes AgentChanged when the agent's session differs from the one seen last.
  void watch_agent_session();

  // ---- status ----
  zv::control::StatusReport build_status_report() const;

  // ---- set once at start-up ----
  SetOnce<zv::control::HostMode> mode;
  SetOnce<std::string> build_text;
  // Called with the changed keys that wait for a restart after a configuration change.
  SetOnce<std::function<void(const std::vector<std::string>&)>> restart_hook;
  SetOnce<PermissionSource> permission_source;

 private:
  std::optional<std::uint32_t> agent_session() const;
  std::optional<zv::control::Encoder> current_encoder() const;

  const HubInfo info_;
  const HubSources sources_;
  const HubClock clock_;
  const std::uint32_t pid_;
  const std::uint64_t started_unix_;
  const std::uint64_t started_mono_ns_;

  HubEvents events_;  // before the registry, which publishes on it
  SessionRegistry registry_;

  mutable std::mutex listen_mutex_;
  std::optional<std::string> listen_;
  std::function<std::vector<std::string>()> reachable_;
  RendezvousStatus rendezvous_;

  std::mutex encoder_mutex_;
  std::optional<zv::control::Encoder> last_encoder_;

  std::mutex auth_mutex_;  // the auth lock, around the slot's changes
  session::AuthStateSlot auth_;
  std::atomic<bool> pin_set_;

  std::mutex pin_failure_mutex_;
  PinFailureReport pin_failures_;

  std::mutex agent_mutex_;
  std::optional<std::uint32_t> last_agent_;
};

}  // namespace zv::host::service

#pragma once
// The registry of a host's live viewer sessions (service and app-host mode; the console host
// has none). The session handler registers a session once its control stream is up, the
// control-stream task marks it active when the handshake completes, and the accept loop
// removes it when the session has ended. The control pipe and the app-host channel reach a
// running session only through here: they list the active ones and end one with a stop
// request, a wait for its removal and, when that takes too long, the disconnect hook.
//
//   auto [id, handle] = registry.register_session(fingerprint, relay, address, hook);
//   ...                                   // the session's control-stream task:
//   if (co_await handle.wait_stop()) close_with_67();
//
// Every change of the active set is published on the hub's broadcast as ClientConnected or
// ClientDisconnected, after the registry's lock is released. The lock is held only for
// short work that never waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/hub/hub_events.hpp"
#include "zv/control/reply.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/control_port.hpp"
#include "zv/session/ip_address.hpp"

namespace zv::host::service {

// How a session ended, as the accept loop tells the registry.
enum class EndKind : std::uint8_t { Normal = 0, ByHost = 1, Lost = 2, Failure = 3, Stopped = 4 };

// The control protocol's reason for an end kind ("client", "host", "timeout", "error",
// "shutdown" on the wire); any other byte reads as an error.
zv::control::DisconnectReason end_kind_reason(std::uint8_t kind) noexcept;

using Client = zv::control::Client;

class SessionHandle;

// The registry's end of a session's stop request. Dropping it tells the session's handle
// that no request will come any more.
class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();

  // Raises the request and wakes the session's wait; nothing happens when the session has
  // let its handle go.
  void request();

 private:
  friend std::pair<StopSender, SessionHandle> stop_request_pair();
  struct State;
  explicit StopSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class SessionHandle;
};

// The session's end of its stop request: false until the registry asks the session to stop.
class SessionHandle {
 public:
  SessionHandle() = default;

  bool stop_requested() const;
  // Until the request (true), or until the registry entry is gone without one (false).
  runtime::Task<bool> wait_stop();
  // The request as a channel, for a select over several sources: an item is the request,
  // the channel's end means that it will never come.
  runtime::Channel<bool>& channel();
  // The same request as the session's control-stream task waits for it (none for an empty
  // handle); it shares the handle's state.
  std::shared_ptr<session::DisconnectSignal> signal() const;

 private:
  friend std::pair<StopSender, SessionHandle> stop_request_pair();
  explicit SessionHandle(std::shared_ptr<StopSender::State> s) : state_(std::move(s)) {}
  std::shared_ptr<StopSender::State> state_;
};

std::pair<StopSender, SessionHandle> stop_request_pair();

// Completed (with no value) when a session's entry is removed; the receiving end of
// `request_session_stop`.
using StopCompletion = std::shared_ptr<runtime::Channel<bool>>;

// The registry's two clocks: monotonic nanoseconds and seconds since 1970 (0 before it).
struct RegistryClock {
  std::function<std::uint64_t()> mono_ns;
  std::function<std::uint64_t()> unix_s;
  static RegistryClock system();
};

// One live viewer session as the registry keeps it.
struct SessionEntry {
  std::vector<std::shared_ptr<runtime::Channel<bool>>> waiters;
  std::optional<std::string> client_fingerprint;
  std::uint64_t since_mono_ns = 0;
  StopSender stop;
  std::uint64_t since_unix_s = 0;
  std::function<void()> disconnect_hook;
  bool relay = false;
  bool active = false;
  std::optional<session::IpAddress> client_address;
};

// The status record of an entry at `now_ns` on the monotonic clock: whole seconds since it
// became active (0 when the clock reads earlier than its start).
Client session_to_client(std::uint64_t id, const SessionEntry& e, std::uint64_t now_ns);

class SessionRegistry {
 public:
  explicit SessionRegistry(HubEvents& events, RegistryClock clock = RegistryClock::system());
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  struct Registration {
    std::uint64_t id = 0;
    SessionHandle handle;
  };
  // A new entry, inactive, under the next id (1 for the first of the process; ids are never
  // reused). `relay` is true exactly when the address is the relay's report of the viewer's.
  // The hook closes the session's connection ("disconnected by host"); it runs under the
  // registry's lock and must neither take it nor block.
  Registration register_session(std::optional<std::string> client_fingerprint, bool relay,
                                std::optional<session::IpAddress> client_address,
                                std::function<void()> disconnect_hook);
  // The session became active: its times restart now and ClientConnected is published.
  // Unknown ids are ignored.
  void mark_session_active(std::uint64_t id);
  // Asks an active session to stop. None when there is no such active session; otherwise the
  // completion of the entry's removal.
  std::optional<StopCompletion> request_session_stop(std::uint64_t id);
  // Calls the session's disconnect hook, when it has an entry with one.
  void disconnect_session(std::uint64_t id);
  // Removes the entry, completes its waiters in order, and publishes ClientDisconnected when
  // it was active (a session that never became active leaves silently).
  void unregister_session(std::uint64_t id, std::uint8_t end_kind);
  // The active sessions in ascending id order.
  std::vector<Client> active_sessions() const;

 private:
  using Entry = SessionEntry;

  HubEvents& events_;
  RegistryClock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace zv::host::service

#include "service/hub/session_registry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "zv/base/clock.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

zv::control::DisconnectReason end_kind_reason(std::uint8_t kind) noexcept {
  switch (kind) {
    case 0:
      return zv::control::DisconnectReason::Client;
    case 1:
      return zv::control::DisconnectReason::Host;
    case 2:
      return zv::control::DisconnectReason::Timeout;
    case 4:
      return zv::control::DisconnectReason::Shutdown;
    default:
      return zv::control::DisconnectReason::Error;
  }
}

// ---- stop request ----

struct StopSender::State {
  std::atomic<bool> requested{false};
  // One pending request at most; released when the registry's end goes.
  session::DisconnectSignal signal;
};

std::pair<StopSender, SessionHandle> stop_request_pair() {
  auto s = std::make_shared<StopSender::State>();
  return {StopSender(s), SessionHandle(s)};
}

StopSender& StopSender::operator=(StopSender&& o) noexcept {
  if (this != &o) {
    StopSender gone(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (state_) state_->signal.release();
}

void StopSender::request() {
  if (!state_) return;
  state_->requested.store(true, std::memory_order_release);
  state_->signal.request();
}

bool SessionHandle::stop_requested() const {
  return state_ && state_->requested.load(std::memory_order_acquire);
}

runtime::Task<bool> SessionHandle::wait_stop() {
  if (!state_) co_return false;
  auto r = co_await state_->signal.channel().async_receive();
  co_return r.status == runtime::RecvStatus::value || stop_requested();
}

runtime::Channel<bool>& SessionHandle::channel() {
  return state_->signal.channel();
}

std::shared_ptr<session::DisconnectSignal> SessionHandle::signal() const {
  if (!state_) return nullptr;
  return std::shared_ptr<session::DisconnectSignal>(state_, &state_->signal);
}

// ---- registry ----

RegistryClock RegistryClock::system() {
  return RegistryClock{[] { return mono_now_ns(); },
                       [] {
                         const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
                         return s > 0 ? static_cast<std::uint64_t>(s) : std::uint64_t{0};
                       }};
}

SessionRegistry::SessionRegistry(HubEvents& events, RegistryClock clock)
    : events_(events), clock_(std::move(clock)) {}

Client session_to_client(std::uint64_t id, const SessionEntry& e, std::uint64_t now_ns) {
  Client c;
  c.session = id;
  c.client_fingerprint = e.client_fingerprint.value_or(std::string{});
  c.path = e.relay ? zv::control::ClientPath::Relay : zv::control::ClientPath::Direct;
  if (e.client_address) c.peer_ip = e.client_address->to_string();
  c.since_unix = e.since_unix_s;
  c.duration_s = now_ns >= e.since_mono_ns ? (now_ns - e.since_mono_ns) / 1'000'000'000 : 0;
  return c;
}

SessionRegistry::Registration SessionRegistry::register_session(
    std::optional<std::string> client_fingerprint, bool relay,
    std::optional<session::IpAddress> client_address, std::function<void()> disconnect_hook) {
  auto [sender, handle] = stop_request_pair();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  Entry e;
  e.client_fingerprint = std::move(client_fingerprint);
  e.since_unix_s = clock_.unix_s();
  e.since_mono_ns = clock_.mono_ns();
  e.stop = std::move(sender);
  e.disconnect_hook = std::move(disconnect_hook);
  e.relay = relay;
  e.client_address = client_address;
  entries_.emplace(id, std::move(e));
  return Registration{id, std::move(handle)};
}

void SessionRegistry::mark_session_active(std::uint64_t id) {
  Client client;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    e.active = true;
    e.since_unix_s = clock_.unix_s();
    e.since_mono_ns = clock_.mono_ns();
    client = session_to_client(id, e, e.since_mono_ns);
  }
  events_.publish(zv::control::ClientConnected{std::move(client)});
}

std::optional<StopCompletion> SessionRegistry::request_session_stop(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.active) return std::nullopt;
  auto done = std::make_shared<runtime::Channel<bool>>(1);
  it->second.waiters.push_back(done);
  it->second.stop.request();
  return done;
}

void SessionRegistry::disconnect_session(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.disconnect_hook) it->second.disconnect_hook();
}

void SessionRegistry::unregister_session(std::uint64_t id, std::uint8_t end_kind) {
  Entry e;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    e = std::move(it->second);
    entries_.erase(it);
  }
  for (const auto& w : e.waiters) {
    (void)w->try_send(true);
    w->close();
  }
  if (e.active) events_.publish(zv::control::ClientDisconnected{id, end_kind_reason(end_kind)});
  // The rest of the entry goes here: the stop sender's end closes the session's handle.
}

std::vector<Client> SessionRegistry::active_sessions() const {
  std::vector<Client> out;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = clock_.mono_ns();
    for (const auto& [id, e] : entries_)
      if (e.active) out.push_back(session_to_client(id, e, now));
  }
  std::sort(out.begin(), out.end(),
            [](const Client& a, const Client& b) { return a.session < b.session; });
  return out;
}

}  // namespace zv::host::service

#include "service/hub/control_hub.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <string_view>

#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kPinAlertLog = "zv_host::service::control_pipe";

bool same_encoder(const std::optional<zv::control::Encoder>& a,
                  const std::optional<zv::control::Encoder>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->backend == b->backend && a->codec == b->codec && a->adapter == b->adapter &&
         a->note == b->note && a->chroma == b->chroma;
}

zv::control::Agent agent_record(std::optional<std::uint32_t> session) {
  zv::control::Agent a;
  a.session = session;
  a.state = session ? zv::control::AgentState::Running : zv::control::AgentState::None;
  return a;
}

}  // namespace

SessionSource agent_cell_source(std::shared_ptr<const std::atomic<std::uint64_t>> cell) {
  return [cell = std::move(cell)]() -> std::optional<std::uint32_t> {
    if (!cell) return std::nullopt;
    const std::uint64_t v = cell->load(std::memory_order_acquire);
    if (v >= (std::uint64_t{1} << 32)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
}

SessionSource console_session_source(std::shared_ptr<const platform::SessionTable> table) {
  return [table = std::move(table)]() -> std::optional<std::uint32_t> {
    if (!table) return std::nullopt;
    const platform::SessionId s = table->active_console_session();
    if (s == 0 || s == platform::kNoConsoleSession) return std::nullopt;
    return s;
  };
}

HubInfo host_summary(const app::ResolvedConfig& config, const identity::DeviceIdentity& identity,
                     bool pin_configured) {
  HubInfo info;
  info.device_id = identity::format_device_id(identity::derive_device_id(identity));
  std::erase(info.device_id, ' ');
  info.fingerprint = identity::format_spki_fingerprint(identity.fingerprint());
  info.rendezvous_enabled = config.rendezvous.enabled;
  if (config.rendezvous.enabled) info.rendezvous_server = config.rendezvous.server;
  info.direct = config.rendezvous.direct;
  info.pin_configured = pin_configured;
  return info;
}

ControlHub::ControlHub(HubInfo info, HubSources sources, HubClock clock)
    : info_(std::move(info)),
      sources_(std::move(sources)),
      clock_(std::move(clock)),
      pid_(static_cast<std::uint32_t>(::getpid())),
      started_unix_(clock_.unix_s()),
      started_mono_ns_(clock_.mono_ns()),
      registry_(events_, clock_),
      rendezvous_(events_,
                  RendezvousStatusConfig{info_.rendezvous_enabled, info_.rendezvous_server}),
      pin_set_(info_.pin_configured) {
  last_encoder_ = current_encoder();
  last_agent_ = agent_session();
}

std::optional<std::uint32_t> ControlHub::agent_session() const {
  return sources_.agent ? sources_.agent() : std::nullopt;
}

std::optional<zv::control::Encoder> ControlHub::current_encoder() const {
  return sources_.encoder ? sources_.encoder() : std::nullopt;
}

void ControlHub::set_listen_address(const sockaddr_storage& address,
                                    std::function<std::vector<std::string>()> reachable) {
  const auto ip = session::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&address));
  if (!ip) return;
  std::uint16_t port = 0;
  bool v6 = false;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  } else {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    v6 = true;
  }
  std::string text = v6 ? "[" + ip->to_string() + "]" : ip->to_string();
  text += ":" + std::to_string(port);
  // A client's first status came before the listener: it learns the addresses now.
  zv::control::ListenChanged changed{text, reachable ? reachable() : std::vector<std::string>{}};
  {
    std::lock_guard lock(listen_mutex_);
    listen_ = std::move(text);
    reachable_ = std::move(reachable);
  }
  events_.publish(std::move(changed));
}

std::optional<std::string> ControlHub::listen_address() const {
  std::lock_guard lock(listen_mutex_);
  return listen_;
}

void ControlHub::poll_encoder_status() {
  auto now = current_encoder();
  {
    std::lock_guard lock(encoder_mutex_);
    if (same_encoder(now, last_encoder_)) return;
    last_encoder_ = now;
  }
  events_.publish(zv::control::EncoderChanged{std::move(now)});
}

void ControlHub::install_auth_state(session::SharedAuthState state) {
  // The look and the store under one lock: of two installs only the first one stays.
  std::lock_guard lock(auth_mutex_);
  if (!auth_.get()) auth_.set(std::move(state));
}

void ControlHub::reset_auth_state(identity::PinRecord record) {
  std::lock_guard lock(auth_mutex_);
  (void)auth_.install_pin(std::move(record));
  pin_set_.store(true, std::memory_order_release);
}

void ControlHub::note_pin_failure(bool locked, bool report, const session::IpAddress& peer) {
  const std::uint64_t now = clock_.mono_ns();
  PinFailureDecision d;
  {
    std::lock_guard lock(pin_failure_mutex_);
    d = pin_failures_.note(locked, report, peer, now);
  }
  if (d.lockout_warning)
    ZV_WARN(kPinAlertLog,
            "подбор PIN: лимитер попыток включил блокировку на 5 минут (не чаще раза в минуту на "
            "адрес)",
            app::log::text("peer", peer.to_string()));
  if (d.all_addresses_warning)
    ZV_WARN(kPinAlertLog,
            "подбор PIN: много неверных PIN за 5 минут со всех адресов (не чаще раза в минуту)",
            app::log::text("peer", peer.to_string()), app::log::field("failed", d.failed));
  if (d.event) events_.publish(*d.event);
}

std::optional<std::uint32_t> ControlHub::served_session() const {
  if (auto a = agent_session()) return a;
  return sources_.console ? sources_.console() : std::nullopt;
}

void ControlHub::watch_agent_session() {
  const auto now = agent_session();
  bool changed = false;
  {
    std::lock_guard lock(agent_mutex_);
    changed = now != last_agent_;
    last_agent_ = now;
  }
  if (changed) events_.publish(zv::control::AgentChanged{agent_record(agent_session())});
}

zv::control::StatusReport ControlHub::build_status_report() const {
  zv::control::StatusReport r;
  r.clients = registry_.active_sessions();  // under the registry lock alone, sorted

  zv::control::Service service;
  service.version = info_.version;
  service.build = build_text.get();
  service.pid = pid_;
  service.started_unix = started_unix_;
  const std::uint64_t now_ns = clock_.mono_ns();
  service.uptime_s = now_ns >= started_mono_ns_ ? (now_ns - started_mono_ns_) / 1'000'000'000 : 0;
  r.service = std::move(service);
  r.identity = zv::control::Identity{info_.device_id, info_.fingerprint};

  // The adapter walk runs outside the locks.
  std::function<std::vector<std::string>()> reachable;
  {
    std::lock_guard lock(listen_mutex_);
    reachable = reachable_;
  }
  if (reachable) r.reachable = reachable();

  std::lock_guard listen_lock(listen_mutex_);
  r.listen = listen_;
  r.rendezvous = rendezvous_.snapshot();  // the rendezvous lock, taken inside the listen lock
  r.direct = info_.direct;
  r.agent = agent_record(agent_session());
  r.pin_set = pin_set();
  r.mode = mode.get().value_or(zv::control::HostMode::Service);
  if (auto source = permission_source.get(); source && *source) r.permissions = (*source)();
  r.encoder = current_encoder();
  return r;
}

}  // namespace zv::host::service

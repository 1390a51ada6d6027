// The port-mapping task, its handle and its log record.
#include "portmap/task.hpp"

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/platform/random.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/path/adapters.hpp"

namespace zv::host::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace runtime::operators;
using Clock = std::chrono::steady_clock;
using app::log::field;
using app::log::text;

namespace {
constexpr const char* kLog = "zv_host::portmap";
constexpr std::uint32_t kAskLifetimeS = 7200;
constexpr auto kExchangeLimit = 2s;
constexpr auto kProbeEvery = 5s;
constexpr auto kRenewFloor = 60s;
constexpr std::uint32_t kShortLeaseS = 120;
constexpr auto kStopWait = 8s;

std::string internal_text(const MappingTarget& t) {
  return address_text(SocketAddress{t.local, t.internal_port});
}
}  // namespace

PortMapCommand PortMapCommand::unpack(std::uint32_t v) {
  const auto kind = static_cast<std::uint16_t>(v & 0xFFFF);
  const auto port = static_cast<std::uint16_t>(v >> 16);
  if (kind == 1) return map(port);
  if (kind == 2) return stop();
  return off();
}

void publish_port_map_status(StatusValue& status, PortMapStatus value) {
  status.write(std::move(value));
}

bool is_change(const PortMapCommand& was, const NetworkSnapshot& was_net, const PortMapCommand& now,
               const NetworkSnapshot& now_net) {
  return !(was == now) || !(was_net == now_net);
}

std::chrono::milliseconds renew_delay(std::uint32_t lifetime_s) {
  const auto half = std::chrono::milliseconds(std::uint64_t{lifetime_s} * 500);
  return std::max<std::chrono::milliseconds>(half, kRenewFloor);
}

bool is_double_nat(const SocketAddress& external) {
  if (external.ip.v6) return false;
  const std::uint32_t a = external.ip.v4_number();
  return (a >> 24) == 10 || (a >> 20) == (0xAC10u >> 4) || (a >> 16) == 0xC0A8 ||
         (a >> 22) == (0x6440u >> 6);
}

bool is_loopback_listen(const IpAddress& listen) {
  if (!listen.v6) return listen.octets[0] == 127;
  IpAddress one;
  one.v6 = true;
  one.octets[15] = 1;
  return listen == one;
}

NetworkProbe system_network_probe() {
  NetworkProbe p;
  p.gateway = []() -> std::optional<std::pair<IpAddress, IpAddress>> {
    auto g = transport::path::find_port_mapping_gateway();
    if (!g || !*g) return std::nullopt;
    return std::pair{(*g)->gateway, (*g)->local};
  };
  p.addresses = [] {
    auto a = transport::path::local_ipv4_addresses();
    if (!a) return std::vector<IpAddress>{};
    std::vector<IpAddress> v = std::move(*a);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  return p;
}

void log_port_mapping(const MappingTarget& target, const ActiveMapping& mapping,
                      std::string_view result, const std::optional<PortmapError>& error) {
  ZV_INFO(kLog, "portmap: назначение", text("protocol", method_label(mapping.method)),
          text("gateway", address_text(target.gateway)), text("internal", internal_text(target)),
          text("external", address_text(mapping.external)), field("lifetime", mapping.lifetime_s),
          field("double_nat", is_double_nat(mapping.external)), text("result", result),
          text("error", error ? error->text() : std::string()));
}

namespace {

struct TaskState {
  PortMapCommand command;
  NetworkSnapshot net;
  std::optional<std::pair<ActiveMapping, MappingTarget>> active;
  Clock::time_point last_probe;
  Clock::time_point renew_at;
  bool reported = false;
};

runtime::Task<NetworkSnapshot> probe_network(const NetworkProbe& probe, std::uint16_t port) {
  const auto look = [&probe, port] {
    NetworkSnapshot s;
    if (auto g = probe.gateway ? probe.gateway() : std::nullopt) {
      s.gateway = SocketAddress{g->first, port};
      s.local = g->second;
    }
    if (probe.addresses) s.addresses = probe.addresses();
    return s;
  };
  if (runtime::Runtime::current_blocking_pool()) co_return co_await runtime::run_blocking(look);
  co_return look();
}

// One exchange within the 2-s limit; a lifetime or port of 0 in a grant is an unusable answer.
runtime::Task<Result<ActiveMapping>> limited(runtime::Task<Result<ActiveMapping>> exchange,
                                             bool grant) {
  auto r = co_await runtime::wait_at_most(kExchangeLimit, std::move(exchange));
  if (!r) co_return std::unexpected(timed_out());
  if (*r && grant && ((*r)->lifetime_s == 0 || (*r)->external.port == 0))
    co_return std::unexpected(invalid_reply());
  co_return std::move(*r);
}

runtime::Task<void> remove_port_mapping(const MappingTarget& target, const ActiveMapping& mapping) {
  auto r = co_await limited(apply_mapping(target, mapping, 0), false);
  log_port_mapping(target, mapping, "deleted",
                   r ? std::nullopt : std::optional<PortmapError>(r.error()));
}

runtime::Task<std::optional<ActiveMapping>> create_mapping(const MappingTarget& target,
                                                           TaskState& st,
                                                           const PortMapOptions& options) {
  for (int method = 0; method < 3; ++method) {
    Result<ActiveMapping> r = std::unexpected(invalid_reply());
    std::string_view label;
    if (method == 0) {
      label = "NAT-PMP";
      r = co_await limited(nat_pmp_exchange(target, kAskLifetimeS, target.internal_port), true);
    } else if (method == 1) {
      label = "PCP";
      // A fresh nonce for every new mapping; its renewals and its deletion reuse it.
      PcpNonce nonce{};
      if (auto drawn = platform::system_random(nonce); !drawn)
        r = std::unexpected(io_error(drawn.error()));
      else
        r = co_await limited(
            pcp_map_exchange(target, kAskLifetimeS, nonce, target.internal_port, std::nullopt),
            true);
    } else {
      label = "UPnP-IGD";
      r = co_await limited(upnp_create(target, kAskLifetimeS, options.ssdp_port), true);
    }
    if (r) {
      log_port_mapping(target, *r, "created");
      co_return std::move(*r);
    }
    ZV_DEBUG(kLog, "portmap: протокол не сработал", text("protocol", label),
             text("gateway", address_text(target.gateway)), text("internal", internal_text(target)),
             text("error", r.error().text()));
  }
  if (!st.reported) {
    ZV_INFO(kLog, "portmap: шлюз не назначил порт (не поддерживает или отказал)",
            text("gateway", address_text(target.gateway)), text("internal", internal_text(target)));
    st.reported = true;
  }
  co_return std::nullopt;
}

}  // namespace

runtime::Task<void> run_port_mapping(std::shared_ptr<CommandValue> commands,
                                     std::shared_ptr<StatusValue> status, StopFlag stop,
                                     PortMapOptions options) {
  const auto clock = options.clock ? options.clock : runtime::steady_task_clock();
  TaskState st;
  st.last_probe = st.renew_at = clock->now();
  for (;;) {
    const PortMapCommand incoming = commands->read();
    if (incoming.kind == PortMapKind::Stop || commands->closed() ||
        (stop && stop->load(std::memory_order_acquire)))
      break;
    auto now = clock->now();
    NetworkSnapshot net = st.net;
    const bool new_command = !(incoming == st.command);
    if (incoming.kind == PortMapKind::Map && (new_command || now - st.last_probe >= kProbeEvery)) {
      net = co_await probe_network(options.probe, options.gateway_port);
      st.last_probe = now;
    } else if (new_command) {
      net = {};
      st.last_probe = now;
    }
    if (is_change(st.command, st.net, incoming, net)) {
      publish_port_map_status(*status, std::nullopt);
      if (st.active) co_await remove_port_mapping(st.active->second, st.active->first);
      st.active.reset();
      st.command = incoming;
      st.net = std::move(net);
      st.reported = false;
      st.renew_at = clock->now();
    }
    now = clock->now();
    if (st.command.kind == PortMapKind::Map && st.net.gateway && st.net.local &&
        now >= st.renew_at) {
      const MappingTarget target{*st.net.gateway, *st.net.local, st.command.port};
      std::optional<ActiveMapping> mapping;
      if (st.active) {
        const auto [old, old_target] = *st.active;
        auto r = co_await limited(apply_mapping(old_target, old, kAskLifetimeS), true);
        if (r) {
          log_port_mapping(old_target, *r, "renewed");
          mapping = std::move(*r);
        } else {
          log_port_mapping(old_target, old, "renew error", r.error());
          publish_port_map_status(*status, std::nullopt);
          co_await remove_port_mapping(old_target, old);
          st.active.reset();
        }
      } else {
        mapping = co_await create_mapping(target, st, options);
      }
      if (mapping && mapping->lifetime_s < kShortLeaseS)
        ZV_WARN(kLog, "portmap: шлюз выдал аренду меньше 120 с — продление не чаще пола",
                text("protocol", method_label(mapping->method)),
                text("gateway", address_text(target.gateway)),
                field("lifetime", mapping->lifetime_s), field("floor_s", 60));
      now = clock->now();
      st.renew_at =
          now + (mapping
                     ? std::chrono::duration_cast<Clock::duration>(renew_delay(mapping->lifetime_s))
                     : std::chrono::duration_cast<Clock::duration>(kRenewFloor));
      publish_port_map_status(
          *status, mapping ? PortMapStatus(PortMapGrant{target.internal_port, mapping->external})
                           : PortMapStatus());
      if (mapping)
        st.active = std::pair{std::move(*mapping), target};
      else
        st.active.reset();
    }
    // Sleep until the command changes; while mapping, also until the next probe or renewal.
    if (st.command.kind == PortMapKind::Map) {
      auto deadline = st.last_probe + kProbeEvery;
      if (st.net.gateway) deadline = std::min(deadline, st.renew_at);
      co_await (commands->wake().async_receive() || clock->sleep_until(deadline));
    } else {
      co_await commands->wake().async_receive();
    }
  }
  publish_port_map_status(*status, std::nullopt);
  if (st.active) co_await remove_port_mapping(st.active->second, st.active->first);
  status->writer_gone();
}

PortMapHandle& PortMapHandle::operator=(PortMapHandle&& other) noexcept {
  if (this != &other) {
    release();
    commands_ = std::move(other.commands_);
    status_ = std::move(other.status_);
    done_ = std::move(other.done_);
  }
  return *this;
}

PortMapHandle::~PortMapHandle() {
  release();
}

void PortMapHandle::release() {
  if (commands_) {
    commands_->write(PortMapCommand::stop());
    commands_->writer_gone();
  }
  commands_.reset();
  status_.reset();
  done_.reset();
}

void PortMapHandle::set(PortMapCommand command) {
  if (commands_) commands_->write(command);
}

PortMapStatus PortMapHandle::status() const {
  return status_ ? status_->read() : PortMapStatus();
}

PortMapHandle start_port_mapping(const runtime::Executor& ex, bool enabled, const IpAddress& listen,
                                 StopFlag stop, PortMapOptions options) {
  PortMapHandle h;
  h.commands_ = std::make_shared<CommandValue>(PortMapCommand::off());
  h.status_ = std::make_shared<StatusValue>(PortMapStatus());
  if (!enabled || is_loopback_listen(listen)) {
    // No task: the status stays at its first value and its writer is gone.
    h.status_->writer_gone();
    return h;
  }
  h.done_ = std::make_shared<runtime::Channel<char>>(1);
  // The task outlives a dropped handle on purpose: it still has to delete its mapping.
  asio::co_spawn(runtime::make_strand(ex),
                 run_port_mapping(h.commands_, h.status_, std::move(stop), std::move(options)),
                 [done = h.done_](std::exception_ptr) { done->close(); });
  return h;
}

runtime::Task<void> stop_port_mapping(PortMapHandle& handle) {
  if (handle.commands_) handle.commands_->write(PortMapCommand::stop());
  auto done = std::move(handle.done_);
  if (!done) co_return;
  co_await runtime::wait_at_most(
      kStopWait, [](std::shared_ptr<runtime::Channel<char>> d) -> runtime::Task<void> {
        co_await d->async_receive();
      }(done));
}

}  // namespace zv::host::portmap

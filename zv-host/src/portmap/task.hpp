#pragma once
// The port-mapping task: keeps one UDP port forwarded on the gateway while the owner asks
// for it, renews the lease, deletes the forwarding when the port, the network or the host
// changes, and publishes what it holds. The owner (the accept loop) steers it through a
// `PortMapHandle`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portmap/exchange.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/runtime/task_clock.hpp"

namespace zv::host::portmap {

// What the owner wants mapped. As one 32-bit control value: the kind in the low 16 bits
// (0 Off, 1 Map, 2 Stop), the port in the high 16 bits.
enum class PortMapKind : std::uint8_t { Off = 0, Map = 1, Stop = 2 };
struct PortMapCommand {
  PortMapKind kind = PortMapKind::Off;
  std::uint16_t port = 0;

  static PortMapCommand off() { return {}; }
  static PortMapCommand map(std::uint16_t port) { return {PortMapKind::Map, port}; }
  static PortMapCommand stop() { return {PortMapKind::Stop, 0}; }
  std::uint32_t packed() const {
    return static_cast<std::uint32_t>(kind) | std::uint32_t{port} << 16;
  }
  static PortMapCommand unpack(std::uint32_t v);
  bool operator==(const PortMapCommand&) const = default;
};

// What is mapped now: the internal port and the external address the gateway granted.
struct PortMapGrant {
  std::uint16_t internal_port = 0;
  SocketAddress external;
  bool operator==(const PortMapGrant&) const = default;
};
using PortMapStatus = std::optional<PortMapGrant>;

// A single-value change channel: a write replaces the value and wakes the one waiting
// reader; readers see only the newest value. The writer's end going away is seen too.
template <typename T>
class LatestValue {
 public:
  explicit LatestValue(T initial) : value_(std::move(initial)) {}
  void write(T v) {
    {
      std::lock_guard lk(mu_);
      value_ = std::move(v);
      ++version_;
    }
    wake_.try_send(char{1});
  }
  T read() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lk(mu_);
    return version_;
  }
  void writer_gone() {
    {
      std::lock_guard lk(mu_);
      writer_gone_ = true;
    }
    wake_.close();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return writer_gone_;
  }
  // The wake-up of the one reader that waits: an item after a write, `closed` once the
  // writer is gone and the last wake-up was taken.
  runtime::Channel<char>& wake() { return wake_; }

 private:
  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 0;
  bool writer_gone_ = false;
  runtime::Channel<char> wake_{1, runtime::Overflow::drop_oldest};
};

using CommandValue = LatestValue<PortMapCommand>;
using StatusValue = LatestValue<PortMapStatus>;

// Writes `value` as the new status; the version advances.
void publish_port_map_status(StatusValue& status, PortMapStatus value);

// The network as the task sees it: the gateway with port 5351 and the host's address
// towards it, and the usable local addresses (sorted, each once). All empty: no probe taken.
struct NetworkSnapshot {
  std::optional<SocketAddress> gateway;
  std::optional<IpAddress> local;
  std::vector<IpAddress> addresses;
  bool operator==(const NetworkSnapshot&) const = default;
};

// Whether the task must drop what it holds and start over: another command (kind or port),
// gateway, local address or address set.
bool is_change(const PortMapCommand& was, const NetworkSnapshot& was_net, const PortMapCommand& now,
               const NetworkSnapshot& now_net);
// When a lease of `lifetime_s` is renewed: half of it (with its half second), at least 60 s.
std::chrono::milliseconds renew_delay(std::uint32_t lifetime_s);
// An external IPv4 address in 10/8, 172.16/12, 192.168/16 or 100.64/10.
bool is_double_nat(const SocketAddress& external);

// Where the task looks at the network; tests give their own.
struct NetworkProbe {
  // The gateway and the host's own address towards it; none when there is no usable route.
  std::function<std::optional<std::pair<IpAddress, IpAddress>>()> gateway;
  std::function<std::vector<IpAddress>()> addresses;
};
NetworkProbe system_network_probe();

struct PortMapOptions {
  NetworkProbe probe = system_network_probe();
  // The gateway's NAT-PMP/PCP and SSDP ports; other values only for scripted gateways.
  std::uint16_t gateway_port = kNatPmpPort;
  std::uint16_t ssdp_port = kSsdpPort;
  // The clock of the task's schedule: the probe period, the renewals and the next attempt
  // after a refusal; none: the steady clock. An exchange's own 2-s limit is the steady clock's.
  std::shared_ptr<runtime::TaskClock> clock;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Logs INFO "portmap: назначение" for one mapping and a result word ("created", "renewed",
// "renew error", "deleted").
void log_port_mapping(const MappingTarget& target, const ActiveMapping& mapping,
                      std::string_view result, const std::optional<PortmapError>& error = {});

// The task body; it ends only through its stop path (Stop, the stop flag, or the command
// writer gone), deleting its mapping on the way.
runtime::Task<void> run_port_mapping(std::shared_ptr<CommandValue> commands,
                                     std::shared_ptr<StatusValue> status, StopFlag stop,
                                     PortMapOptions options);

// The owner's end. Dropping it writes Stop and lets the task end on its own, unwaited.
class PortMapHandle {
 public:
  PortMapHandle() = default;
  PortMapHandle(PortMapHandle&&) noexcept = default;
  PortMapHandle& operator=(PortMapHandle&&) noexcept;
  ~PortMapHandle();

  // Off, Map with a port, Stop.
  void set(PortMapCommand command);
  // The newest status; the status value itself for the path layer.
  PortMapStatus status() const;
  const std::shared_ptr<StatusValue>& status_value() const { return status_; }
  bool has_task() const { return done_ != nullptr; }

 private:
  friend PortMapHandle start_port_mapping(const runtime::Executor&, bool, const IpAddress&,
                                          StopFlag, PortMapOptions);
  friend runtime::Task<void> stop_port_mapping(PortMapHandle& handle);
  void release();

  std::shared_ptr<CommandValue> commands_;
  std::shared_ptr<StatusValue> status_;
  // Closed when the task has ended; none without a task.
  std::shared_ptr<runtime::Channel<char>> done_;
};

// Starts the task on a strand of `ex` when `enabled` and the listen address is not loopback
// (127.0.0.0/8, ::1); 0.0.0.0 and :: count as not loopback.
PortMapHandle start_port_mapping(const runtime::Executor& ex, bool enabled, const IpAddress& listen,
                                 StopFlag stop, PortMapOptions options = {});
bool is_loopback_listen(const IpAddress& listen);
// Writes Stop and waits at most 8 s for the task to end; after that the task is left to end
// on its own.
runtime::Task<void> stop_port_mapping(PortMapHandle& handle);

}  // namespace zv::host::portmap

#pragma once
// Simulated network outage, a test facility. While the file named by ZV_TEST_OUTAGE_FILE
// exists, every UDP datagram the transport would send is dropped (and reported as sent)
// and every datagram that arrives is read and thrown away. When the file goes, the network
// comes back; if the file said "rebind", the registered sockets first move to new local
// ports, as a NAT does after a long outage.
//
// Without the variable nothing of this runs: no thread, no wrapped socket, no registry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv/transport/endpoint_socket.hpp"
#include "zv/transport/outage_flag.hpp"
#include "zv/transport/udp/socket_counters.hpp"

namespace zv::transport::outage {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kOutageFileVariable = "ZV_TEST_OUTAGE_FILE";
inline constexpr std::chrono::milliseconds kOutagePollInterval{200};
inline constexpr std::chrono::seconds kOutageMaxLength{300};

// The switch: computed once, on first use (starting the watcher thread "zv-test-outage").
// The flag itself, true while an outage lasts, is `outage_active()` of outage_flag.hpp.
bool outage_enabled();

// An EndpointSocket that loses everything while `flag` is set.
class OutageSocket final : public EndpointSocket {
 public:
  explicit OutageSocket(std::shared_ptr<EndpointSocket> inner,
                        const std::atomic<bool>* flag = nullptr);

  std::string describe() const override;
  std::unique_ptr<WritablePoller> writable_poller() override;
  IoResult send_now(const Transmission& t) override;
  RecvPoll poll_receive(PollContext& cx, std::span<const std::span<std::uint8_t>> buffers,
                        std::span<RecvMeta> meta) override;
  std::expected<sockaddr_storage, std::error_code> local_address() const override;
  std::size_t send_segment_limit() const override;
  std::size_t receive_segment_limit() const override;
  bool allows_fragmentation() const override;

  const std::shared_ptr<EndpointSocket>& inner() const { return inner_; }

 private:
  std::shared_ptr<EndpointSocket> inner_;
  const std::atomic<bool>* flag_;
};

// Wraps `socket` in an OutageSocket when the facility is enabled; otherwise returns it.
std::shared_ptr<EndpointSocket> wrap_outage_socket(std::shared_ptr<EndpointSocket> socket);

// The socket stack of the host's listening endpoint, outermost first: OutageSocket (only
// while the facility is enabled), TransientFilterSocket counting into `counters`, and a
// RawUdpSocket bound to `local`.
std::expected<std::shared_ptr<EndpointSocket>, std::error_code> bind_listening_socket(
    const sockaddr_storage& local, std::shared_ptr<SocketCounters> counters);

enum class OutageTargetKind : std::uint64_t { SessionSocket = 0, RelayLegSocket = 1 };

// Something whose socket can move to a new local port: the session's socket holder or a
// relay leg. Answers the old and the new local port, or the error's text ("no endpoint").
class OutageTarget {
 public:
  virtual ~OutageTarget() = default;
  virtual std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> rebind_after_outage(
      Clock::time_point now) = 0;
};

// Targets to move at the end of a rebinding outage. Holds weak references only.
class OutageRegistry {
 public:
  void add(OutageTargetKind kind, std::weak_ptr<OutageTarget> target);
  // Moves every live target in registration order and logs one line per target; answers
  // the descriptions ("сокет сессии 1 → 2", "плечо relay 1 → 2", "ошибка: …").
  std::vector<std::string> rebind_all(Clock::time_point now);
  std::size_t size() const;

 private:
  struct Entry {
    OutageTargetKind kind;
    std::weak_ptr<OutageTarget> target;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

OutageRegistry& outage_registry();
// Registers a target with the process's registry; does nothing while the facility is off.
void register_outage_target(OutageTargetKind kind, std::weak_ptr<OutageTarget> target);

// The watcher's state machine; `poll` is one turn (the thread sleeps 200 ms between turns).
class OutageWatch {
 public:
  OutageWatch(std::filesystem::path path, std::atomic<bool>& flag, OutageRegistry& registry);
  void poll(Clock::time_point now);
  bool active() const { return active_; }
  bool auto_lifted() const { return auto_lifted_; }
  bool rebind() const { return rebind_; }

 private:
  void lift(Clock::time_point now);

  std::filesystem::path path_;
  std::atomic<bool>& flag_;
  OutageRegistry& registry_;
  bool active_ = false;
  bool rebind_ = false;
  bool auto_lifted_ = false;
  Clock::time_point start_{};
};

// The body of the watcher thread "zv-test-outage": looks at the file every poll interval
// until `stop` (the process's end).
void run_outage_watch(std::filesystem::path path, std::stop_token stop);

// A new non-blocking UDP socket of the family of `old_local`, bound to its IP address with
// port 0 and passed through wrap_outage_socket: the socket a relay leg's endpoint takes
// over when it moves to a new port.
std::expected<std::shared_ptr<EndpointSocket>, std::error_code> rebind_udp_socket(
    const sockaddr_storage& old_local);

}  // namespace zv::transport::outage

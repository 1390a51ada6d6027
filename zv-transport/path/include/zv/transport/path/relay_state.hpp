#pragma once
// The shared state of the path layer of one session: the relay binding, the send target,
// the direct source addresses accepted, counters, times and the path table. The socket's
// send and receive operations read its atomics only; the path table has its own mutex.
//
// Times named *_ms are milliseconds since `clock_start` (saturating at 2^64 - 2); where a
// field says "+1", the stored value is that time plus 1 so that 0 means none.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "zv/transport/notifier.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_table.hpp"
#include "zv/transport/path/socket_slot.hpp"
#include "zv/transport/path/task.hpp"

#include "zv/transport/relay_errors.hpp"

namespace zv::transport::path {

class SessionIo;
class QuicLeg;

enum class RelaySlot : std::uint8_t { Initiator = 0, Host = 1 };

// The reason a relay refuses a BIND or closes a slot (one byte; any unnamed byte is `Other`,
// 0xFF). The transport's relay errors use the same type.
using RelayCloseReason = ::zv::transport::RelayCloseReason;
inline RelayCloseReason close_reason_from_byte(std::uint8_t b) {
  return relay_close_reason_from_code(b);
}
// Names are string literals, so the pointer stays valid.
inline const char* close_reason_name(RelayCloseReason r) {
  return relay_close_reason_name(r).data();
}

inline constexpr std::uint8_t kRelayOpen = 254;  // `close_reason` while the relay session is open
inline constexpr std::uint64_t kUnset = ~std::uint64_t{0};
inline constexpr std::uint32_t kGateHeld = 0x8000'0000u;
inline constexpr std::size_t kValidatedSlots = 12;

// A new own mapping waiting for REBIND before it is used.
struct EchoRebind {
  sockaddr_storage mapping{};
  std::uint64_t rebind_ack = 0;  // `rebind_ack` when stored: a later BIND_ACK ends the wait
  Instant at{};
};

struct RelayState {
  sockaddr_storage relay{};
  std::shared_ptr<QuicLeg> leg;
  RelaySlot slot = RelaySlot::Host;
  std::uint32_t session_tag = 0;
  std::uint32_t max_kbps = 0;
  std::atomic<bool> peer_bound{false};
  std::atomic<std::uint8_t> close_reason{kRelayOpen};
  Notifier notify;
  std::atomic<std::uint64_t> data_sent{0};
  std::atomic<std::uint64_t> data_received{0};
  std::atomic<std::uint64_t> dropped{0};
  Instant clock_start{};
  std::atomic<std::uint64_t> last_received_ms{0};
  std::atomic<std::uint64_t> last_data_sent_ms{kUnset};
  std::atomic<std::uint64_t> rebind_ack{0};
  std::atomic<std::uint64_t> peer_relay_ms{0};
  std::atomic<std::uint32_t> swaps{0};
  std::weak_ptr<SessionIo> io;
  std::atomic<bool> direct_enabled{false};
  ObservedCell observed;
  std::mutex echo_nonce_mu;
  std::optional<std::uint64_t> echo_nonce;
  std::mutex echo_task_mu;
  std::shared_ptr<TaskHandle> echo_task;
  // Set when the socket's tasks are stopped: no path task or ECHO task starts from then on
  // (looked at under `paths_mu` and `echo_task_mu`).
  std::atomic<bool> tasks_stopped{false};
  std::atomic<bool> rebind_pending{false};
  std::array<std::atomic<PackedAddr>, kValidatedSlots> validated{};
  std::atomic<std::uint32_t> epoch{0};
  ProbeCounters path_counters;
  std::mutex paths_mu;
  PathTable paths;
  Notifier path_wake;
  std::shared_ptr<Notifier> writable_wake = std::make_shared<Notifier>();
  std::atomic<PackedAddr> send_slot{0};
  std::atomic<std::uint64_t> send_resume_ms{0};
  std::atomic<std::uint32_t> send_epoch{0};
  std::atomic<std::uint64_t> last_direct_sent_ms{kUnset};
  std::atomic<std::uint64_t> relay_rx_ms{0};
  std::atomic<std::uint64_t> line_relay_ms{0};
  std::atomic<std::uint64_t> relay_ping_sent_ms{kUnset};
  std::atomic<std::uint64_t> changed_ms{kUnset};
  std::atomic<std::uint64_t> relay_rtt_us{0};
  std::atomic<std::uint64_t> send_rtt_us{0};
  std::atomic<PackedAddr> failed_open{0};
  std::atomic<bool> confirm_pending{false};
  std::atomic<std::uint64_t> direct_tx_since{0};
  std::atomic<std::uint64_t> direct_auth_ms{0};
  std::atomic<std::uint8_t> regather{0};
  std::atomic<bool> echo_wanted{false};
  std::atomic<std::uint64_t> echo_hold_ms{0};
  std::mutex echo_rebind_mu;
  std::optional<EchoRebind> echo_rebind;
  std::atomic<bool> rebind_now{false};
  Notifier rebind_wake;
  // Starts a new ECHO exchange on the run time (set by the relay binding); without it the
  // path task is asked to (`echo_wanted`).
  std::function<void()> restart_echo;
  std::atomic<std::uint32_t> io_gate{0};

  // The monotonic clock of this state; tests replace it.
  std::function<Instant()> clock = [] { return Clock::now(); };

  RelayState(const sockaddr_storage& relay_addr, RelaySlot s, std::uint32_t tag, std::uint32_t kbps,
             bool bound, std::weak_ptr<SessionIo> session_io,
             std::function<Instant()> clock_fn = {});

  Instant now() const { return clock(); }
  // Whole milliseconds since `clock_start`, saturating at 2^64 - 2.
  std::uint64_t now_ms() const;
  std::uint64_t ms_at(Instant t) const;

  // The io gate: a send through the session socket enters (refused while the hold bit is
  // set) and leaves when done.
  bool gate_enter();
  void gate_leave();

  // Whether QUIC datagrams from this packed source are accepted.
  bool accepts_direct(PackedAddr a) const;
};

std::shared_ptr<RelayState> new_relay_state(const sockaddr_storage& relay, RelaySlot slot,
                                            std::uint32_t session_tag, std::uint32_t max_kbps,
                                            bool peer_bound, std::weak_ptr<SessionIo> io,
                                            std::function<Instant()> clock = {});

}  // namespace zv::transport::path

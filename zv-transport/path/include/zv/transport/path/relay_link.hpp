#pragma once
// The host's QUIC connection to a relay server: one leg object that outlives its
// connections (each with its own endpoint and UDP socket, so a reconnect shows the relay a
// new local port), its inbox of relay frames, the accounting of closures by the relay, and
// the ECHO probe that tests it.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zv/runtime/task.hpp"
#include "zv/transport/notifier.hpp"
#include "zv/transport/outage.hpp"
#include "zv/transport/path/relay_leg.hpp"
#include "zv/transport/quic.hpp"
#include "zv/transport/relay_errors.hpp"
#include "zv/transport/relay_leg_config.hpp"

namespace zv::transport::path {

struct LegConfig {
  sockaddr_storage addr{};
  std::string server_name;
};

inline constexpr std::chrono::milliseconds kLegHandshakeLimit{1500};
inline constexpr std::uint64_t kUnboundCloseCode = 3;
inline constexpr std::uint64_t kLegLiveMs = 10'000;

class QuicRelayLeg final : public QuicLeg,
                           public outage::OutageTarget,
                           public std::enable_shared_from_this<QuicRelayLeg> {
 public:
  QuicRelayLeg(LegConfig cfg, LegClientConfig client_config, std::uint64_t echo_base);
  // The current connection is closed with code 0.
  ~QuicRelayLeg() override;

  void leg_send_datagram(std::span<const std::uint8_t> frame) override;
  // leg_close: closes the current connection with `app_code` and forgets it.
  void close_connection(std::uint64_t app_code, std::string_view reason) override;
  void on_session_ack() override;
  // The simulated outage moves the leg to a new local port: a new connection.
  std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> rebind_after_outage(
      std::chrono::steady_clock::time_point now) override;

  const LegConfig cfg;
  const std::chrono::steady_clock::time_point clock_start;
  const LegClientConfig client_config;
  const std::uint64_t echo_base;

  std::uint64_t now_ms() const;
  // The current connection (empty when none).
  quic::Connection connection() const;
  std::optional<sockaddr_storage> local_addr() const;

  std::atomic<std::uint64_t> last_rx_ms{0};  // +1; 0 = never
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> app_sent{0};
  std::atomic<std::uint64_t> app_dropped{0};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> echo_sent{0};
  std::atomic<std::uint64_t> echo_counted_from{~std::uint64_t{0}};
  std::atomic<bool> echo_answered{false};
  Notifier echo_wake;  // a counted ECHO_REPLY arrived, or anything at all was received
  std::atomic<std::uint64_t> closes{0};
  std::atomic<std::uint64_t> closes_generation{0};
  std::mutex reopen_mu;
  std::optional<std::chrono::steady_clock::time_point> reopen_not_before;
  // One leg check or reopen at a time (the relay leg task's).
  std::atomic<bool> reconnecting{false};

  // What the connection of `gen` received: ECHO answers of the leg's probes are taken here,
  // everything else goes to the inbox.
  void on_datagram(std::uint64_t gen, std::vector<std::uint8_t> d);
  // Where the monitor of each new connection runs; without one, connections have none (their
  // datagrams and their end are still taken).
  std::optional<runtime::Executor> monitor_executor;

 private:
  friend std::expected<void, RelayError> leg_connect(QuicRelayLeg& leg,
                                                     const std::atomic<bool>* abandon);
  mutable std::mutex link_mu_;
  quic::Connection conn_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::vector<std::uint8_t> send_buf_;
};

// A new leg to `cfg` with its first connection; the monitors of its connections run on
// `monitor` when given.
std::expected<std::shared_ptr<QuicRelayLeg>, RelayError> open_relay_leg(
    LegConfig cfg, std::optional<runtime::Executor> monitor = std::nullopt);
// A new connection on the leg that replaces the current one (closed with code 1). Blocks
// for the handshake, at most 1.5 s. When `abandon` is set by the time the handshake is done,
// the new connection is closed (code 0) and the current one stays.
std::expected<void, RelayError> leg_connect(QuicRelayLeg& leg,
                                            const std::atomic<bool>* abandon = nullptr);
// The monitor of the connection of `generation`: every 250 ms a change in the UDP datagrams
// its endpoint received counts as a sign of life of the relay; every 10 s, and once at its
// end, a statistics record. Ends when the connection has ended, the leg has a newer
// connection, or the leg is gone.
runtime::Task<void> run_leg_monitor(std::weak_ptr<QuicRelayLeg> leg, std::uint64_t generation,
                                    quic::Connection conn, std::weak_ptr<quic::Endpoint> endpoint);
// A current connection without close reason that heard from the relay in the last 10 s.
bool leg_is_live(const QuicRelayLeg& leg);
// A connection of `generation` ended with `reason`; only the relay's code 3 (the leg was
// unbound) counts, once per generation. From the third closure in a row reopening waits
// 2, 4, 8, 16 s, then 30 s.
void note_leg_closed(QuicRelayLeg& leg, std::uint64_t generation, const quic::CloseInfo& reason);
// The pause before the next reopen after `closes` unbound closures in a row (0: none).
std::chrono::milliseconds reopen_pause(std::uint64_t closes);
// A BIND_ACK ends the streak of unbound closures.
void reset_leg_closes(QuicRelayLeg& leg);
// ECHOs on the leg, one per 100 ms (at once after any reception) until one counted is
// answered. Never gives up; the caller bounds it.
runtime::Task<void> echo_probe(std::shared_ptr<QuicRelayLeg> leg);

}  // namespace zv::transport::path

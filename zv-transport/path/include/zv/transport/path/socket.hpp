#pragma once
// The path socket: the one UDP socket that a session's QUIC endpoint sees. QUIC talks to a
// single virtual peer, 192.0.2.1 port 7400; underneath, each outgoing datagram goes over
// the current direct path or, framed as relay DATA, through the relay, and each incoming
// relay DATA payload, relay message, path probe and direct QUIC datagram from an accepted
// address is handed to its owner.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "zv/transport/endpoint_socket.hpp"
#include "zv/transport/path/relay_leg.hpp"
#include "zv/transport/path/relay_state.hpp"
#include "zv/transport/path/session_io.hpp"
#include "zv/transport/path/task.hpp"

namespace zv::transport::path {

class PathSocket final : public EndpointSocket {
 public:
  PathSocket(std::shared_ptr<SessionIo> io, std::shared_ptr<RelayState> state);
  // The socket ends: its tasks are aborted and, unless the relay has closed the session,
  // exactly one CLOSE (reason Normal) goes to the relay.
  ~PathSocket() override;

  const std::shared_ptr<SessionIo>& io() const { return io_; }
  const std::shared_ptr<RelayState>& state() const { return state_; }
  // Keeps the relay leg task's handle; only the first one is kept, and none once the socket's
  // tasks are stopped (false otherwise).
  bool attach_rebind_task(std::shared_ptr<TaskHandle> task);
  bool has_rebind_task() const;
  // The relay leg task's handle, taken by whoever stops the socket's tasks; no task is
  // attached after.
  std::shared_ptr<TaskHandle> take_rebind_task();

  std::string describe() const override;
  std::unique_ptr<WritablePoller> writable_poller() override;
  IoResult send_now(const Transmission& t) override;
  RecvPoll poll_receive(PollContext& cx, std::span<const std::span<std::uint8_t>> buffers,
                        std::span<RecvMeta> meta) override;
  std::expected<sockaddr_storage, std::error_code> local_address() const override;
  std::size_t send_segment_limit() const override { return 1; }
  std::size_t receive_segment_limit() const override { return 1; }
  bool allows_fragmentation() const override { return true; }

  static constexpr int kMaxTransientErrors = 16;

 private:
  std::shared_ptr<SessionIo> io_;
  std::shared_ptr<RelayState> state_;
  mutable std::mutex rebind_mu_;
  std::shared_ptr<TaskHandle> rebind_task_;
  bool rebind_closed_ = false;
};

// Sends one QUIC datagram to the send target `slot` (0: through the relay) through the
// session socket under the io gate. Would-block is reported; other failures are counted in
// `dropped` and reported as success (the datagram is lost, QUIC recovers it).
IoResult send_direct(RelayState& st, const SessionIo& io, PackedAddr slot,
                     std::span<const std::uint8_t> datagram);

// A path probe by its shape: 1200 or 64 bytes, kind 8 or 9, then "zvP".
bool is_probe_packet(std::span<const std::uint8_t> d);

// The probe receiver: a probe packet from a direct source, or through the relay (no source).
// While the table holds no path key every probe is refused and counted.
void handle_probe_packet(RelayState& st, const SessionIo& io, std::span<const std::uint8_t> packet,
                         const std::optional<sockaddr_storage>& from);

}  // namespace zv::transport::path

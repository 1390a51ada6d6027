#pragma once
// The send side of direct-path probing: the path task of one path socket (opening packets,
// then one scheduling round, then the PING it chose or a sleep until the round's wake-up
// time or a notification), the gated direct send, the relay send of a probe, and the ECHO
// task that asks the relay for the session socket's outside address.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "zv/runtime/task.hpp"
#include "zv/transport/path/recovery.hpp"
#include "zv/transport/path/relay_state.hpp"
#include "zv/transport/path/session_io.hpp"
#include "zv/transport/path/socket.hpp"
#include "zv/transport/path/task.hpp"

namespace zv::transport::path {

// A task of the path layer on its own strand; abort() cancels it there, join() awaits its end.
class PathLayerTask final : public TaskHandle {
 public:
  // Starts `task` on a new strand of `ex`.
  static std::shared_ptr<PathLayerTask> spawn(const runtime::Executor& ex,
                                              runtime::Task<void> task);
  void abort() override;
  bool finished() const;
  // Resumes once the task has ended (at once when it has). A task that its run time dropped
  // without running it to its end counts as ended. The caller's cancellation does not cut the
  // wait short: a cancelled task ends at its next step.
  runtime::Task<void> join() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Aborts a task of the path layer and, when it is one of ours, awaits its end.
runtime::Task<void> stop_and_join(std::shared_ptr<TaskHandle> task);

// Stops the tasks that work for `socket` (the relay leg task, the path task, the ECHO task) and
// awaits their end; none of them starts again for it. Its owner calls this before it lets the
// socket go, so that no task of the socket outlives the session on the run time (a task that
// waits holds the socket's state, and the state holds what wakes the task).
runtime::Task<void> stop_path_tasks(PathSocket& socket);

// The path task. It holds the state only while a step runs or waits; it ends when the state
// is gone, the relay session has a close reason, or the session socket is gone.
runtime::Task<void> run_path_task(std::weak_ptr<RelayState> state);
// Starts the path task unless one runs (`prober` of the table), and keeps its handle there.
void start_path_task(const runtime::Executor& ex, const std::shared_ptr<RelayState>& state);

// One direct datagram through the session socket under the io gate: while the gate is
// closed the send waits (1 ms steps), while the socket is full it waits for room. During a
// simulated outage nothing is sent and the send succeeds.
runtime::Task<IoResult> send_gated(RelayState& st, const UdpSocket& socket,
                                   std::span<const std::uint8_t> bytes, const sockaddr_storage& to);
// One relay frame: over the QUIC leg when there is one, else to the relay's address.
runtime::Task<IoResult> send_to_relay(RelayState& st, const UdpSocket& socket,
                                      std::span<const std::uint8_t> frame);

// The socket's IP time-to-live, read and set; tests put failing ones in.
struct TtlControl {
  std::function<std::expected<int, std::error_code>(int fd)> get;
  std::function<std::error_code(int fd, int ttl)> set;
  static TtlControl system();
};

// The opening packets to `targets`, in rounds of TTL 2 up to 4 (host) or 9 (client), with
// the socket's TTL restored afterwards. The number sent; 0 when the job was skipped.
runtime::Task<std::size_t> send_opening_packets(const std::shared_ptr<RelayState>& st,
                                                std::vector<sockaddr_storage> targets, PathKey key,
                                                TtlControl ttl = TtlControl::system());

// Releases the paths held for the ECHO answer (timed out: the answer never came).
using EchoHoldRelease = std::function<void(RelayState&, bool timed_out)>;

// The ECHO rounds at 0, 0.1, 0.3, 0.8, 1.3 s … after the start, while the state holds
// `nonce`; from the fourth round on only while an ECHO hold is in force.
runtime::Task<void> run_echo_task(std::weak_ptr<RelayState> state, std::uint64_t nonce,
                                  EchoHoldRelease release = {});
// A new ECHO exchange: a fresh nonce, the previous ECHO task aborted, a new one started.
// False when the random source failed or the socket's tasks are stopped (nothing changes then).
bool restart_echo_task(const runtime::Executor& ex, const std::shared_ptr<RelayState>& state,
                       EchoHoldRelease release = {});

// A new session socket after a dead tuple (without the table's lock): the old socket stays
// when the swap fails; with a QUIC leg a new ECHO exchange, without one a REBIND from the
// new socket. False when nothing was renewed.
bool renew_session_socket(const runtime::Executor& ex, const std::shared_ptr<RelayState>& st,
                          const SocketRenewal& r);

// The 64-byte ECHO frame with `nonce`.
std::array<std::uint8_t, 64> echo_frame(std::uint64_t nonce);

}  // namespace zv::transport::path

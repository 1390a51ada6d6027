#pragma once
// The streams the viewer opens on a session's connection, after its Control stream: the
// stream acceptor takes each one, lets Input streams through only after authentication, and
// hands Clipboard and Files streams to their owners; one input reader per Input stream turns
// its bytes into input ticks (input_frame.hpp) and offers them to the agent link.
//
//   scope.spawn(accept_session_streams(streams_context));
//
// Input that breaks the stream's rules closes the connection with 22 (FlowViolation). A
// stream that cannot be accepted (a preamble that does not read, an unknown channel) is
// dropped and the acceptor goes on; only the connection's end stops it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "service/connection/session_connection.hpp"
#include "service/gpu_floor/gpu_floor.hpp"
#include "service/session/input_frame.hpp"
#include "service/session/input_link.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

inline constexpr std::uint32_t kFlowViolation = 22;
// How long a tick waits for room in a full agent link: a tick of nothing but absolute
// pointer moves (or an empty one) is worth little once stale.
inline constexpr std::chrono::milliseconds kMoveTickWait{10};
inline constexpr std::chrono::milliseconds kInputTickWait{1000};
inline constexpr std::chrono::milliseconds kFullLinkRetry{1};

// How long `tick` may wait for room.
std::chrono::milliseconds tick_room_wait(const InputTick& tick) noexcept;

// The owners of the session's clipboard and file-transfer streams.
class SessionStreamOwners {
 public:
  virtual ~SessionStreamOwners() = default;
  virtual void clipboard_stream(SessionStreamPtr stream) = 0;
  // The clipboard side's look at a Files stream (the stream of a clipboard file transfer
  // it waits for): the stream back when it does not take it.
  virtual SessionStreamPtr claim_files_stream(SessionStreamPtr stream) = 0;
  virtual void files_stream(SessionStreamPtr stream) = 0;
};

// Owners that the session's media side gives later (the stream acceptor starts first);
// streams that come before are dropped.
class LateStreamOwners final : public SessionStreamOwners {
 public:
  void set(std::shared_ptr<SessionStreamOwners> owners);
  void clipboard_stream(SessionStreamPtr stream) override;
  SessionStreamPtr claim_files_stream(SessionStreamPtr stream) override;
  void files_stream(SessionStreamPtr stream) override;

 private:
  std::shared_ptr<SessionStreamOwners> current();
  std::mutex mu_;
  std::shared_ptr<SessionStreamOwners> owners_;
};

// The clipboard side's owners and the file jobs' owner as one: Clipboard streams and the
// clipboard's claim on Files streams go to the first, the Files streams it leaves to the second.
class JoinedStreamOwners final : public SessionStreamOwners {
 public:
  JoinedStreamOwners(std::shared_ptr<SessionStreamOwners> clipboard,
                     std::shared_ptr<SessionStreamOwners> files)
      : clipboard_(std::move(clipboard)), files_(std::move(files)) {}
  void clipboard_stream(SessionStreamPtr stream) override {
    if (clipboard_) clipboard_->clipboard_stream(std::move(stream));
  }
  SessionStreamPtr claim_files_stream(SessionStreamPtr stream) override {
    if (clipboard_) return clipboard_->claim_files_stream(std::move(stream));
    return stream;
  }
  void files_stream(SessionStreamPtr stream) override {
    if (files_) files_->files_stream(std::move(stream));
  }

 private:
  std::shared_ptr<SessionStreamOwners> clipboard_, files_;
};

struct SessionStreamsContext {
  SessionConnection connection;
  // Where input goes; none: ticks are parsed and dropped (no injection here).
  std::shared_ptr<InputLink> input;
  // Set once the viewer has passed authentication; set while the session is active.
  std::shared_ptr<std::atomic<bool>> authenticated;
  std::shared_ptr<std::atomic<bool>> active;
  // None: clipboard and file streams are dropped.
  std::shared_ptr<SessionStreamOwners> owners;
  // The GPU clock floor's activity board, while its worker runs.
  std::shared_ptr<GpuFloorShared> floor;
  // Where the input readers run (the session's scope, which outlives them).
  runtime::TaskScope* scope = nullptr;
};

runtime::Task<void> accept_session_streams(SessionStreamsContext context);
runtime::Task<void> read_input_stream(SessionStreamPtr stream, SessionStreamsContext context);

}  // namespace zv::host::service

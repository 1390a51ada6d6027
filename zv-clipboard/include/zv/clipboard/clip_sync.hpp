#pragma once
// The sync handle through which the host integration drives one clipboard engine: inbound
// messages go in on one channel, the engine's outputs for the integration come out of
// another, and the outputs for the clipboard itself go to the window side in the order
// produced. The engine's own loop (`ClipSyncLoop`) is what the clipboard thread runs; until
// that thread exists the loop is driven by the handle's owner, on its own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zv/clipboard/clip_engine.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::clipboard {

// Room of each channel; far above what one input produces.
inline constexpr std::size_t kClipChannelCapacity = 4096;

// The clipboard side: carries out the window outputs (announce, render answers, write,
// replace, clear, files on the clipboard). It may take the bytes of a render answer, which go
// nowhere else.
class ClipWindowSide {
 public:
  virtual ~ClipWindowSide() = default;
  virtual void apply(ClipOutput& o) = 0;
};

// A new owner token: a hash of the process id, a precise time and a process-wide count, so
// that no two engines (also of two processes) share one.
std::uint64_t new_owner_token();

// How long an answer of the secure-desktop probe stands for the pieces of one transfer.
inline constexpr MonoNs kSecureRecheckNs = 50 * kNsPerMs;

// When the loop asks the secure-desktop probe before a message from the peer. An offer and a
// request are rare, and each gets a fresh answer. A transfer is many pieces (1,024 for an
// image of 64 MiB) and the probe may cost a round trip to the X server or the system bus, so
// only its first and last pieces get a fresh answer and the others one at most
// `kSecureRecheckNs` old: a lock that begins during a transfer stops it within that time, and
// always before its bytes reach the clipboard. A lock notice counts as an answer.
class SecureRecheck {
 public:
  // Whether the probe must be asked before `msg` at `now`.
  bool due(const ClipInbound& msg, MonoNs now) const noexcept;
  // The secure-desktop state was learnt at `now`.
  void answered(MonoNs now) noexcept { asked_at_ = now; }

 private:
  std::optional<MonoNs> asked_at_;
};

class ClipSyncLoop {
 public:
  ClipSyncLoop(ClipboardSyncState state, SecureProbe probe,
               std::shared_ptr<Channel<ClipInbound>> inbound,
               std::shared_ptr<Channel<ClipOutput>> outbound, ClipboardBackend& backend,
               ClipWindowSide& window);

  // The thread is up: the engine becomes active with the clipboard's sequence number.
  void activate();
  // Handles every message waiting on the inbound channel, each at the time `clock` gives
  // when it is taken; a peer offer, data or request is preceded by a look at the secure
  // desktop (`SecureRecheck`).
  void drain_inbound(const std::function<MonoNs()>& clock);
  // The same, all at `now`.
  void drain_inbound(MonoNs now);
  // The debounced reaction to a local clipboard change whose burst began at `first_change`.
  void clipboard_update(MonoNs now, std::optional<MonoNs> first_change = std::nullopt);
  // The engine timer fired.
  void timer(MonoNs now);
  // A local program asks for a format of the peer's offer.
  void render(std::uint32_t format, MonoNs now);
  std::optional<MonoNs> deadline() const { return next_engine_deadline(state_); }
  bool stopped() const noexcept { return stop_; }
  const ClipboardSyncState& state() const noexcept { return state_; }
  // The clipboard thread clears `peer_content_on_clipboard` when the peer's content left it.
  ClipboardSyncState& state() noexcept { return state_; }

 private:
  void apply(ClipOutputs outputs);

  ClipboardSyncState state_;
  SecureProbe probe_;
  SecureRecheck recheck_;
  std::shared_ptr<Channel<ClipInbound>> inbound_;
  std::shared_ptr<Channel<ClipOutput>> outbound_;
  ClipboardBackend& backend_;
  ClipWindowSide& window_;
  bool stop_ = false;
};

class ClipboardSyncHandle {
 public:
  ClipboardSyncHandle(std::shared_ptr<Channel<ClipInbound>> inbound,
                      std::shared_ptr<Channel<ClipOutput>> outbound,
                      std::unique_ptr<ClipSyncLoop> loop);
  ClipboardSyncHandle(ClipboardSyncHandle&&) noexcept = default;
  ClipboardSyncHandle& operator=(ClipboardSyncHandle&&) = delete;
  // Release: `Shutdown` ends the engine's session (open work answered or cancelled).
  ~ClipboardSyncHandle();

  // False once the engine has stopped taking messages.
  bool submit_inbound(ClipInbound msg);
  Channel<ClipOutput>& outbound() noexcept { return *outbound_; }
  ClipSyncLoop& loop() noexcept { return *loop_; }

 private:
  std::shared_ptr<Channel<ClipInbound>> inbound_;
  std::shared_ptr<Channel<ClipOutput>> outbound_;
  std::unique_ptr<ClipSyncLoop> loop_;
};

// Starts the engine with `state` (built by `build_clipboard_state`) and activates it.
std::optional<ClipboardSyncHandle> spawn_clipboard_sync(ClipboardSyncState state, SecureProbe probe,
                                                        ClipboardBackend& backend,
                                                        ClipWindowSide& window);

}  // namespace zv::clipboard

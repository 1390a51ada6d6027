#pragma once
// The sync handle through which the host integration drives one clipboard engine: inbound
// messages go in on one channel, the engine's outputs for the integration come out of
// another, and the outputs for the clipboard itself go to the window side in the order
// produced. The engine's own loop (`ClipSyncLoop`) is what the clipboard thread runs; until
// that thread exists the loop is driven by the handle's owner, on its own thread.
#include <cstdint>
#include <memory>
#include <optional>

#include "clipboard/clip_engine.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::clipboard {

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

class ClipSyncLoop {
 public:
  ClipSyncLoop(ClipboardSyncState state, SecureProbe probe,
               std::shared_ptr<Channel<ClipInbound>> inbound,
               std::shared_ptr<Channel<ClipOutput>> outbound, ClipboardBackend& backend,
               ClipWindowSide& window);

  // The thread is up: the engine becomes active with the clipboard's sequence number.
  void activate();
  // Handles every message waiting on the inbound channel; a peer offer, data or request is
  // preceded by a fresh look at the secure desktop.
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

}  // namespace zv::host::clipboard

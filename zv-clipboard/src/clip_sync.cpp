/*
 * Feeds peer messages, clipboard changes, timer ticks and render requests to the sync engine and
 * distributes the outputs it returns. Window outputs are applied to the window side, the rest go
 * to the outbound channel, and FilesOnClipboard goes to both. Work happens only when the owner of
 * the loop calls in: submitting a message merely queues it until drain_inbound runs. The loop
 * keeps references to the backend and the window, so both must outlive it.
 */
#include "zv/clipboard/clip_sync.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "zv/app/log.hpp"

namespace zv::clipboard {

namespace {

constexpr std::string_view kSyncTarget = "zv_host::clipboard";

// Each step can be undone, so different inputs give different results.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

std::uint64_t new_owner_token() {
  static std::atomic<std::uint64_t> count{0};
  const auto t =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const auto pid = static_cast<std::uint64_t>(::getpid());
  // Separates tokens made by one process within the same clock tick. Relaxed order is enough,
  // since only the uniqueness of the number matters.
  const std::uint64_t n = count.fetch_add(1, std::memory_order_relaxed);
  return mix64(mix64(pid ^ mix64(t)) ^ n);
}

ClipSyncLoop::ClipSyncLoop(ClipboardSyncState state, SecureProbe probe,
                           std::shared_ptr<Channel<ClipInbound>> inbound,
                           std::shared_ptr<Channel<ClipOutput>> outbound, ClipboardBackend& backend,
                           ClipWindowSide& window)
    : state_(std::move(state)),
      probe_(std::move(probe)),
      inbound_(std::move(inbound)),
      outbound_(std::move(outbound)),
      backend_(backend),
      window_(window) {}

void ClipSyncLoop::activate() {
  activate_sync(state_, backend_.sequence_number());
}

void ClipSyncLoop::apply(ClipOutputs outputs) {
  for (auto& o : outputs) {
    const bool window = is_window_output(o);
    // The window sees the output first because the send below moves it away.
    if (window) window_.apply(o);
    if (window && !std::holds_alternative<out::FilesOnClipboard>(o)) continue;
    if (!outbound_->try_send(std::move(o))) {
      ZV_WARN(kSyncTarget, "clipboard: outbound channel full, output dropped");
    }
  }
}

// Offers and requests always need a fresh probe; data needs one on its first and last chunk and
// whenever the previous answer is too old. Other messages never ask.
bool SecureRecheck::due(const ClipInbound& msg, MonoNs now) const noexcept {
  if (std::holds_alternative<in::PeerOffer>(msg) || std::holds_alternative<in::PeerRequest>(msg))
    return true;
  const auto* d = std::get_if<in::PeerData>(&msg);
  if (d == nullptr) return false;
  if (!asked_at_ || d->chunk.offset == 0 || d->chunk.last) return true;
  // A clock that went back counts as an old answer.
  return now < *asked_at_ || now - *asked_at_ >= kSecureRecheckNs;
}

void ClipSyncLoop::drain_inbound(const std::function<MonoNs()>& clock) {
  while (!stop_) {
    auto r = inbound_->try_recv();
    if (!r) return;
    ClipInbound msg = std::move(*r);
    const MonoNs now = clock();
    // The probe's outcome enters the state before the message is handled, so the message is judged
    // by the current desktop.
    if (probe_ && recheck_.due(msg, now)) {
      apply(on_secure_desktop(state_, probe_(), now));
      recheck_.answered(now);
    }
    // Such a message carries an answer itself and postpones the next probe.
    if (std::holds_alternative<in::SecureDesktop>(msg)) recheck_.answered(now);
    // Set before handling: the shutdown is still processed, then the loop ends and leaves later
    // messages queued.
    if (std::holds_alternative<in::Shutdown>(msg)) stop_ = true;
    apply(handle_inbound(state_, std::move(msg), now, backend_));
  }
}

void ClipSyncLoop::drain_inbound(MonoNs now) {
  drain_inbound([now] { return now; });
}

void ClipSyncLoop::clipboard_update(MonoNs now, std::optional<MonoNs> first_change) {
  apply(on_clipboard_update(state_, now, backend_, probe_, first_change));
}

void ClipSyncLoop::timer(MonoNs now) {
  apply(on_timer_tick(state_, now));
}

void ClipSyncLoop::render(std::uint32_t format, MonoNs now) {
  apply(start_render_pull(state_, format, now));
}

ClipboardSyncHandle::ClipboardSyncHandle(std::shared_ptr<Channel<ClipInbound>> inbound,
                                         std::shared_ptr<Channel<ClipOutput>> outbound,
                                         std::unique_ptr<ClipSyncLoop> loop)
    : inbound_(std::move(inbound)), outbound_(std::move(outbound)), loop_(std::move(loop)) {}

ClipboardSyncHandle::~ClipboardSyncHandle() {
  // A moved-from handle has no channels either, so nothing below may run.
  if (!loop_) return;  // moved from
  // Messages queued earlier are handled before the shutdown, and the channels close only after
  // that.
  if (inbound_->try_send(in::Shutdown{})) loop_->drain_inbound(0);
  inbound_->close();
  outbound_->close();
}

bool ClipboardSyncHandle::submit_inbound(ClipInbound msg) {
  if (loop_->stopped()) return false;
  return static_cast<bool>(inbound_->try_send(std::move(msg)));
}

std::optional<ClipboardSyncHandle> spawn_clipboard_sync(ClipboardSyncState state, SecureProbe probe,
                                                        ClipboardBackend& backend,
                                                        ClipWindowSide& window) {
  auto inbound = std::make_shared<Channel<ClipInbound>>(kClipChannelCapacity);
  auto outbound = std::make_shared<Channel<ClipOutput>>(kClipChannelCapacity);
  // The channels are copied here, not moved, because the handle needs the same two.
  auto loop = std::make_unique<ClipSyncLoop>(std::move(state), std::move(probe), inbound, outbound,
                                             backend, window);
  loop->activate();
  return ClipboardSyncHandle(std::move(inbound), std::move(outbound), std::move(loop));
}

}  // namespace zv::clipboard

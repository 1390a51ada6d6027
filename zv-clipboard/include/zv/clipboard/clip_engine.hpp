#pragma once
// The clipboard synchronisation engine: a state machine without I/O that keeps the local
// clipboard in step with the peer's. Every input (a peer message, a local snapshot, a walk
// result, a time, a pause) is a call on `ClipboardSyncState` that returns the outputs, in
// order, for the peer, for the host integration and for the clipboard (window) side. The
// engine never reads a clock: every call that needs the time takes `now`.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zv/clipboard/clip_bytes.hpp"
#include "zv/clipboard/clip_types.hpp"
#include "zv/clipboard/clip_walk.hpp"
#include "zv/proto/messages.hpp"

namespace zv::clipboard {

using Bytes = std::vector<std::uint8_t>;

// ---- the local clipboard as the window side reads it ----

struct SnapshotFormat {
  std::uint64_t size = 0;
  std::uint32_t kind = 0;
  bool operator==(const SnapshotFormat&) const = default;
};

struct ClipboardSnapshot {
  std::uint32_t sequence = 0;
  bool owned = false;  // this window put the content there
  std::optional<std::array<std::uint8_t, 16>> marker;
  bool exclude_present = false;
  bool viewer_ignore_present = false;
  bool history_present = false;
  std::uint32_t history_value = 0;
  bool cloud_present = false;
  std::uint32_t cloud_value = 0;
  std::optional<std::string> text;  // UTF-8
  bool text_too_large = false;
  std::vector<SnapshotFormat> formats;  // html, rtf, png, dib with their sizes
  std::vector<std::string> files;

  // The content asks not to be monitored.
  bool excluded() const noexcept {
    return exclude_present || viewer_ignore_present || (history_present && history_value == 0) ||
           (cloud_present && cloud_value == 0);
  }
};

// What reading one format gave.
struct FormatRead {
  enum class Kind : std::uint8_t { Data, NotAvailable, TooLarge, CouldNotOpen };
  Kind kind = Kind::NotAvailable;
  Bytes bytes;
};

// The clipboard as the engine reads it (the window side implements it).
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual std::uint32_t sequence_number() = 0;
  // Whether the next snapshot may read content at all.
  virtual void set_read_allowed(bool allowed) = 0;
  // Nothing when the clipboard could not be opened.
  virtual std::optional<ClipboardSnapshot> snapshot() = 0;
  virtual FormatRead read_format(std::uint32_t kind, std::uint64_t max_bytes) = 0;
};

// ---- inbound messages, in the order of their kinds ----

namespace in {
struct PeerOffer {
  proto::ClipboardFormatList offer;
};
struct PeerData {
  std::uint32_t tid = 0;  // the transfer's tid (its stream's)
  proto::ClipboardData chunk;
};
struct TransferStopped {
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
};
struct PeerRequest {
  proto::ClipboardDataRequest request;
};
struct PeerRefusal {
  std::uint32_t code = 0;
};
struct SecureDesktop {
  bool on = false;
};
struct Pause {
  bool on = false;
};
struct FilesWalked {
  std::uint32_t tid = 0;
  ClipWalkResult result;
};
struct FetchFiles {
  std::uint32_t tid = 0;
};
struct PeerFileGroup {
  std::uint32_t tid = 0;
};
struct Wake {};
struct Shutdown {};
}  // namespace in

using ClipInbound = std::variant<in::PeerOffer, in::PeerData, in::TransferStopped, in::PeerRequest,
                                 in::PeerRefusal, in::SecureDesktop, in::Pause, in::FilesWalked,
                                 in::FetchFiles, in::PeerFileGroup, in::Wake, in::Shutdown>;

// ---- outputs, in the order of their kinds ----

namespace out {
struct SendOffer {
  proto::ClipboardFormatList offer;
  bool operator==(const SendOffer&) const = default;
};
struct SendDataChunk {
  proto::ClipboardData chunk;
  bool operator==(const SendDataChunk&) const = default;
};
// Whole data; the host integration cuts it into chunks of at most 65536 bytes.
struct SendData {
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
  Bytes bytes;
  bool operator==(const SendData&) const = default;
};
struct SendRequest {
  proto::ClipboardDataRequest request;
  bool operator==(const SendRequest&) const = default;
};
// Answers the peer's oldest open request.
struct RefuseRequest {
  std::uint32_t code = 0;
  bool operator==(const RefuseRequest&) const = default;
};
struct CancelData {
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
  bool operator==(const CancelData&) const = default;
};
struct StopTransfer {
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
  std::uint32_t code = 0;
  bool operator==(const StopTransfer&) const = default;
};
struct AnnounceOffer {
  std::vector<std::uint32_t> kinds;
  std::uint32_t tid = 0;
  std::uint64_t owner_token = 0;
  std::uint64_t generation = 0;
  bool operator==(const AnnounceOffer&) const = default;
};
struct RenderText {
  std::optional<std::string> text;
  bool operator==(const RenderText&) const = default;
};
struct RenderBytes {
  std::optional<PieceBytes> bytes;  // in the pieces the peer sent
  bool operator==(const RenderBytes&) const = default;
};
struct WriteData {
  std::uint32_t format = 0;
  Bytes bytes;
  bool operator==(const WriteData&) const = default;
};
struct ReplaceOwnWithText {
  std::string text;
  bool operator==(const ReplaceOwnWithText&) const = default;
};
struct ClearOwn {
  bool operator==(const ClearOwn&) const = default;
};
struct DirectionViolation {
  bool operator==(const DirectionViolation&) const = default;
};
struct WalkFiles {
  std::vector<std::string> paths;
  std::uint32_t tid = 0;
  std::uint32_t entry_limit = 0;
  bool operator==(const WalkFiles&) const = default;
};
struct ServeFiles {
  std::uint32_t tid = 0;
  bool operator==(const ServeFiles&) const = default;
};
struct FilesOnClipboard {
  bool present = false;
  std::uint32_t tid = 0;
  std::uint64_t size_hint = 0;
  bool operator==(const FilesOnClipboard&) const = default;
};
struct FilesRefused {
  std::uint32_t tid = 0;
  std::uint32_t code = 0;
  bool operator==(const FilesRefused&) const = default;
};
// reason: 0 entries, 1 bytes, 2 list, 3 time.
struct LocalFilesTooBig {
  std::uint64_t limit = 0;
  std::uint32_t tid = 0;
  std::uint8_t reason = 0;
  bool operator==(const LocalFilesTooBig&) const = default;
};
// reason: 0 entries, 1 bytes, 2 list, 3 time, 255 other.
struct PeerFilesTooLarge {
  std::uint32_t tid = 0;
  std::uint8_t reason = 0;
  bool operator==(const PeerFilesTooLarge&) const = default;
};
// What the clipboard thread tells the host integration about the clipboard itself: the
// peer's offer is on the clipboard (with its tid), or the clipboard stopped or started
// opening again.
struct ClipboardNotice {
  enum class Kind : std::uint8_t { Announced, Unavailable, Available };
  Kind kind = Kind::Announced;
  std::uint32_t tid = 0;
  bool operator==(const ClipboardNotice&) const = default;
};
}  // namespace out

using ClipOutput =
    std::variant<out::SendOffer, out::SendDataChunk, out::SendData, out::SendRequest,
                 out::RefuseRequest, out::CancelData, out::StopTransfer, out::AnnounceOffer,
                 out::RenderText, out::RenderBytes, out::WriteData, out::ReplaceOwnWithText,
                 out::ClearOwn, out::DirectionViolation, out::WalkFiles, out::ServeFiles,
                 out::FilesOnClipboard, out::FilesRefused, out::LocalFilesTooBig,
                 out::PeerFilesTooLarge, out::ClipboardNotice>;
using ClipOutputs = std::vector<ClipOutput>;

// Outputs the window side carries out (FilesOnClipboard goes to both sides).
bool is_window_output(const ClipOutput& o) noexcept;
// A short one-line form for logs and test failures.
std::string describe(const ClipOutput& o);

// ---- the engine state ----

enum class WaitMode : std::uint8_t { Lazy, Eager, Pull };
std::string_view wait_mode_name(WaitMode m) noexcept;

struct ClipWait {
  MonoNs started = 0;
  MonoNs progress = 0;
  WaitMode mode = WaitMode::Lazy;
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
  bool request_sent = false;
};
// When a wait gives up: the earlier of its whole span and 10 s after the last progress.
MonoNs wait_deadline(const ClipWait& w) noexcept;

struct RequestEntry {
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
  std::uint8_t state = 0;  // 0 pending, 1 answered or given up
  bool operator==(const RequestEntry&) const = default;
};

struct PeerFilesSummary {
  bool present = false;
  std::uint32_t tid = 0;
  std::uint64_t size_hint = 0;
};

struct AppliedPeerOffer {
  std::vector<std::uint32_t> formats;     // announced, text first
  std::vector<std::uint64_t> size_hints;  // of each announced format
  MonoNs applied_at = 0;
  std::uint32_t tid = 0;
  bool text_eager = false;
  bool has_text = false;
};

struct IncomingTransfer {
  PieceBytes bytes;
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
};

struct CachedText {
  std::string text;
  std::uint32_t tid = 0;
};

struct PendingChange {
  ClipboardSnapshot snapshot;
  MonoNs first_seen = 0;
};

struct LocalOffer {
  std::vector<std::uint32_t> kinds;  // rich kinds offered; text is `has_text`
  std::optional<std::uint32_t> serving;
  std::uint32_t tid = 0;
  std::uint32_t sequence = 0;
  std::uint32_t reads = 0;
  bool has_text = false;
  bool has_files = false;
};

struct PendingFilesOffer {
  proto::ClipboardFormatList offer;
  std::optional<Bytes> text;  // eager text pushed with the offer
  MonoNs walk_started = 0;
  std::uint32_t tid = 0;
};

struct ClipboardSyncState {
  // Policy and identity.
  ClipboardSide side = ClipboardSide::Host;
  std::uint8_t direction = 3;
  std::uint64_t owner_token = 0;
  bool accept_rich_formats = true;
  bool eager = false;
  bool files_enabled = false;
  // Limits, kept across a session end.
  std::uint32_t max_format_bytes = 0;
  std::uint64_t max_file_group_bytes = 0;
  std::uint32_t max_file_entries = 0;
  std::uint64_t max_inline_bytes = kMaxInlineText;
  // Activity.
  bool active = false;
  bool secure = false;
  bool paused = false;
  bool peer_text_live = false;
  bool cached_text_written = false;
  bool peer_content_on_clipboard = false;
  bool dropped_on_secure = false;
  // Counters.
  std::uint32_t last_peer_tid = 0;
  std::uint32_t offer_tid = 0;
  std::uint32_t last_sequence = 0;
  std::uint64_t generation = 0;
  // Peer side.
  PeerFilesSummary peer_files;
  std::deque<std::uint32_t> pull_queue;
  std::deque<RequestEntry> request_history;
  std::optional<AppliedPeerOffer> peer_offer;
  std::optional<IncomingTransfer> incoming_transfer;
  std::optional<CachedText> cached_text;
  std::optional<proto::ClipboardFormatList> deferred_offer;
  std::optional<ClipWait> render_wait;
  std::optional<ClipWait> pull_wait;
  // Local side.
  std::optional<PendingChange> pending_change;
  std::optional<LocalOffer> local_offer;
  std::optional<PendingFilesOffer> pending_files_offer;
  std::optional<MonoNs> last_offer_sent;
};

// What a clipboard session gives the engine at start.
struct ClipSessionSettings {
  ClipboardDirection direction = ClipboardDirection::Both;
  std::uint64_t max_inline_bytes = kMaxInlineText;
  std::uint32_t max_format_bytes = static_cast<std::uint32_t>(kMaxFormatBytes);
  std::uint64_t max_file_group_bytes = 0;
  std::uint32_t max_file_entries = kMaxFileEntries;
  bool files_enabled = false;
  std::uint32_t first_offer_tid = 0;
  bool paused = false;
};

// The host integration's state for a session: side Host, lazy mode, rich formats taken,
// the session's limits (text capped to 1 MiB) and pause state.
ClipboardSyncState build_clipboard_state(const ClipSessionSettings& settings,
                                         std::uint64_t owner_token,
                                         ClipboardSide side = ClipboardSide::Host);

// The 16-byte marker of an announcement or offer: owner token, then generation, little-endian.
std::array<std::uint8_t, 16> owner_marker(std::uint64_t owner_token, std::uint64_t generation);

// Answers whether the secure desktop or a locked session is in front.
using SecureProbe = std::function<bool()>;

// ---- engine operations (all on the clipboard thread) ----

ClipOutputs handle_inbound(ClipboardSyncState& s, ClipInbound msg, MonoNs now,
                           ClipboardBackend& backend);
// The window thread came up: active, with the clipboard's sequence number.
void activate_sync(ClipboardSyncState& s, std::uint32_t sequence);
// The debounced reaction to a local change: asks the probe, reads a snapshot. `first_change`
// is when the window thread saw the burst's first change (its own debounce started there), so
// that the offer's debounce counts from the change and not again from the snapshot; absent or
// later than `now`, the snapshot's time is taken.
ClipOutputs on_clipboard_update(ClipboardSyncState& s, MonoNs now, ClipboardBackend& backend,
                                const SecureProbe& probe,
                                std::optional<MonoNs> first_change = std::nullopt);
void on_local_snapshot(ClipboardSyncState& s, ClipboardSnapshot snap, MonoNs now);
ClipOutputs on_timer_tick(ClipboardSyncState& s, MonoNs now);
// A local program asked for a format of the peer's offer (the start of a render wait).
ClipOutputs start_render_pull(ClipboardSyncState& s, std::uint32_t format, MonoNs now);
ClipOutputs on_secure_desktop(ClipboardSyncState& s, bool on, MonoNs now);
ClipOutputs set_paused(ClipboardSyncState& s, bool on, MonoNs now);
ClipOutputs end_clip_session(ClipboardSyncState& s);
std::optional<MonoNs> next_engine_deadline(const ClipboardSyncState& s);

// Bytes the engine holds of the peer's content (the open transfer and the cached text).
std::size_t held_peer_bytes(const ClipboardSyncState& s) noexcept;

}  // namespace zv::clipboard

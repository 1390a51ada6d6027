/*
 * Runs an X11 clipboard connection on a thread of its own with the sync engine on top. Each round
 * waits for events, a wakeup or a deadline, serves requests, drains peer messages, ticks the
 * engine, reports a settled clipboard change and then deals with files. Peer content is offered by
 * target name and fetched only when a program asks for it. File pastes run on workers that leave
 * their result under the offer's mutex and post the wakeup. Other threads reach the window through
 * the channels, the wakeup and the mutex-guarded file source.
 */
#include "zv/clipboard/clip_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "zv/app/log.hpp"
#include "zv/clipboard/clip_formats.hpp"
#include "zv/clipboard/clip_sync.hpp"
#include "zv/clipboard/vfile_paste.hpp"
#include "zv/platform/x11_clipboard.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/text/utf8.hpp"

namespace zv::clipboard {

namespace x11 = zv::platform::x11;

namespace {

constexpr std::string_view kWinTarget = "zv_host::clipboard";
// How long the owner has to answer TARGETS before the clipboard counts as not opening.
constexpr auto kOpenBound = std::chrono::milliseconds(500);
// How long one wait for the owner's data (or its next INCR chunk) may take.
constexpr auto kReadBound = std::chrono::milliseconds(2000);
constexpr std::uint64_t kMaxSnapshotText = 2097154;
constexpr std::size_t kMaxFileListBytes = 16777216;
constexpr MonoNs kMaxEngineTimerNs = 60000 * kNsPerMs;
constexpr MonoNs kRenderBridgeNs = 30 * kNsPerSec;
// Failures in a row before the peer side is told; one success restarts the count.
constexpr int kFailuresReported = 3;

constexpr std::string_view kOwnerTarget = "ZV_CLIPBOARD_OWNER";
// The files offer: the URIs of the pasted copies (a paste), and the descriptor bytes.
constexpr std::string_view kUriListTarget = "text/uri-list";
constexpr std::string_view kGnomeFilesTarget = "x-special/gnome-copied-files";
constexpr std::string_view kDescriptorTarget = "FileGroupDescriptorW";
// Both names are offered, and a snapshot takes the first one present, so the order is a
// preference.
constexpr std::string_view kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8"};

// The engine's deadlines, the debounce and the render limit are compared with each other, so all
// must come from this one steady clock.
MonoNs mono_now() {
  return static_cast<MonoNs>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// Empty for kinds without a single target, such as text; callers take empty as nothing to read or
// offer.
std::string_view target_of(std::uint32_t k) {
  switch (k) {
    case kind::kHtml:
      return "text/html";
    case kind::kRtf:
      return "text/rtf";
    case kind::kPng:
      return "image/png";
    case kind::kDib:
      return "image/bmp";
    default:
      return {};
  }
}

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::ranges::find(v, s) != v.end();
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Up to the first 0 byte.
Bytes before_nul(Bytes b) {
  if (auto z = std::ranges::find(b, std::uint8_t{0}); z != b.end()) b.erase(z, b.end());
  return b;
}

// The engine kind a requested target is rendered from, with the announced kinds.
std::optional<std::uint32_t> kind_for_target(const std::vector<std::uint32_t>& announced,
                                             std::string_view target) {
  auto on = [&](std::uint32_t k) { return std::ranges::find(announced, k) != announced.end(); };
  if ((target == kTextTargets[0] || target == kTextTargets[1]) && on(kind::kText)) {
    return kind::kText;
  }
  for (const std::uint32_t k : {kind::kHtml, kind::kRtf, kind::kPng, kind::kDib}) {
    if (target == target_of(k) && on(k)) return k;
  }
  // Reached only when no DIB was announced: a bitmap request is then met from the PNG, and
  // convert_for does the conversion.
  if (target == "image/bmp" && on(kind::kPng)) return kind::kPng;
  return std::nullopt;
}

}  // namespace

// State held in common by the public object and the thread. The thread's body has only a bare
// pointer to it, so the thread must be joined before the last owner lets go.
struct ClipboardWindow::Shared {
  std::shared_ptr<Channel<ClipInbound>> inbound =
      std::make_shared<Channel<ClipInbound>>(kClipChannelCapacity);
  std::shared_ptr<Channel<ClipOutput>> outbound =
      std::make_shared<Channel<ClipOutput>>(kClipChannelCapacity);
  std::shared_ptr<x11::Wakeup> wake;
  runtime::EdgeThread thread;
  std::filesystem::path clip_root;
  // Guards source, which is set from outside while the thread reads it.
  std::mutex source_mu;
  std::shared_ptr<VfileSource> source;
};

namespace {

// The clipboard as the engine reads and writes it, and the thread's loop around it.
class X11Window final : public ClipboardBackend, public ClipWindowSide {
 public:
  X11Window(x11::ClipboardConnection clip, ClipboardWindow::Shared& shared)
      : clip_(std::move(clip)), shared_(shared) {
    // Paste folders a crash left behind go before the thread reports that it is up.
    clip_root_ = shared_.clip_root.empty() ? default_clip_root() : shared_.clip_root;
    // A failure here only rules out files; text and images still work.
    clip_root_ready_ = prepare_clip_root(clip_root_);
  }

  void run(ClipboardSyncState state, SecureProbe probe) {
    // Must be read before the state is moved into the loop.
    rich_ = state.max_format_bytes != 0;
    loop_.emplace(std::move(state), std::move(probe), shared_.inbound, shared_.outbound, *this,
                  *this);
    loop_->activate();
    while (!loop_->stopped() && !clip_.lost()) {
      clip_.wait(timeout(mono_now()));
      step(mono_now());
    }
    // Programs waiting for a paste are refused and the workers joined before the selection is
    // given up.
    end_files();
    clip_.disown();
  }

  // ---- ClipboardBackend ----
  std::uint32_t sequence_number() override { return clip_.sequence(); }
  void set_read_allowed(bool allowed) override { read_allowed_ = allowed; }

  // nullopt means that the clipboard could not be read, while a snapshot without content means
  // that it is empty, our own or not allowed to be read. The engine needs this difference.
  std::optional<ClipboardSnapshot> snapshot() override {
    ClipboardSnapshot snap;
    snap.sequence = clip_.sequence();
    snap.owned = clip_.owned();
    // The sequence and ownership are still reported, and this path counts as a working clipboard
    // because nothing had to be asked.
    if (snap.owned || !read_allowed_) {
      note_works();
      return snap;
    }
    auto targets = clip_.targets(kOpenBound);
    if (!targets && targets.error() == x11::SelectionFailure::NoOwner) {
      note_works();
      return snap;  // an empty clipboard
    }
    if (!targets) {
      note_failure();
      return std::nullopt;
    }
    note_works();
    const auto& t = *targets;
    if (has(t, kOwnerTarget)) {
      // A shorter answer is no marker; anything past 16 bytes is ignored.
      if (auto m = clip_.read(kOwnerTarget, 64, kReadBound); m && m->size() >= 16) {
        std::array<std::uint8_t, 16> mk{};
        std::memcpy(mk.data(), m->data(), 16);
        snap.marker = mk;
      }
    }
    snap.exclude_present = has(t, "ExcludeClipboardContentFromMonitorProcessing");
    snap.viewer_ignore_present = has(t, "Clipboard Viewer Ignore");
    // Presence is recorded even when the value cannot be read; the value then keeps the snapshot's
    // default.
    auto dword = [&](std::string_view name, bool& present, std::uint32_t& value) {
      if (!has(t, name)) return;
      present = true;
      auto b = clip_.read(name, 64, kReadBound);
      if (b && b->size() >= 4) {
        value = static_cast<std::uint32_t>((*b)[0]) | (static_cast<std::uint32_t>((*b)[1]) << 8) |
                (static_cast<std::uint32_t>((*b)[2]) << 16) |
                (static_cast<std::uint32_t>((*b)[3]) << 24);
      }
    };
    dword("CanIncludeInClipboardHistory", snap.history_present, snap.history_value);
    dword("CanUploadToCloudClipboard", snap.cloud_present, snap.cloud_value);
    if (has(t, "x-kde-passwordManagerHint")) {
      auto b = clip_.read("x-kde-passwordManagerHint", 64, kReadBound);
      // Joins the exclusion flag, so the return below covers it too. The comparison is exact, with
      // no allowance for a trailing byte.
      if (b && std::string_view(reinterpret_cast<const char*>(b->data()), b->size()) == "secret") {
        snap.exclude_present = true;
      }
    }
    // Leaves before any content is read, so excluded text, images and files never enter the
    // snapshot.
    if (snap.excluded()) return snap;
    for (const auto name : kTextTargets) {
      if (!has(t, name)) continue;
      auto b = clip_.read(name, kMaxSnapshotText, kReadBound);
      // Oversized text is reported apart from missing text, which leaves both fields untouched.
      if (!b && b.error() == x11::SelectionFailure::TooLarge) {
        snap.text_too_large = true;
      } else if (b) {
        Bytes text = before_nul(std::move(*b));
        if (text::is_valid_utf8(std::span<const std::uint8_t>(text))) {
          snap.text = std::string(text.begin(), text.end());
        }
      }
      // The first offered text target decides, even if its read failed or it was not valid UTF-8.
      break;
    }
    if (rich_) {
      const std::uint64_t cap = loop_->state().max_format_bytes;
      for (const std::uint32_t k : {kind::kHtml, kind::kRtf, kind::kPng, kind::kDib}) {
        if (!has(t, target_of(k))) continue;
        // X has no size query: the data is measured by reading it (up to one byte past the cap).
        auto r = read_kind(k, cap + 1);
        if (r.kind == FormatRead::Kind::TooLarge) {
          // cap + 1 stands for any size above the cap; the true size is not known.
          snap.formats.push_back({cap + 1, k});
        } else if (r.kind == FormatRead::Kind::Data && !r.bytes.empty()) {
          snap.formats.push_back({r.bytes.size(), k});
        }
      }
    }
    if (has(t, "text/uri-list")) {
      // A failed read or a rejected list leaves the snapshot without files and keeps the rest.
      if (auto b = clip_.read("text/uri-list", kMaxFileListBytes, kReadBound)) {
        if (auto paths = parse_uri_list(*b)) snap.files = std::move(*paths);
      }
    }
    return snap;
  }

  FormatRead read_format(std::uint32_t k, std::uint64_t max_bytes) override {
    // Ownership may have changed since the snapshot; our own offer is not read back.
    if (clip_.owned()) return {};
    return read_kind(k, max_bytes);
  }

  // ---- ClipWindowSide ----
  void apply(ClipOutput& o) override {
    if (const auto* f = std::get_if<out::FilesOnClipboard>(&o)) {
      // Applied after this call's outputs, outside render waits; a newer one replaces it.
      pending_files_ = *f;
      // An announcement saved for the earlier files change no longer applies. The files output
      // must therefore arrive before the announcement that belongs to it.
      saved_announce_.reset();
      return;
    }
    if (const auto* a = std::get_if<out::AnnounceOffer>(&o);
        a && pending_files_ && pending_files_->present && pending_files_->tid == a->tid) {
      saved_announce_ = *a;  // its formats travel with the files offer
      return;
    }
    if (const auto* t = std::get_if<out::RenderText>(&o)) {
      // An answer that comes after the wait has ended finds no slot and is dropped. An answer
      // without text still ends the wait, and the program is then refused.
      if (render_ && !render_->done) {
        render_->done = true;
        if (t->text) render_->bytes = Bytes(t->text->begin(), t->text->end());
      }
      return;
    }
    if (auto* b = std::get_if<out::RenderBytes>(&o)) {
      if (render_ && !render_->done) {
        render_->done = true;
        render_->bytes = std::move(b->bytes);  // the image in its pieces: taken, not copied
      }
      return;
    }
    if (std::holds_alternative<out::AnnounceOffer>(o) ||
        std::holds_alternative<out::ReplaceOwnWithText>(o) ||
        std::holds_alternative<out::ClearOwn>(o)) {
      // Writing now would change the selection and the announced kinds under the request being
      // served.
      if (render_) {
        deferred_.push_back(o);  // the pasting program is still waiting for its data
        return;
      }
      write(o);
    }
  }

 private:
  // The answer to the one render in progress: done with no bytes means that the peer had nothing
  // to give.
  struct RenderSlot {
    bool done = false;
    std::optional<PieceBytes> bytes;
  };

  // Returns nullopt when neither the engine nor the debounce has a deadline; the wait is then
  // ended by an event or a wakeup.
  std::optional<std::chrono::nanoseconds> timeout(MonoNs now) const {
    std::optional<MonoNs> at;
    if (auto d = loop_->deadline()) {
      // The engine timer: whole milliseconds, at least 1 and at most 60000.
      MonoNs wait = *d > now ? *d - now : 0;
      // Rounded up so that the wait does not end before the deadline: 1.2 ms left becomes 2 ms, 0
      // becomes 1 ms and 90 s becomes 60 s, after which the deadline is looked at again.
      wait = std::clamp<MonoNs>((wait + kNsPerMs - 1) / kNsPerMs * kNsPerMs, kNsPerMs,
                                kMaxEngineTimerNs);
      at = now + wait;
    }
    // The earlier of the two deadlines wins.
    if (update_pending_) at = at ? std::min(*at, debounce_at_) : debounce_at_;
    if (!at) return std::nullopt;
    return std::chrono::nanoseconds(*at > now ? *at - now : 0);
  }

  void step(MonoNs now) {
    auto ev = clip_.pump();
    on_events(ev, now);
    // May block for up to 30 seconds while the peer is asked, which is why the time is read again
    // below.
    for (const auto& r : ev.requests) serve(r);
    loop_->drain_inbound(mono_now);
    now = mono_now();
    if (auto d = loop_->deadline(); d && *d <= now) loop_->timer(now);
    if (update_pending_ && now >= debounce_at_) {
      // Cleared before the update runs, so a change seen later starts a burst of its own.
      update_pending_ = false;
      // The burst is already 100 ms old: the offer is not held back for another 100 ms.
      loop_->clipboard_update(now, debounce_at_ - kDebounceNs);
    }
    // Runs after the engine's outputs, when a files change and the announcement that goes with it
    // have both been collected.
    if (pending_files_ && !render_) apply_files_change();
    poll_files();
  }

  void on_events(const x11::ClipboardEvents& ev, MonoNs now) {
    // The first change fixes the moment and later ones do not move it: changes at 0, 40 and 80 ms
    // give one update at 100 ms.
    if (ev.owner_changes > 0 && !update_pending_) {
      update_pending_ = true;
      debounce_at_ = now + kDebounceNs;
    }
    // Another program owns the clipboard now; with no announced kinds left, a late request is
    // refused instead of being pulled from the peer.
    if (ev.lost_ownership) {
      loop_->state().peer_content_on_clipboard = false;
      announced_.clear();
    }
  }

  // A program asks for a target of the peer's offer: fetched from the peer while it waits.
  void serve(const x11::HeldSelectionRequest& r) {
    // Only the three file targets go this way; text and images offered beside the files take the
    // normal render below.
    if (files_ && (r.target == kUriListTarget || r.target == kGnomeFilesTarget ||
                   r.target == kDescriptorTarget)) {
      serve_files(r);
      return;
    }
    if (render_) {  // a render already waits: this one gets nothing
      clip_.answer(r.id, std::nullopt);
      return;
    }
    const auto k = kind_for_target(announced_, r.target);
    if (!k) {
      clip_.answer(r.id, std::nullopt);
      return;
    }
    // Text is given to every requestor. For the other kinds the requestor's name is checked first,
    // so a program that only watches the clipboard does not cause a large transfer.
    if (*k != kind::kText) {
      if (auto name = clip_.requestor_image_name(r.id);
          name && name->size() == 22 && is_cross_device_service_name(*name)) {
        ZV_INFO(kWinTarget, "clipboard: delayed format not rendered for a clipboard monitor",
                lg::field("format", kind_name(*k)), lg::field("monitor", *name),
                lg::field("outcome", "monitor"));
        clip_.answer(r.id, std::nullopt);
        return;
      }
    }
    // The slot must exist before the engine is asked, because an answer can be applied inside that
    // very call.
    render_.emplace();
    const MonoNs give_up = mono_now() + kRenderBridgeNs;
    loop_->render(*k, mono_now());
    // A nested form of the main loop that ends on an answer, a stop, a lost connection or after 30
    // seconds. It keeps draining messages, since the answer arrives as one.
    while (!render_->done && !loop_->stopped() && !clip_.lost() && mono_now() < give_up) {
      clip_.wait(timeout(mono_now()));
      const MonoNs now = mono_now();
      auto ev = clip_.pump();
      // Changes are only noted here; the engine hears of them once step runs again.
      on_events(ev, now);
      // There is a single render slot, so requests arriving meanwhile are refused at once.
      for (const auto& nested : ev.requests) clip_.answer(nested.id, std::nullopt);
      loop_->drain_inbound(mono_now);
      if (auto d = loop_->deadline(); d && *d <= mono_now()) loop_->timer(mono_now());
    }
    // Taken out before the slot is cleared. From the reset on, late answers are ignored and writes
    // are no longer deferred.
    std::optional<PieceBytes> bytes = std::move(render_->bytes);
    render_.reset();
    if (bytes) bytes = convert_for(r.target, *k, std::move(*bytes));
    // Empty after a refusal, a timeout or a failed conversion. The program gets an answer in each
    // case, so it is not left waiting.
    if (bytes) {
      clip_.answer_pieces(r.id, bytes->take_pieces());
    } else {
      clip_.answer(r.id, std::nullopt);
    }
    // The held-back selection changes run in the order they came, now that the request has been
    // answered.
    auto later = std::move(deferred_);
    deferred_.clear();
    for (const auto& o : later) write(o);
  }

  // The peer's bytes as the X program asked for them. An image asked as itself keeps the
  // pieces it came in; the conversions work on one buffer.
  std::optional<PieceBytes> convert_for(std::string_view target, std::uint32_t k,
                                        PieceBytes bytes) {
    switch (k) {
      case kind::kHtml:
        // X programs expect bare HTML under this target, without the offset header that the peer's
        // form carries.
        return strip_html_format_header(bytes.flatten());
      case kind::kDib:
        return dib_to_bmp_file(bytes.flatten());
      case kind::kPng:
        if (target == "image/bmp") {
          auto dib = png_to_dib(bytes.flatten());
          if (!dib) {
            ZV_WARN(kWinTarget, "clipboard: PNG not decoded to DIB",
                    lg::field("bytes", bytes.size()), lg::field("outcome", "invalid"));
            return std::nullopt;
          }
          // Two steps: PNG to packed DIB, then the file header in front.
          return dib_to_bmp_file(*dib);
        }
        return bytes;
      default:
        return bytes;
    }
  }

  // The limit applies twice, to the raw read and to the converted result, because a conversion can
  // change the size.
  FormatRead read_kind(std::uint32_t k, std::uint64_t max_bytes) {
    const auto target = target_of(k);
    if (target.empty()) return {};
    // A bitmap file is 14 bytes longer than the packed bitmap it carries.
    const std::uint64_t wire_max = k == kind::kDib ? max_bytes + 14 : max_bytes;
    // Capping at the size_t maximum keeps a 64-bit limit from being cut where size_t is narrower.
    auto b = clip_.read(target,
                        static_cast<std::size_t>(std::min<std::uint64_t>(
                            wire_max, std::numeric_limits<std::size_t>::max())),
                        kReadBound);
    if (!b) {
      switch (b.error()) {
        case x11::SelectionFailure::TooLarge:
          return {FormatRead::Kind::TooLarge, {}};
        // An owner that does not answer is told apart from a target without data, which the
        // default reports as an empty result.
        case x11::SelectionFailure::Silent:
          return {FormatRead::Kind::CouldNotOpen, {}};
        default:
          return {};
      }
    }
    Bytes data = std::move(*b);
    if (k == kind::kHtml) {
      data = add_html_format_header(before_nul(std::move(data)));
    } else if (k == kind::kRtf) {
      data = before_nul(std::move(data));
    } else if (k == kind::kDib) {
      auto dib = bmp_file_to_dib(data);
      // Bytes that are not a valid bitmap count as no data, not as a failure.
      if (!dib) return {};
      data = std::move(*dib);
    }
    if (data.empty()) return {};
    // The HTML header adds 105 bytes: 950 bytes read under a limit of 1000 become 1055 and are
    // refused here.
    if (data.size() > max_bytes) return {FormatRead::Kind::TooLarge, {}};
    return {FormatRead::Kind::Data, std::move(data)};
  }

  // The names offered here must agree with kind_for_target, which turns a requested name back into
  // a kind; a name known only here would be offered and then refused.
  static std::vector<std::string> targets_for(const std::vector<std::uint32_t>& kinds) {
    std::vector<std::string> targets;
    for (const auto k : kinds) {
      if (k == kind::kText) {
        for (const auto t : kTextTargets) targets.emplace_back(t);
      } else if (!target_of(k).empty()) {
        targets.emplace_back(target_of(k));
      }
    }
    if (std::ranges::find(kinds, kind::kPng) != kinds.end() &&
        std::ranges::find(kinds, kind::kDib) == kinds.end()) {
      targets.emplace_back("image/bmp");  // rendered from the PNG
    }
    return targets;
  }

  void write(const ClipOutput& o) {
    bool ok = true;
    // Replacing the text leaves the files offer in place. Retiring clears announced_, so it has to
    // happen before the new kinds are stored.
    if (std::holds_alternative<out::AnnounceOffer>(o) || std::holds_alternative<out::ClearOwn>(o)) {
      retire_files();  // the files offer leaves the clipboard
    }
    if (const auto* a = std::get_if<out::AnnounceOffer>(&o)) {
      std::vector<std::string> targets = targets_for(a->kinds);
      const auto mk = owner_marker(a->owner_token, a->generation);
      marker_ = Bytes(mk.begin(), mk.end());
      // The marker is handed over as ready bytes, while the other targets are only names whose
      // requests come back to serve.
      ok = clip_.own(targets, {{std::string(kOwnerTarget), marker_}}).has_value();
      if (ok) {
        announced_ = a->kinds;
        offered_ = std::move(targets);
      } else {
        // The engine must not go on believing that the peer's content is on the clipboard.
        loop_->state().peer_content_on_clipboard = false;
      }
      if (ok) {
        note_works();
        notice(out::ClipboardNotice::Kind::Announced, a->tid);
      } else {
        note_failure();
      }
      return;
    }
    if (const auto* r = std::get_if<out::ReplaceOwnWithText>(&o)) {
      // Another program has taken the clipboard, and replacing the text would take it back.
      if (!clip_.owned()) return;
      // The text is answered at once; the other targets stay offered.
      std::vector<std::pair<std::string, Bytes>> fixed{{std::string(kOwnerTarget), marker_}};
      std::vector<std::string> rest;
      for (const auto& t : offered_) {
        if (t != kTextTargets[0] && t != kTextTargets[1]) rest.push_back(t);
      }
      for (const auto t : kTextTargets) {
        const auto b = as_bytes(r->text);
        fixed.emplace_back(std::string(t), Bytes(b.begin(), b.end()));
      }
      // Text is now answered from the fixed bytes, so its kind must no longer lead to a render
      // from the peer.
      announced_.erase(std::remove(announced_.begin(), announced_.end(), kind::kText),
                       announced_.end());
      ok = clip_.own(rest, std::move(fixed)).has_value();
    } else if (std::holds_alternative<out::ClearOwn>(o)) {
      // Only our own selection is given up; another program's content stays.
      if (clip_.owned()) clip_.disown();
      announced_.clear();
    }
    if (ok) {
      note_works();
    } else {
      note_failure();
    }
  }

  void notice(out::ClipboardNotice::Kind k, std::uint32_t tid) {
    if (!shared_.outbound->try_send(out::ClipboardNotice{k, tid})) {
      ZV_WARN(kWinTarget, "clipboard: outbound channel full, output dropped");
    }
  }

  void note_failure() {
    // Equality together with the flag gives one report per outage, however long the failures go
    // on.
    if (++failures_ == kFailuresReported && !reported_) {
      reported_ = true;
      ZV_WARN(kWinTarget, "clipboard: OpenClipboard keeps failing",
              lg::field("outcome", "unavailable"));
      notice(out::ClipboardNotice::Kind::Unavailable, 0);
    }
  }

  void note_works() {
    failures_ = 0;
    // Available is sent only after an Unavailable, so the two notices come in pairs.
    if (reported_) {
      reported_ = false;
      ZV_INFO(kWinTarget, "clipboard: OpenClipboard works again",
              lg::field("outcome", "available"));
      notice(out::ClipboardNotice::Kind::Available, 0);
    }
  }

  // ---- the peer's files ----

  // One files offer and its paste: the worker writes the folder, the window thread answers
  // the programs that wait for it.
  struct FilesOffer {
    std::uint32_t tid = 0;
    std::shared_ptr<VirtualFileDataObject> object;
    std::filesystem::path folder;
    // Idle turns to Running when a program asks for the paste, then to Done on success. A failed
    // paste goes back to Idle, so the next request tries again.
    enum class State : std::uint8_t { Idle, Running, Done } state = State::Idle;
    std::vector<x11::HeldSelectionRequest> waiting;  // the paste's URIs
    std::vector<x11::HeldSelectionRequest> waiting_descriptor;
    std::vector<std::filesystem::path> roots;
    // Each worker's closure shares ownership of this offer, so the offer stays alive while the
    // worker writes into it. collect or end_files joins it.
    runtime::EdgeThread worker;
    runtime::EdgeThread descriptor_worker;
    // Guards the fields below except descriptor_running, which only the window thread uses, as it
    // does state and the waiting lists.
    std::mutex mu;  // the workers' results
    bool finished = false;
    PasteOutcome outcome;
    bool descriptor_running = false;
    bool descriptor_finished = false;
    std::optional<Bytes> descriptor;
  };

  void apply_files_change() {
    const out::FilesOnClipboard change = *pending_files_;
    // Both pending values are taken and cleared first, so every exit below leaves nothing to be
    // applied twice.
    pending_files_.reset();
    std::optional<out::AnnounceOffer> saved = std::move(saved_announce_);
    saved_announce_.reset();
    if (!change.present) {
      // Gives up the selection only while a files offer is current; otherwise it holds something
      // else that should stay.
      if (files_ && clip_.owned()) clip_.disown();
      retire_files();
      return;
    }
    std::shared_ptr<VfileSource> source;
    {
      // The lock covers just the copy of the pointer; the offer then keeps its own source even if
      // another one is set later.
      std::lock_guard lock(shared_.source_mu);
      source = shared_.source;
    }
    if (!source || !clip_root_ready_) {
      ZV_DEBUG(kWinTarget, "clipboard: файлы хоста — некому их отдать",
               lg::field("tid", change.tid));
      // Without a source or a folder the accompanying text and images are still offered, by the
      // ordinary path.
      if (saved) write(*saved);
      return;
    }
    std::array<std::uint8_t, 16> marker{};
    // The marker must be the one the engine chose for this announcement. A files change without an
    // announcement takes the next generation, so its marker does not repeat the current
    // generation's.
    if (saved && saved->tid == change.tid) {
      marker = owner_marker(saved->owner_token, saved->generation);
    } else {
      auto& st = loop_->state();
      ++st.generation;
      marker = owner_marker(st.owner_token, st.generation);
    }
    const std::vector<std::uint32_t> kinds = saved ? saved->kinds : std::vector<std::uint32_t>{};
    auto offer = std::make_shared<FilesOffer>();
    offer->tid = change.tid;
    // X has no registered format numbers: the offer's own formats are numbered here, the
    // peer's by their kinds.
    offer->object = std::make_shared<VirtualFileDataObject>(
        VfileFormats{1, 2, 3, 4, 5, 6}, kinds, nullptr, nullptr, marker,
        new_vfile_registry(change.tid, std::move(source), kVfileReadTimeoutNs,
                           kVfileGroupTimeoutNs));
    // File targets come first, then the names of the other formats that travelled with the
    // announcement.
    std::vector<std::string> targets{std::string(kUriListTarget), std::string(kGnomeFilesTarget),
                                     std::string(kDescriptorTarget)};
    for (auto& t : targets_for(kinds)) targets.push_back(std::move(t));
    Bytes mk(marker.begin(), marker.end());
    if (!clip_.own(targets, {{std::string(kOwnerTarget), mk}})) {
      note_failure();
      // The offer with files failed, so the other formats are tried once more on their own.
      if (saved) {
        write(*saved);
      }
      return;
    }
    // The older offer is retired only once the new selection stands. It must also come before the
    // assignments below, because it clears files_ and announced_.
    retire_files();
    files_ = std::move(offer);
    announced_ = kinds;
    offered_ = std::move(targets);
    marker_ = std::move(mk);
    note_works();
    ZV_INFO(kWinTarget, "clipboard: файлы хоста в буфере (виртуальные файлы)",
            lg::field("tid", change.tid), lg::field("others", kinds.size()));
    if (saved) notice(out::ClipboardNotice::Kind::Announced, change.tid);
  }

  void serve_files(const x11::HeldSelectionRequest& r) {
    auto& offer = *files_;
    if (auto name = clip_.requestor_image_name(r.id);
        name && name->size() == 22 && is_cross_device_service_name(*name)) {
      ZV_INFO(kWinTarget, "clipboard: файлы — монитору буфера формат не отдан",
              lg::field("tid", offer.tid), lg::field("target", r.target),
              lg::field("outcome", "monitor"));
      clip_.answer(r.id, std::nullopt);
      return;
    }
    if (r.target == kDescriptorTarget) {
      serve_descriptor(r);
      return;
    }
    // An offer is written to disk once, however many programs paste it: the first request starts
    // the worker, later ones wait, and after success the stored roots answer at once.
    switch (offer.state) {
      case FilesOffer::State::Done:
        clip_.answer(r.id, paste_answer(offer, r.target));
        return;
      case FilesOffer::State::Running:
        offer.waiting.push_back(r);
        return;
      case FilesOffer::State::Idle:
        break;
    }
    auto folder = claim_paste_folder(clip_root_, offer.tid);
    if (!folder) {
      ZV_WARN(kWinTarget, "clipboard: файлы — папка вставки не создана",
              lg::field("tid", offer.tid), lg::field("outcome", "failed"));
      clip_.answer(r.id, std::nullopt);
      return;
    }
    offer.folder = std::move(*folder);
    {
      std::lock_guard lock(offer.mu);
      // A retry after a failed paste would otherwise find the old flag and collect a result before
      // its worker is done.
      offer.finished = false;
    }
    auto worker = runtime::EdgeThread::start(
        {.name = "zv-clip-paste"}, [o = files_, wake = shared_.wake](std::stop_token stop) {
          // The long work runs without the lock; only the hand-over below takes it, so the window
          // thread is not held up.
          PasteOutcome out = materialise_vfiles(*o->object, o->folder, stop);
          {
            std::lock_guard lock(o->mu);
            o->outcome = std::move(out);
            o->finished = true;
          }
          // Posted after the result is stored, so the woken window thread finds it in poll_files.
          wake->post();
        });
    if (!worker) {
      clip_.answer(r.id, std::nullopt);
      return;
    }
    offer.worker = std::move(*worker);
    // The worker may already have finished by now. That is harmless, because it never touches
    // state and its flag is looked at in the next poll.
    offer.state = FilesOffer::State::Running;
    offer.waiting.push_back(r);
  }

  // The descriptor is built on a worker when the group has yet to come from the peer.
  void serve_descriptor(const x11::HeldSelectionRequest& r) {
    auto& offer = *files_;
    // With the group at hand the descriptor needs nothing from the peer and can be built on the
    // window thread.
    if (offer.object->registry()->cached_group()) {
      auto d = offer.object->get_vfile_descriptor({false, true});
      clip_.answer(r.id, d ? std::optional<Bytes>((*d)->bytes) : std::nullopt);
      return;
    }
    // Queued before the test, so requests arriving while a worker runs share its single result.
    offer.waiting_descriptor.push_back(r);
    if (offer.descriptor_running) return;
    auto worker =
        runtime::EdgeThread::start({.name = "zv-clip-group"}, [o = files_, wake = shared_.wake] {
          auto d = o->object->get_vfile_descriptor({false, false});
          {
            std::lock_guard lock(o->mu);
            if (d) o->descriptor = (*d)->bytes;
            o->descriptor_finished = true;
          }
          wake->post();
        });
    if (!worker) {
      // No worker means no later answer, so everyone in the queue is refused now.
      for (const auto& w : offer.waiting_descriptor) clip_.answer(w.id, std::nullopt);
      offer.waiting_descriptor.clear();
      return;
    }
    offer.descriptor_worker = std::move(*worker);
    offer.descriptor_running = true;
  }

  // Both forms list the same pasted roots and differ only in how the requested target writes them.
  static std::optional<Bytes> paste_answer(const FilesOffer& offer, std::string_view target) {
    return target == kGnomeFilesTarget ? gnome_copied_files_bytes(offer.roots)
                                       : uri_list_bytes(offer.roots);
  }

  // Answers the programs whose paste or descriptor is ready; removes the folders of offers
  // that left the clipboard once their paste has ended.
  void poll_files() {
    if (files_) collect(*files_, true);
    std::erase_if(retired_, [&](const std::shared_ptr<FilesOffer>& o) {
      collect(*o, false);
      // A running worker still uses the offer and may be writing into its folder, so both stay
      // until a later round.
      if (o->state == FilesOffer::State::Running || o->descriptor_running) return false;
      remove_paste_folder(*o);
      return true;
    });
  }

  // Takes finished results from the workers on the window thread. With answer false, as for a
  // retired offer, the waiting programs are refused whatever the result was.
  void collect(FilesOffer& o, bool answer) {
    std::unique_lock lock(o.mu);
    if (o.state == FilesOffer::State::Running && o.finished) {
      PasteOutcome out = std::move(o.outcome);
      // The result is already moved out, so the join and the answers run without the lock.
      lock.unlock();
      o.worker.join();
      o.state = out.ok ? FilesOffer::State::Done : FilesOffer::State::Idle;
      o.roots = std::move(out.roots);
      if (out.ok) {
        ZV_INFO(kWinTarget, "clipboard: файлы — вставлены", lg::field("tid", o.tid),
                lg::field("entries", o.roots.size()), lg::field("outcome", "ok"));
      }
      for (const auto& w : o.waiting) {
        if (answer && out.ok) {
          clip_.answer(w.id, paste_answer(o, w.target));
        } else {
          clip_.answer(w.id, std::nullopt);
        }
      }
      o.waiting.clear();
      // Taken again because the descriptor fields tested below are shared with the other worker.
      lock.lock();
    }
    if (o.descriptor_running && o.descriptor_finished) {
      std::optional<Bytes> d = std::move(o.descriptor);
      lock.unlock();
      o.descriptor_worker.join();
      o.descriptor_running = false;
      // Every waiting program gets the same descriptor; it is empty, and so a refusal, when
      // building it failed.
      for (const auto& w : o.waiting_descriptor) clip_.answer(w.id, answer ? d : std::nullopt);
      o.waiting_descriptor.clear();
    }
  }

  static void remove_paste_folder(FilesOffer& o) {
    // An offer that was never pasted has no folder. Clearing the path afterwards makes a second
    // call do nothing.
    if (o.folder.empty()) return;
    clipboard::remove_paste_folder(o.folder);
    o.folder.clear();
  }

  // Refuses the waiting pastes and sets the offer aside without stopping its workers. poll_files
  // refuses the descriptor requests and removes the folder once the workers have ended.
  void retire_files() {
    if (!files_) return;
    for (const auto& w : files_->waiting) clip_.answer(w.id, std::nullopt);
    files_->waiting.clear();
    retired_.push_back(std::move(files_));
    files_.reset();
    announced_.clear();
  }

  // The session ends: running pastes are stopped (their reads woken), every folder removed.
  void end_files() {
    retire_files();
    for (auto& o : retired_) {
      o->worker.request_stop();
      // A worker blocked in a read from the peer does not notice the stop request by itself, so
      // this must come before the joins.
      o->object->registry()->clear_vfile_registry();
      if (o->worker.joinable()) o->worker.join();
      if (o->descriptor_worker.joinable()) o->descriptor_worker.join();
      remove_paste_folder(*o);
    }
    retired_.clear();
  }

  x11::ClipboardConnection clip_;
  ClipboardWindow::Shared& shared_;
  // Empty until run builds it from the state; the other methods that use it are reached only from
  // there.
  std::optional<ClipSyncLoop> loop_;
  bool rich_ = true;
  bool read_allowed_ = false;
  bool update_pending_ = false;
  // Has a meaning only while update_pending_ is set.
  MonoNs debounce_at_ = 0;
  // Kinds the peer can still deliver; serve maps requested targets against this list.
  std::vector<std::uint32_t> announced_;
  // Target names of the current offer, kept so that a text replacement can offer the others again.
  std::vector<std::string> offered_;
  Bytes marker_;
  std::optional<RenderSlot> render_;
  // Outputs that arrived during a render wait, in order, to be written once the program has its
  // answer.
  std::vector<ClipOutput> deferred_;
  int failures_ = 0;
  bool reported_ = false;
  std::filesystem::path clip_root_;
  bool clip_root_ready_ = false;
  std::optional<out::FilesOnClipboard> pending_files_;
  std::optional<out::AnnounceOffer> saved_announce_;
  std::shared_ptr<FilesOffer> files_;
  std::vector<std::shared_ptr<FilesOffer>> retired_;
};

}  // namespace

ClipboardWindow::ClipboardWindow(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::expected<std::unique_ptr<ClipboardWindow>, std::string> ClipboardWindow::start(
    std::string display, ClipboardSyncState state, SecureProbe probe,
    std::filesystem::path clip_root) {
  auto shared = std::make_shared<Shared>();
  shared->clip_root = std::move(clip_root);
  auto wake = x11::Wakeup::create();
  if (!wake) return std::unexpected(wake.error().message());
  shared->wake = *wake;
  // The thread reports once: empty when the window is up, else why it is not.
  auto started = std::make_shared<Channel<std::string>>(1);
  // A bare pointer, because Shared owns the thread: a shared one held by the thread's body would
  // make them keep each other alive.
  auto body = [shared_raw = shared.get(), started, display = std::move(display),
               state = std::move(state), probe = std::move(probe)]() mutable {
    auto clip = x11::ClipboardConnection::open(display, shared_raw->wake);
    if (!clip) {
      (void)started->try_send(clip.error().message());
      return;
    }
    X11Window window(std::move(*clip), *shared_raw);
    (void)started->try_send(std::string());
    // Stays here until shutdown or a lost connection; the window and its connection are then
    // destroyed on this same thread.
    window.run(std::move(state), std::move(probe));
  };
  auto t = runtime::EdgeThread::start({.name = "zv-clipboard"}, std::move(body));
  if (!t) return std::unexpected(std::string("clipboard: thread not started"));
  shared->thread = std::move(*t);
  // Waits for the report, so a display that cannot be opened reaches the caller as an error
  // instead of an object whose thread has ended.
  auto report = started->recv();
  if (!report || !report->empty()) {
    // Joined before shared goes out of scope, since the body still refers to it.
    shared->thread.join();
    return std::unexpected(report ? *report : std::string("clipboard: thread ended"));
  }
  return std::unique_ptr<ClipboardWindow>(new ClipboardWindow(std::move(shared)));
}

ClipboardWindow::~ClipboardWindow() {
  (void)shared_->inbound->try_send(in::Shutdown{});
  // The thread may be waiting without a time limit and would not see the shutdown message
  // otherwise.
  shared_->wake->post();
  // The channels are closed only after this, because the thread uses them until it ends.
  shared_->thread.join();
  shared_->inbound->close();
  shared_->outbound->close();
}

bool ClipboardWindow::submit_inbound(ClipInbound msg) {
  if (!shared_->inbound->try_send(std::move(msg))) return false;
  // Posted after the message is queued, so the woken thread finds it. On a failed send there is
  // nothing to wake for.
  shared_->wake->post();
  return true;
}

Channel<ClipOutput>& ClipboardWindow::outbound() noexcept {
  return *shared_->outbound;
}

// Takes effect with the next files offer; an offer already on the clipboard keeps the source it
// was made with.
void ClipboardWindow::set_file_source(std::shared_ptr<VfileSource> source) {
  std::lock_guard lock(shared_->source_mu);
  shared_->source = std::move(source);
}

}  // namespace zv::clipboard

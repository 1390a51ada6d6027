/*
 * Decides what one side of a clipboard session does about local copies, peer messages, render
 * requests, timer ticks and policy changes. Entry points that yield outputs run a Run over the
 * shared ClipboardSyncState and return actions for the caller to carry out, in the order they were
 * decided. The engine sends and writes nothing itself and reads the local clipboard through the
 * backend passed in. Time is an argument too: debouncing and timeouts work only if on_timer_tick
 * is called when next_engine_deadline falls due. While the state is inactive, peer lists and local
 * changes are ignored, so activate_sync comes first.
 */
#include "zv/clipboard/clip_engine.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "zv/app/log.hpp"
#include "zv/clipboard/clip_data.hpp"
#include "zv/clipboard/clip_frame.hpp"
#include "zv/text/utf8.hpp"

namespace zv::clipboard {

namespace lg = zv::app::log;

namespace {

constexpr std::string_view kTarget = "zv_host::clipboard";

// What the history said about a request when data for it began: no entry, one still open, or only
// entries already marked answered.
enum class Taken : std::uint8_t { Absent, Pending, Answered };

proto::ClipboardDataRequest plain_request(std::uint32_t tid, std::uint32_t format) {
  proto::ClipboardDataRequest r;
  r.transaction_id = tid;
  r.format = static_cast<std::int32_t>(format);
  return r;
}

std::uint32_t fmt_of(const proto::Entry& e) {
  return static_cast<std::uint32_t>(e.format);
}

// The first of several entries with the same format wins. The pointer is into the list and lives
// no longer than it.
const proto::Entry* first_entry(const proto::ClipboardFormatList& o, std::uint32_t k) {
  for (const auto& e : o.entries) {
    if (fmt_of(e) == k) return &e;
  }
  return nullptr;
}

std::string_view text_mode(const proto::Entry* x) {
  return x == nullptr ? "none" : x->eager ? "eager" : "lazy";
}

// HTML and bitmaps are checked (and later converted) as one buffer; RTF and PNG keep their
// pieces, only their first bytes are looked at.
bool check_rich_content(std::uint32_t k, PieceBytes& b) {
  static constexpr std::uint8_t kRtf[] = {0x7B, 0x5C, 0x72, 0x74, 0x66};
  static constexpr std::uint8_t kPngSig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  switch (k) {
    case kind::kHtml:
      return parse_html_format_header(b.flatten()).has_value();
    case kind::kRtf:
      return b.starts_with(kRtf);
    case kind::kPng:
      return b.starts_with(kPngSig);
    case kind::kDib:
      return is_valid_packed_dib(b.flatten());
    default:
      return false;
  }
}

// One call on the engine: the state, the time and the outputs being collected.
struct Run {
  ClipboardSyncState& s;
  MonoNs now;
  ClipOutputs& out;

  template <typename T>
  void emit(T&& o) {
    out.emplace_back(std::forward<T>(o));
  }

  bool inbound_ok() const { return (s.direction & inbound_bit(s.side)) != 0; }
  bool outbound_ok() const { return (s.direction & outbound_bit(s.side)) != 0; }
  std::string_view in_name() const { return inbound_name(s.side); }
  std::string_view out_name() const { return outbound_name(s.side); }
  bool eager() const { return s.eager; }
  // Direction is not part of this test; handlers of peer messages check it first, because a breach
  // there is reported and not just ignored.
  bool usable() const { return s.active && !s.secure && !s.paused; }

  // ---- request history ----

  void add_history(std::uint32_t tid, std::uint32_t format) {
    // When full, the oldest entry goes, answered or not. In an entry, state 0 means open and 1
    // means answered or given up.
    if (s.request_history.size() >= kRequestHistory) s.request_history.pop_front();
    s.request_history.push_back({tid, format, 0});
  }
  bool has_unanswered(std::uint32_t tid, std::uint32_t format) const {
    return std::ranges::any_of(s.request_history, [&](const RequestEntry& e) {
      return e.tid == tid && e.format == format && e.state != 1;
    });
  }
  bool has_any_entry(std::uint32_t tid, std::uint32_t format) const {
    return std::ranges::any_of(s.request_history, [&](const RequestEntry& e) {
      return e.tid == tid && e.format == format;
    });
  }
  // Removes the oldest entry for the pair, but reports Pending if another open one remains. With
  // an answered and then an open entry for the same tid and format, the first is removed and the
  // result is still Pending.
  Taken take_request(std::uint32_t tid, std::uint32_t format) {
    auto it = std::ranges::find_if(s.request_history, [&](const RequestEntry& e) {
      return e.tid == tid && e.format == format;
    });
    if (it == s.request_history.end()) return Taken::Absent;
    const bool pending = it->state == 0;
    s.request_history.erase(it);
    if (pending || has_unanswered(tid, format)) return Taken::Pending;
    return Taken::Answered;
  }
  // Entries are marked and not erased, so that a reply arriving after a timeout can still be told
  // from one never asked for.
  void mark_request_answered(std::uint32_t tid, std::uint32_t format) {
    for (auto& e : s.request_history) {
      if (e.tid == tid && e.format == format) e.state = 1;
    }
  }
  // The history must hold requests in the order sent, because a refusal names no tid and is
  // matched to the oldest entry.
  void send_request(std::uint32_t tid, std::uint32_t format) {
    add_history(tid, format);
    emit(out::SendRequest{plain_request(tid, format)});
  }

  // ---- waits ----

  static bool wait_is(const std::optional<ClipWait>& w, std::uint32_t tid, std::uint32_t format) {
    return w && w->tid == tid && w->format == format;
  }
  // The answer's type has to fit the format being waited for; either way it carries no content.
  static ClipOutput empty_answer(std::uint32_t format) {
    if (format == kind::kText) return out::RenderText{};
    return out::RenderBytes{};
  }

  // Refreshes the stall clock of whichever waits are for this text. The reference picks the render
  // wait when there is one, so the last line covers a pull wait that exists beside it.
  void note_text_progress(std::uint32_t tid) {
    auto& examined = s.render_wait ? s.render_wait : s.pull_wait;
    if (wait_is(examined, tid, kind::kText)) examined->progress = now;
    if (s.render_wait && wait_is(s.pull_wait, tid, kind::kText)) s.pull_wait->progress = now;
  }

  // Ends the render and resumes what it held up. The wait is cleared first because both follow-up
  // paths look at it, and the answer is queued ahead of any output they add. Since this can apply
  // a whole new offer, callers must not go on using references into the old transfer or wait.
  void finish_render_wait(ClipOutput answer) {
    s.render_wait.reset();
    out.push_back(std::move(answer));
    if (s.deferred_offer) {
      // Moved out before the reset, so that the offer being applied no longer lives in the state
      // that applying it changes.
      auto offer = std::move(*s.deferred_offer);
      s.deferred_offer.reset();
      apply_peer_offer(offer);
    } else {
      drive_pull_queue();
    }
  }

  // ---- pulls ----

  bool in_flight(std::uint32_t tid) const {
    if (s.incoming_transfer && s.incoming_transfer->tid == tid) return true;
    return std::ranges::any_of(s.request_history,
                               [&](const RequestEntry& e) { return e.tid == tid && e.state == 0; });
  }
  // True while the peer has promised to send the text unasked and it is not yet cached, so that
  // asking would fetch it twice. Needs peer_offer to be set.
  bool text_expected() const {
    const auto& p = *s.peer_offer;
    return p.text_eager && p.has_text && !(s.cached_text && s.cached_text->tid == p.tid);
  }

  // Starts the next request if nothing stands in its way, and sends at most one per call. It is
  // called again whenever a transfer, wait or refusal ends, which is what moves the queue on. A
  // render wait goes before background pulls.
  void drive_pull_queue() {
    if (!usable() || !s.peer_offer) return;
    const std::uint32_t t = s.peer_offer->tid;
    if (s.render_wait) {
      auto& w = *s.render_wait;
      // A text render has already decided on its own request. Other formats wait until nothing of
      // this tid is open and any promised text has come, and are dropped here if the applied offer
      // is no longer the one they wait for.
      if (w.format == kind::kText || w.request_sent || in_flight(t) || text_expected() ||
          w.tid != t) {
        return;
      }
      w.request_sent = true;
      send_request(t, w.format);
      return;
    }
    if (!eager() || s.pull_wait || in_flight(t)) return;
    while (!s.pull_queue.empty()) {
      const std::uint32_t k = s.pull_queue.front();
      if (k == kind::kText) {
        s.pull_queue.pop_front();
        // Text that is already cached is written without a request, and the loop goes on to the
        // next format.
        if (s.cached_text && s.cached_text->tid == t) {
          const auto& txt = s.cached_text->text;
          emit(out::WriteData{kind::kText, Bytes(txt.begin(), txt.end())});
          s.cached_text_written = true;
          continue;
        }
        const bool expected = text_expected();
        // When the text is coming by itself, only the wait is set up and no request is sent.
        s.pull_wait = ClipWait{now, now, WaitMode::Pull, t, kind::kText, !expected};
        if (!expected) send_request(t, kind::kText);
        return;
      }
      if (text_expected()) return;  // pulled after the text
      s.pull_queue.pop_front();
      s.pull_wait = ClipWait{now, now, WaitMode::Pull, t, k, true};
      send_request(t, k);
      return;
    }
  }

  // Either answers at once or leaves a render wait that a later chunk, refusal, stop or timeout
  // will answer. While a render is already waiting, a further call adds nothing.
  void render_text_on_demand() {
    if (s.render_wait) return;
    if (!usable() || !s.peer_content_on_clipboard || !s.peer_offer || !s.peer_offer->has_text) {
      emit(out::RenderText{});
      return;
    }
    const std::uint32_t t = s.peer_offer->tid;
    const WaitMode mode = s.peer_offer->text_eager ? WaitMode::Eager : WaitMode::Lazy;
    if (s.cached_text) {
      if (s.cached_text->tid == t) {
        ZV_INFO(kTarget, "clipboard: render", lg::field("direction", in_name()),
                lg::field("tid", t), lg::field("format", "text"),
                lg::field("bytes", s.cached_text->text.size()),
                lg::field("mode", wait_mode_name(mode)), lg::field("outcome", "applied"));
        emit(out::RenderText{s.cached_text->text});
        return;
      }
      // Text of a later copy has already arrived, so the offered one is outdated; an empty answer
      // is better than fetching it.
      if (s.cached_text->tid > t) {
        emit(out::RenderText{});
        return;
      }
    }
    // In eager mode content is put on the clipboard by WriteData, so a render has nothing to wait
    // for.
    if ((s.incoming_transfer && s.incoming_transfer->tid > t) || eager()) {
      emit(out::RenderText{});
      return;
    }
    // The wait counts as already requested from the start, which keeps drive_pull_queue from
    // sending a second request for it.
    s.render_wait = ClipWait{now, now, mode, t, kind::kText, true};
    const bool text_incoming = s.incoming_transfer && s.incoming_transfer->tid == t &&
                               s.incoming_transfer->format == kind::kText;
    // No request goes out if one was made for this tid before, even an answered one, or if the
    // text is promised or already streaming in.
    if (has_any_entry(t, kind::kText) || s.peer_offer->text_eager || text_incoming) return;
    send_request(t, kind::kText);
  }

  // Text has its own path. Any other format must be in the applied offer, with no cached text or
  // open transfer from a later tid; otherwise the answer is empty at once.
  void start_render_pull(std::uint32_t f) {
    if (f == kind::kText) {
      render_text_on_demand();
      return;
    }
    if (s.render_wait) return;
    const auto& p = s.peer_offer;
    const bool ok = usable() && s.peer_content_on_clipboard && !eager() && p &&
                    std::ranges::find(p->formats, f) != p->formats.end() &&
                    (!s.cached_text || s.cached_text->tid <= p->tid) &&
                    (!s.incoming_transfer || s.incoming_transfer->tid <= p->tid);
    if (!ok) {
      emit(out::RenderBytes{});
      return;
    }
    // If a request for the same pair is still open, its reply will serve this render too. If not,
    // drive_pull_queue sends one as soon as the tid has nothing else in flight.
    s.render_wait = ClipWait{now, now, WaitMode::Lazy, p->tid, f, has_unanswered(p->tid, f)};
    drive_pull_queue();
  }

  // ---- stopping transfers ----

  void log_stream_stopped(std::uint32_t tid, std::uint32_t code, std::string_view outcome) {
    ZV_WARN(kTarget, "clipboard: incoming stream stopped", lg::field("direction", in_name()),
            lg::field("tid", tid), lg::field("code", fmt::format("{:#06x}", code)),
            lg::field("outcome", outcome));
  }
  // Stops the peer's stream for (tid, format) without touching anything else.
  void stop_only(std::uint32_t tid, std::uint32_t format, std::string_view outcome) {
    log_stream_stopped(tid, kClipRefused, outcome);
    emit(out::StopTransfer{tid, format, kClipRefused});
  }

  // Gives up on a whole tid: its transfer in this format, its requests in all formats, and both
  // waits. stop_only is the narrow version that leaves these alone. Ending a render here can apply
  // a deferred offer, so callers return afterwards or pass in copies of the old transfer's fields.
  void stop_transfer(std::uint32_t tid, std::uint32_t format, std::uint32_t code,
                     std::string_view outcome) {
    if (s.incoming_transfer && s.incoming_transfer->tid == tid &&
        s.incoming_transfer->format == format) {
      s.incoming_transfer.reset();
    }
    // Requests of the other formats go as well, or in_flight would go on holding the queue back
    // for this tid.
    std::erase_if(s.request_history, [&](const RequestEntry& e) { return e.tid == tid; });
    log_stream_stopped(tid, code, outcome);
    emit(out::StopTransfer{tid, format, code});
    if (s.pull_wait && s.pull_wait->tid == tid) s.pull_wait.reset();
    if (s.render_wait && s.render_wait->tid == tid) {
      finish_render_wait(empty_answer(s.render_wait->format));
    } else {
      drive_pull_queue();
    }
  }

  // Stops an open transfer at or below the given tid, but spares one whose tid a render is still
  // waiting on.
  void stop_stale_transfer(std::uint32_t tid, std::uint32_t code) {
    if (!s.incoming_transfer || s.incoming_transfer->tid > tid) return;
    if (s.render_wait && s.render_wait->tid == s.incoming_transfer->tid) return;
    const auto t = *s.incoming_transfer;
    s.incoming_transfer.reset();
    log_stream_stopped(t.tid, code, "stale");
    emit(out::StopTransfer{t.tid, t.format, code});
  }

  // ---- the peer's offers ----

  void direction_violation(std::string_view what) {
    ZV_WARN(kTarget, "clipboard: direction violation", lg::field("side", side_name(s.side)),
            lg::field("eff", s.direction), lg::field("what", what));
    emit(out::DirectionViolation{});
  }

  // Decides whether a list from the peer is applied now, deferred or dropped. Dropped ones still
  // move last_peer_tid, so data belonging to older lists is recognised as stale.
  void on_peer_offer(proto::ClipboardFormatList o) {
    if (!inbound_ok()) {
      direction_violation("list");
      return;
    }
    if (!s.active) return;
    const std::uint32_t t = o.transaction_id;
    // Tids must strictly rise: after 5, a repeated 5 or a late 4 is dropped.
    if (t <= s.last_peer_tid) {
      ZV_DEBUG(kTarget, "clipboard: list out of order dropped", lg::field("tid", t),
               lg::field("last", s.last_peer_tid));
      return;
    }
    s.last_peer_tid = t;
    s.pull_queue.clear();
    s.pull_wait.reset();
    bool echo = false;
    // The first eight marker bytes are the sender's token, lowest byte first, as owner_marker
    // writes them: 2, 1, 0, 0, 0, 0, 0, 0 reads as 258. Our own token means our content has come
    // back. A shorter marker never counts as an echo.
    if (o.owner_marker.size() >= 8) {
      std::uint64_t token = 0;
      for (int i = 7; i >= 0; --i)
        token = (token << 8) | o.owner_marker[static_cast<std::size_t>(i)];
      echo = token == s.owner_token;
    }
    const proto::Entry* x = first_entry(o, kind::kText);
    // Read by on_text_chunk: text sent along with a list that was dropped here, or that named no
    // text, must not be accepted.
    s.peer_text_live = !echo && !s.secure && !s.paused && x != nullptr;
    // Remembered so that, when the secure desktop ends, the content from before it is removed as
    // outdated.
    if (s.secure && !echo) s.dropped_on_secure = true;
    if (echo || s.secure || s.paused) {
      const std::string_view outcome = echo ? "stale" : s.secure ? "secure_desktop" : "paused";
      ZV_INFO(kTarget, "clipboard: list dropped", lg::field("direction", in_name()),
              lg::field("tid", t),
              lg::field("bytes", x ? fmt::format("{}", x->size_hint) : std::string("-")),
              lg::field("formats", o.entries.size()), lg::field("mode", text_mode(x)),
              lg::field("outcome", outcome));
      stop_stale_transfer(t, kClipRefused);
      return;
    }
    if (!s.render_wait) {
      apply_peer_offer(o);
    } else {
      // The waiting render belongs to the offer now applied, so the new one waits for it. Only the
      // latest is kept; a third list replaces the second.
      s.deferred_offer = std::move(o);
    }
  }

  // Makes a list the current offer. What belongs to older tids goes first, then the usable formats
  // are picked, then the offer is announced and pulls may start. Text of this same tid that came
  // early stays cached.
  void apply_peer_offer(const proto::ClipboardFormatList& o) {
    const std::uint32_t t = o.transaction_id;
    if (s.files_enabled) {
      const proto::Entry* f = first_entry(o, kind::kFiles);
      s.peer_files = {f != nullptr, t, f ? f->size_hint : 0};
      emit(out::FilesOnClipboard{f != nullptr, t, f ? f->size_hint : 0});
      if (o.files_too_large != 0 && f == nullptr) {
        const auto reason = static_cast<std::uint32_t>(o.files_too_large);
        ZV_INFO(kTarget, "clipboard: files of the peer's copy too large",
                lg::field("direction", in_name()), lg::field("tid", t),
                lg::field("reason", files_reason_name(reason)));
        // Reasons 1 to 4 become 0 to 3 and anything else 255, so 2 gives 1 and 9 gives 255.
        const auto code = static_cast<std::uint8_t>(reason >= 1 && reason <= 4 ? reason - 1 : 255);
        emit(out::PeerFilesTooLarge{t, code});
      }
    }
    if (s.incoming_transfer && s.incoming_transfer->tid < t) {
      // Stopped directly, since stop_transfer would drive the pull queue while peer_offer is still
      // the old one.
      emit(out::StopTransfer{s.incoming_transfer->tid, s.incoming_transfer->format, kClipRefused});
      s.incoming_transfer.reset();
    }
    if (s.cached_text && s.cached_text->tid < t) s.cached_text.reset();
    s.pull_queue.clear();
    s.pull_wait.reset();
    s.cached_text_written = false;
    const proto::Entry* x = first_entry(o, kind::kText);
    const bool text_usable = x != nullptr && x->size_hint <= kMaxInlineText;
    std::vector<std::uint32_t> formats;
    std::vector<std::uint64_t> hints;
    if (text_usable) {
      formats.push_back(kind::kText);
      hints.push_back(x->size_hint);
    }
    if (s.accept_rich_formats) {
      for (const auto& e : o.entries) {
        const std::uint32_t k = fmt_of(e);
        // A repeated format is taken once. formats and hints are always pushed together, so an
        // index means the same entry in both.
        if (kind::is_rich(k) && e.size_hint <= kMaxFormatBytes &&
            std::ranges::find(formats, k) == formats.end()) {
          formats.push_back(k);
          hints.push_back(e.size_hint);
        }
      }
    }
    // Nothing usable is left, so the peer's earlier content is withdrawn from the clipboard too.
    // An empty list from the peer therefore clears what it offered before.
    if (formats.empty()) {
      stop_stale_transfer(t, x != nullptr ? kClipTooLarge : kClipRefused);
      if (s.cached_text && s.cached_text->tid == t) s.cached_text.reset();
      s.peer_offer.reset();
      if (s.peer_content_on_clipboard) {
        s.peer_content_on_clipboard = false;
        emit(out::ClearOwn{});
      }
      ZV_INFO(kTarget, "clipboard: list applied", lg::field("direction", in_name()),
              lg::field("tid", t),
              lg::field("bytes", x ? fmt::format("{}", x->size_hint) : std::string("-")),
              lg::field("formats", o.entries.size()), lg::field("mode", "none"),
              lg::field("outcome", x ? "too_large" : "empty"));
      return;
    }
    if (eager()) {
      const auto order = pull_kind_order(formats);
      s.pull_queue.assign(order.begin(), order.end());
    }
    // The eager flag is copied even if the text was too large to use, which is why text_expected
    // looks at has_text as well.
    s.peer_offer = AppliedPeerOffer{formats, hints, now, t, x != nullptr && x->eager, text_usable};
    s.peer_content_on_clipboard = true;
    // One counter serves both directions: local offers raise it too.
    s.generation += 1;
    emit(out::AnnounceOffer{formats, t, s.owner_token, s.generation});
    ZV_INFO(kTarget, "clipboard: list applied", lg::field("direction", in_name()),
            lg::field("tid", t),
            lg::field("bytes", text_usable ? fmt::format("{}", x->size_hint) : std::string("-")),
            lg::field("formats", formats.size()),
            lg::field("mode", eager() ? std::string_view("pull") : text_mode(x)),
            lg::field("outcome", "applied"));
    drive_pull_queue();
  }

  // ---- the peer's data ----

  void on_peer_data(std::uint32_t t, proto::ClipboardData c) {
    const auto k = static_cast<std::uint32_t>(c.format);
    if (!inbound_ok()) {
      direction_violation("data");
      return;
    }
    if (!usable()) {
      // Goes through stop_transfer and not stop_only, so that requests and waits for the tid end
      // with it.
      stop_transfer(t, k, kClipRefused,
                    s.secure   ? "secure_desktop"
                    : s.paused ? "paused"
                               : "stale");
      return;
    }
    // Chunks using compression, a hash, a job id or a custom name are refused, not taken with the
    // field ignored.
    const bool invalid = (k == kind::kText && c.transaction_id != t) ||
                         (kind::is_rich(k) && (c.transaction_id != t || !s.accept_rich_formats)) ||
                         (k != kind::kText && !kind::is_rich(k)) || c.compressed ||
                         !c.blake3.empty() || c.stream_job_id != 0 || !c.custom_name.empty();
    if (invalid) {
      stop_transfer(t, k, kClipRefused, "invalid");
      return;
    }
    if (c.data.size() > kMaxChunkBytes) {
      stop_transfer(t, k, kClipTooLarge, "too_large");
      return;
    }
    if (kind::is_rich(k)) {
      on_peer_data_chunk(t, std::move(c));
      return;
    }
    on_text_chunk(t, std::move(c));
  }

  // Collects text chunks and completes them on the last one. Text may come without a request,
  // since small texts follow their list at once, so a missing history entry is no error here as it
  // is for rich formats.
  void on_text_chunk(std::uint32_t t, proto::ClipboardData c) {
    if (c.offset == 0) take_request(t, kind::kText);
    const bool answers_render = wait_is(s.render_wait, t, kind::kText);
    // Text is unwanted if already cached, if it belongs to an older or dropped list and no render
    // waits for it, or if a later transfer is open. A tid above last_peer_tid passes: the text may
    // overtake its list.
    const bool stale =
        (s.cached_text && s.cached_text->tid == t) ||
        (!answers_render && (t < s.last_peer_tid || (t == s.last_peer_tid && !s.peer_text_live))) ||
        (s.incoming_transfer && s.incoming_transfer->tid > t);
    if (stale) {
      stop_only(t, kind::kText, "stale");
      return;
    }
    if (s.incoming_transfer && s.incoming_transfer->tid == t &&
        s.incoming_transfer->format != kind::kText) {
      // Another format of this tid is being received. Only a first text chunk may take its place;
      // a later one is ignored.
      if (c.offset != 0) return;
      const std::uint32_t other = s.incoming_transfer->format;
      s.incoming_transfer.reset();
      stop_only(t, other, "replaced");
    } else if (s.incoming_transfer && s.incoming_transfer->tid < t) {
      // Copied because stop_transfer clears the transfer these fields are read from.
      const auto old = *s.incoming_transfer;
      stop_transfer(old.tid, old.format, kClipRefused, "stale");
    }
    if (!s.incoming_transfer) s.incoming_transfer = IncomingTransfer{{}, t, kind::kText};
    auto& tr = *s.incoming_transfer;
    // Each chunk must start where the last ended: after 10 and 20 bytes the next offset is 30. An
    // empty chunk is refused even when marked last, as it would carry nothing.
    if (c.offset != tr.bytes.size() || c.data.empty()) {
      stop_transfer(t, kind::kText, kClipRefused, "invalid");
      return;
    }
    // Checked before appending, so the held bytes never pass the limit; a total exactly at the
    // limit is accepted.
    if (tr.bytes.size() + c.data.size() > kMaxInlineText) {
      stop_transfer(t, kind::kText, kClipTooLarge, "too_large");
      return;
    }
    tr.bytes.append(std::move(c.data));
    note_text_progress(t);
    if (!c.last) return;
    // The bytes are taken out and the transfer closed before any wait is finished, because
    // finishing may start the next request and needs the slot free.
    Bytes bytes = tr.bytes.take_flat();
    s.incoming_transfer.reset();
    mark_request_answered(t, kind::kText);
    bool completed_pull = false;
    if (wait_is(s.pull_wait, t, kind::kText)) {
      s.pull_wait.reset();
      completed_pull = true;
    }
    // Invalid text is not cached. A render waiting for it is answered empty now and does not have
    // to run into its timeout.
    if (!text::is_valid_utf8(std::span<const std::uint8_t>(bytes))) {
      stop_only(t, kind::kText, "invalid_utf8");
      if (answers_render && wait_is(s.render_wait, t, kind::kText)) {
        finish_render_wait(out::RenderText{});
      }
      drive_pull_queue();
      return;
    }
    std::string txt = text_before_nul(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // False when the text is complete before its list was applied, because that list is deferred
    // or has not come. There is then no start time, and the log shows a dash.
    const bool current = s.peer_offer && s.peer_offer->tid == t;
    std::optional<MonoNs> applied;
    if (current) applied = s.peer_offer->applied_at;
    ZV_INFO(kTarget, "clipboard: data", lg::field("direction", in_name()), lg::field("tid", t),
            lg::field("format", "text"), lg::field("bytes", txt.size()),
            lg::field("mode", !current                   ? "early"
                              : s.peer_offer->text_eager ? "eager"
                                                         : "lazy"),
            lg::field("outcome", "received"),
            lg::field("ms", applied ? fmt::format("{}", elapsed_ms_since(applied, now))
                                    : std::string("-")));
    // Cached before the render is finished, so later renders of the same offer are answered
    // without a request. Applying a deferred offer then drops it again if the tid is older.
    s.cached_text = CachedText{txt, t};
    if (answers_render && wait_is(s.render_wait, t, kind::kText)) {
      finish_render_wait(out::RenderText{std::move(txt)});
      return;
    }
    if (completed_pull) std::erase(s.pull_queue, kind::kText);
    drive_pull_queue();
  }

  // Rich formats are taken only if asked for. A chunk either continues the open transfer of the
  // same tid and format or, at offset 0, starts a new one after its request is found in the
  // history.
  void on_peer_data_chunk(std::uint32_t t, proto::ClipboardData c) {
    const auto k = static_cast<std::uint32_t>(c.format);
    auto& tr = s.incoming_transfer;
    if (tr && tr->tid == t && tr->format == k) {
      if (c.offset != tr->bytes.size() || c.data.empty()) {
        stop_transfer(t, k, kClipRefused, "invalid");
        return;
      }
      append_rich(t, k, std::move(c));
      return;
    }
    if (c.offset != 0) {
      if (tr && tr->tid == t) return;  // another format of this tid is open
      stop_only(t, k, "unsolicited");
      return;
    }
    // The entry is used up even if the data is then turned away as late or stale, so it cannot
    // admit a second stream.
    const Taken taken = take_request(t, k);
    const bool render_awaits = wait_is(s.render_wait, t, k);
    if (taken == Taken::Absent) {
      stop_only(t, k, "unsolicited");
      return;
    }
    // The request was already given up, for instance at a timeout. The data still counts if a new
    // render now waits for the same format.
    if (taken == Taken::Answered && !render_awaits) {
      stop_only(t, k, "late");
      return;
    }
    // Data from before the latest list is taken only for a render still waiting on that tid, which
    // is the case while the newer list is deferred.
    if ((t < s.last_peer_tid && !(s.render_wait && s.render_wait->tid == t)) ||
        (tr && tr->tid > t)) {
      stop_only(t, k, "stale");
      return;
    }
    // Only one transfer is held at a time. An older one is ended together with its waits; another
    // format of the same tid just gives up its place.
    if (tr) {
      if (tr->tid < t) {
        const auto old = *tr;
        stop_transfer(old.tid, old.format, kClipRefused, "stale");
      } else {
        const std::uint32_t other = tr->format;
        tr.reset();
        stop_only(t, other, "replaced");
      }
    }
    s.incoming_transfer = IncomingTransfer{{}, t, k};
    if (c.data.empty()) {
      stop_transfer(t, k, kClipRefused, "invalid");
      return;
    }
    append_rich(t, k, std::move(c));
  }

  // Needs incoming_transfer to be open for this tid and format, with the offset already checked.
  void append_rich(std::uint32_t t, std::uint32_t k, proto::ClipboardData c) {
    auto& tr = *s.incoming_transfer;
    if (tr.bytes.size() + c.data.size() > kMaxFormatBytes) {
      stop_transfer(t, k, kClipTooLarge, "too_large");
      return;
    }
    // The chunk's buffer is kept as it came: no copy into one buffer.
    tr.bytes.append(std::move(c.data));
    if (wait_is(s.render_wait, t, k)) s.render_wait->progress = now;
    if (wait_is(s.pull_wait, t, k)) s.pull_wait->progress = now;
    if (!c.last) return;
    // The pieces are moved out and the slot freed first, since answering the render or driving the
    // queue may start the next transfer. From here on tr no longer refers to a live transfer.
    PieceBytes bytes = std::move(tr.bytes);
    s.incoming_transfer.reset();
    mark_request_answered(t, k);
    const bool ok = check_rich_content(k, bytes);
    std::optional<MonoNs> applied;
    if (s.peer_offer && s.peer_offer->tid == t) applied = s.peer_offer->applied_at;
    ZV_INFO(kTarget, "clipboard: data", lg::field("direction", in_name()), lg::field("tid", t),
            lg::field("format", kind_name(k)), lg::field("bytes", bytes.size()),
            lg::field("mode", eager() ? "pull" : "lazy"),
            lg::field("outcome", ok ? "received" : "invalid"),
            lg::field("ms", elapsed_ms_since(applied, now)));
    if (wait_is(s.render_wait, t, k)) {
      // A render gets the pieces as they are, or an empty answer if the content check failed, so
      // whoever waits is released either way.
      finish_render_wait(ok ? out::RenderBytes{std::move(bytes)} : out::RenderBytes{});
      return;
    }
    if (wait_is(s.pull_wait, t, k)) {
      s.pull_wait.reset();
      if (ok) {
        // Set for rich formats as well as text: release_peer_content reads it to leave written
        // data on the clipboard.
        s.cached_text_written = true;
        ZV_INFO(kTarget, "clipboard: pull", lg::field("direction", in_name()), lg::field("tid", t),
                lg::field("format", kind_name(k)), lg::field("bytes", bytes.size()),
                lg::field("mode", "pull"), lg::field("outcome", "written"));
        emit(out::WriteData{k, bytes.take_flat()});
      }
    }
    drive_pull_queue();
  }

  // The refusal carries only a code, so it is matched to the oldest request. Requests given up at
  // a timeout are still in the history for this reason: their late refusal uses them up and not a
  // newer one.
  void on_peer_refusal(std::uint32_t code) {
    if ((code != kClipRefused && code != kClipTooLarge) || s.request_history.empty()) return;
    const RequestEntry e = s.request_history.front();
    s.request_history.pop_front();
    ZV_INFO(kTarget, "clipboard: request refused by peer", lg::field("direction", in_name()),
            lg::field("tid", e.tid), lg::field("format", kind_name(e.format)),
            lg::field("mode", "lazy"),
            lg::field("outcome", code == kClipTooLarge ? "too_large" : "stale"),
            lg::field("late", e.state != 0),
            lg::field("ms", s.render_wait
                                ? fmt::format("{}", elapsed_ms_since(s.render_wait->started, now))
                                : std::string("-")));
    if (e.format == kind::kFiles) {
      emit(out::FilesRefused{e.tid, code});
      return;
    }
    // If a second request for the same pair is still open, its reply can yet satisfy the wait, so
    // the wait goes on.
    const bool still_open = has_unanswered(e.tid, e.format);
    if (wait_is(s.pull_wait, e.tid, e.format) && !still_open) s.pull_wait.reset();
    if (wait_is(s.render_wait, e.tid, e.format) && !still_open) {
      finish_render_wait(empty_answer(e.format));
    } else {
      drive_pull_queue();
    }
  }

  // The peer ended a stream. Once chunks have come, the transfer itself is dropped; before that,
  // only the history entry exists and is removed so it no longer counts as in flight.
  void on_transfer_stopped(std::uint32_t d, std::uint32_t e) {
    if (s.incoming_transfer && s.incoming_transfer->tid == d && s.incoming_transfer->format == e) {
      s.incoming_transfer.reset();
    } else {
      auto it = std::ranges::find_if(
          s.request_history, [&](const RequestEntry& r) { return r.tid == d && r.format == e; });
      if (it != s.request_history.end()) s.request_history.erase(it);
    }
    const bool open = has_unanswered(d, e);
    if (wait_is(s.pull_wait, d, e) && !open) s.pull_wait.reset();
    if (wait_is(s.render_wait, d, e) && !open) {
      log_stream_stopped(d, kClipRefused, "stale");
      finish_render_wait(empty_answer(e));
    } else {
      drive_pull_queue();
    }
  }

  void fetch_peer_files(std::uint32_t a) {
    // A tid that is no longer the peer's current file group is ignored without any output.
    if (!usable() || !s.peer_files.present || s.peer_files.tid != a) return;
    send_request(a, kind::kFiles);
  }

  // The group is let in only if its request was still open and the files are still those on offer;
  // otherwise the stream is stopped.
  void on_peer_file_group(std::uint32_t d) {
    const Taken r = take_request(d, kind::kFiles);
    if (r != Taken::Pending || !s.peer_files.present || s.peer_files.tid != d) {
      emit(out::StopTransfer{d, kind::kFiles, kClipRefused});
    }
  }

  // ---- serving the peer's requests ----

  void refuse(std::uint32_t tid, std::uint32_t format, std::uint32_t code,
              std::string_view outcome) {
    ZV_INFO(kTarget, "clipboard: request refused", lg::field("direction", out_name()),
            lg::field("tid", tid), lg::field("format", kind_name(format)),
            lg::field("mode", "lazy"), lg::field("outcome", outcome));
    emit(out::RefuseRequest{code});
  }

  // Answers with data only if the local clipboard still holds exactly what was offered. The
  // sequence number is compared before the snapshot, in the snapshot, and again after reading a
  // format, as another program can change the clipboard in between. Every way out gives a refusal,
  // a direction violation or the data, so the peer is not left waiting.
  void serve_peer_request(const proto::ClipboardDataRequest& q, ClipboardBackend& backend) {
    const std::uint32_t r = q.transaction_id;
    const auto k = static_cast<std::uint32_t>(q.format);
    if (!outbound_ok()) {
      direction_violation("request");
      return;
    }
    if (!s.active) return refuse(r, k, kClipRefused, "stale");
    if (s.secure) return refuse(r, k, kClipRefused, "secure_desktop");
    if (s.paused) return refuse(r, k, kClipRefused, "paused");
    // Requests for part of the data or for a format by name are not supported and get refused.
    const bool plain = q.offset == 0 && q.max_len == 0 && q.custom_name.empty();
    auto& lo = s.local_offer;
    if (k == kind::kFiles) {
      if (lo && lo->tid == r && plain && lo->has_files) {
        // An offer serves one thing at a time, so what is being served is cancelled before its
        // replacement starts.
        if (lo->serving) emit(out::CancelData{r, *lo->serving});
        lo->serving = kind::kFiles;
        ZV_INFO(kTarget, "clipboard: data", lg::field("direction", out_name()), lg::field("tid", r),
                lg::field("format", "files"), lg::field("mode", "lazy"),
                lg::field("outcome", "sent"));
        emit(out::ServeFiles{r});
        return;
      }
      return refuse(r, k, kClipRefused, "stale");
    }
    const bool offered =
        lo && lo->tid == r &&
        (k == kind::kText ? lo->has_text : std::ranges::find(lo->kinds, k) != lo->kinds.end());
    if (!offered || !plain) return refuse(r, k, kClipRefused, "stale");
    if (backend.sequence_number() != lo->sequence) return refuse(r, k, kClipRefused, "stale");
    backend.set_read_allowed(true);
    auto snap = backend.snapshot();
    if (!snap || snap->sequence != lo->sequence || snap->owned) {
      return refuse(r, k, kClipRefused, "stale");
    }
    // Checked again here, not only when offering, before any content leaves.
    if (snap->excluded()) return refuse(r, k, kClipRefused, "excluded");
    Bytes data;
    if (k == kind::kText) {
      if (snap->text_too_large) return refuse(r, k, kClipTooLarge, "too_large");
      if (!snap->text) return refuse(r, k, kClipRefused, "not_text");
      if (snap->text->size() > s.max_inline_bytes) return refuse(r, k, kClipTooLarge, "too_large");
      data.assign(snap->text->begin(), snap->text->end());
    } else {
      // Counted before the read, so failed reads use up the allowance too. It is per offer and
      // covers rich formats; text comes from the snapshot.
      if (lo->reads >= kReadLimit) return refuse(r, k, kClipRefused, "read_limit");
      lo->reads += 1;
      const std::uint64_t limit = std::min<std::uint64_t>(s.max_format_bytes, kMaxFormatBytes);
      FormatRead got = backend.read_format(k, limit);
      switch (got.kind) {
        case FormatRead::Kind::NotAvailable:
        case FormatRead::Kind::CouldNotOpen:
          return refuse(r, k, kClipRefused, "missing");
        case FormatRead::Kind::TooLarge:
          return refuse(r, k, kClipTooLarge, "too_large");
        case FormatRead::Kind::Data:
          break;
      }
      // The size is checked again on the bytes received, so the limit does not depend on the
      // backend keeping to it.
      if (got.bytes.size() > limit) return refuse(r, k, kClipTooLarge, "too_large");
      if (got.bytes.empty()) return refuse(r, k, kClipRefused, "missing");
      if (backend.sequence_number() != lo->sequence) return refuse(r, k, kClipRefused, "stale");
      data = std::move(got.bytes);
    }
    if (lo->serving) emit(out::CancelData{r, *lo->serving});
    lo->serving = k;
    ZV_INFO(kTarget, "clipboard: data", lg::field("direction", out_name()), lg::field("tid", r),
            lg::field("format", kind_name(k)), lg::field("bytes", data.size()),
            lg::field("mode", "lazy"), lg::field("outcome", "sent"));
    emit(out::SendData{r, k, std::move(data)});
  }

  // ---- local changes and offers ----

  void on_files_walked(std::uint32_t t, const ClipWalkResult& w) {
    if (!s.pending_files_offer || s.pending_files_offer->tid != t) return;
    PendingFilesOffer p = std::move(*s.pending_files_offer);
    s.pending_files_offer.reset();
    // A walk can finish normally and still be over a limit, so the counts are tested again below.
    const std::uint32_t entry_cap = std::min(s.max_file_entries, kMaxFileEntries);
    std::string_view outcome = "empty";
    std::optional<std::uint8_t> reason;
    std::uint64_t limit = 0;
    std::uint32_t n = 0;
    std::uint64_t b = 0;
    switch (w.kind) {
      case ClipWalkResult::Kind::Held:
        n = w.entries;
        b = w.bytes;
        if (w.entries == 0) {
          outcome = "empty";
        } else if (w.entries > entry_cap) {
          outcome = "too_big";
          reason = 0;
          limit = entry_cap;
        } else if (s.max_file_group_bytes != 0 && w.bytes > s.max_file_group_bytes) {
          // A byte limit of 0 means no limit at this point.
          outcome = "too_big";
          reason = 1;
          limit = s.max_file_group_bytes;
        } else {
          outcome = "listed";
          p.offer.entries.push_back(
              proto::Entry{static_cast<std::int32_t>(kind::kFiles), {}, w.bytes, false});
          // From now on serve_peer_request will serve files for this offer, provided it is still
          // the current one.
          if (s.local_offer && s.local_offer->tid == t) s.local_offer->has_files = true;
        }
        break;
      case ClipWalkResult::Kind::TooBig:
        outcome = "too_big";
        // The values of ClipWalkLimit must stay in step with the literal 0 and 1 above and with
        // the order of kReasonNames.
        reason = static_cast<std::uint8_t>(w.limit);
        switch (w.limit) {
          case ClipWalkLimit::Bytes:
            limit = s.max_file_group_bytes;
            break;
          case ClipWalkLimit::List:
            limit = 16777216;
            break;
          case ClipWalkLimit::Time:
            limit = 3000;
            break;
          case ClipWalkLimit::Entries:
            limit = entry_cap;
            break;
        }
        break;
      case ClipWalkResult::Kind::Empty:
        break;
    }
    static constexpr std::string_view kReasonNames[] = {"entries", "bytes", "list", "time"};
    if (reason) {
      ZV_INFO(kTarget, fmt::format("FILES job=0 state=failed source=clipboard tid={} entries={} "
                                   "bytes={} code=0x0109",
                                   t, n, b));
    }
    ZV_INFO(kTarget, "clipboard: files", lg::field("direction", out_name()), lg::field("tid", t),
            lg::field("entries", n), lg::field("bytes", b), lg::field("outcome", outcome),
            lg::field("reason", reason ? kReasonNames[*reason & 3] : std::string_view("-")));
    // The list goes before its text chunks, and the notice about files too big comes last.
    emit(out::SendOffer{std::move(p.offer)});
    if (p.text) {
      for (auto& c : split_text_into_data_messages(t, *p.text))
        emit(out::SendDataChunk{std::move(c)});
    }
    if (reason) emit(out::LocalFilesTooBig{limit, t, *reason});
  }

  // Turns the recorded local change into an offer once things have been quiet long enough.
  // on_timer_tick calls it each time, and it does nothing until the deadline.
  void offer_pending_change() {
    if (!s.pending_change) return;
    MonoNs deadline = s.pending_change->first_seen + kDebounceNs;
    // The later of two times counts: one debounce after the change was first seen and one after
    // the last offer. This also spaces out offers when copies follow each other quickly.
    if (s.last_offer_sent) deadline = std::max(deadline, *s.last_offer_sent + kDebounceNs);
    if (now < deadline) return;
    ClipboardSnapshot snap = std::move(s.pending_change->snapshot);
    s.pending_change.reset();
    // The old offer goes even if no new one can follow, because the clipboard no longer holds it.
    if (s.local_offer) {
      if (s.local_offer->serving)
        emit(out::CancelData{s.local_offer->tid, *s.local_offer->serving});
      s.local_offer.reset();
    }
    // The tid must not wrap to 0: the peer drops any list whose tid does not rise. At the maximum,
    // offering simply ends.
    if (s.offer_tid == std::numeric_limits<std::uint32_t>::max()) return;
    s.offer_tid += 1;
    s.generation += 1;
    const std::uint32_t t = s.offer_tid;
    const bool excluded = snap.excluded();
    std::vector<proto::Entry> entries;
    std::string_view outcome = "excluded";
    bool text_eager = false;
    std::uint64_t text_len = 0;
    std::vector<std::uint32_t> rich;
    std::size_t skipped = 0;
    // Excluded content is not described at all, yet a list with no entries is still sent, so the
    // peer lets go of the previous copy.
    if (!excluded) {
      if (snap.text_too_large || (snap.text && snap.text->size() > s.max_inline_bytes)) {
        outcome = "too_large";
      } else if (!snap.text) {
        outcome = "not_text";
      } else if (snap.text->empty()) {
        outcome = "empty";
      } else {
        text_len = snap.text->size();
        // Short text is sent right behind the list without being asked for; longer text waits for
        // a request.
        text_eager = text_len <= kEagerTextBytes;
        entries.push_back(
            proto::Entry{static_cast<std::int32_t>(kind::kText), {}, text_len, text_eager});
        outcome = "sent";
      }
      if (s.max_format_bytes != 0) {
        const std::uint64_t cap = std::min<std::uint64_t>(s.max_format_bytes, kMaxFormatBytes);
        std::vector<std::uint32_t> seen;
        for (const auto& f : snap.formats) {
          if (!kind::is_rich(f.kind) || f.size == 0) continue;
          if (std::ranges::find(seen, f.kind) != seen.end()) continue;
          // Recorded before the size test, so a second entry of a kind already skipped as too
          // large is not offered in its place.
          seen.push_back(f.kind);
          if (f.size > cap) {
            ++skipped;
            continue;
          }
          entries.push_back(proto::Entry{static_cast<std::int32_t>(f.kind), {}, f.size, false});
          rich.push_back(f.kind);
        }
      }
      if (!entries.empty()) {
        outcome = "sent";
      } else if (outcome == "not_text" && skipped > 0) {
        outcome = "too_large";
      }
    }
    proto::ClipboardFormatList o;
    const bool has_text = text_len > 0;
    o.entries = std::move(entries);
    o.transaction_id = t;
    const auto marker = owner_marker(s.owner_token, s.generation);
    o.owner_marker.assign(marker.begin(), marker.end());
    std::optional<Bytes> eager_text;
    if (text_eager) eager_text = Bytes(snap.text->begin(), snap.text->end());
    // Stored before anything is sent, so a request can be matched to it. With eager text the offer
    // starts out as serving text, so a later request or copy cancels those chunks. The sequence
    // ties the offer to this clipboard content.
    s.local_offer =
        LocalOffer{rich, text_eager ? std::optional<std::uint32_t>(kind::kText) : std::nullopt,
                   t,    snap.sequence,
                   0,    has_text,
                   false};
    s.last_offer_sent = now;
    s.pending_files_offer.reset();
    if (!excluded && s.max_file_entries != 0 && !snap.files.empty()) {
      // Nothing is sent yet: list and eager text are parked until the walk reports or times out,
      // because the file entry needs the total size.
      s.pending_files_offer = PendingFilesOffer{std::move(o), std::move(eager_text), now, t};
      if (snap.files.size() <= kMaxWalkPaths) {
        ZV_INFO(kTarget, "clipboard: files walk asked", lg::field("direction", out_name()),
                lg::field("tid", t), lg::field("paths", snap.files.size()));
        emit(out::WalkFiles{std::move(snap.files), t,
                            std::min(s.max_file_entries, kMaxFileEntries)});
      } else {
        // Too many paths to walk at all. This takes the normal result path, which sends the parked
        // offer without files.
        on_files_walked(t, ClipWalkResult::too_big(ClipWalkLimit::Entries));
      }
      return;
    }
    const std::size_t n_entries = o.entries.size();
    ZV_INFO(kTarget, "clipboard: list", lg::field("direction", out_name()), lg::field("tid", t),
            lg::field("bytes", text_len), lg::field("formats", n_entries),
            lg::field("skipped", skipped),
            lg::field("mode", n_entries == 0 ? "none"
                              : text_eager   ? "eager"
                                             : "lazy"),
            lg::field("outcome", outcome));
    emit(out::SendOffer{std::move(o)});
    if (eager_text) {
      for (auto& c : split_text_into_data_messages(t, *eager_text))
        emit(out::SendDataChunk{std::move(c)});
    }
  }

  // Expired waits come first, then an overdue file walk, then a due local offer.
  // next_engine_deadline lists the same four deadlines, so the two must be changed together.
  void on_timer_tick() {
    if (s.render_wait && now >= wait_deadline(*s.render_wait)) {
      // A copy, because finish_render_wait clears the wait and may already set up new work.
      const ClipWait w = *s.render_wait;
      give_up_wait(w, "clipboard: render");
      finish_render_wait(empty_answer(w.format));
    }
    if (s.pull_wait && now >= wait_deadline(*s.pull_wait)) {
      const ClipWait w = *s.pull_wait;
      give_up_wait(w, "clipboard: pull");
      s.pull_wait.reset();
      drive_pull_queue();
    }
    if (s.pending_files_offer && now >= s.pending_files_offer->walk_started + kWalkTimeoutNs) {
      // A walk that is too slow costs the peer the files but not the rest of the offer. Its late
      // result finds nothing pending and is ignored.
      on_files_walked(s.pending_files_offer->tid, ClipWalkResult::too_big(ClipWalkLimit::Time));
    }
    offer_pending_change();
  }

  // Logs the timeout, stops the stream if it carries the awaited format, and marks the request as
  // answered. It leaves the wait itself in place; clearing it is up to the caller.
  void give_up_wait(const ClipWait& w, std::string_view what) {
    const bool mine = s.incoming_transfer && s.incoming_transfer->tid == w.tid;
    ZV_WARN(kTarget, what, lg::field("direction", in_name()), lg::field("tid", w.tid),
            lg::field("format", kind_name(w.format)),
            lg::field("bytes", mine ? s.incoming_transfer->bytes.size() : 0),
            lg::field("mode", wait_mode_name(w.mode)), lg::field("outcome", "timeout"),
            lg::field("ms", elapsed_ms_since(w.started, now)));
    if (mine && s.incoming_transfer->format == w.format) {
      s.incoming_transfer.reset();
      emit(out::StopTransfer{w.tid, w.format, kClipRefused});
    }
    // Keeps the entry but closes it, so the queue is no longer held up and data or a refusal
    // arriving later is recognised as late.
    mark_request_answered(w.tid, w.format);
  }

  // ---- policy, pause, session end ----

  // Stops the peer's open transfer, if any, on its stream.
  void stop_incoming() {
    if (!s.incoming_transfer) return;
    emit(out::StopTransfer{s.incoming_transfer->tid, s.incoming_transfer->format, kClipRefused});
    s.incoming_transfer.reset();
  }

  // Everything in progress ends when the secure desktop comes or a pause begins: the pending
  // change, the deferred offer, the pulls, the offer being served, the open transfer, and the
  // render (answered empty).
  void drop_open_work() {
    s.pending_change.reset();
    // Must go before the render is finished at the end, or finish_render_wait would apply the
    // deferred offer.
    s.deferred_offer.reset();
    s.pull_queue.clear();
    s.pull_wait.reset();
    cancel_local_offer();
    stop_incoming();
    if (s.render_wait) finish_render_wait(empty_answer(s.render_wait->format));
  }

  void on_secure_desktop(bool on) {
    if (on == s.secure) return;
    // Set before the open work is dropped: usable() is then false, and drive_pull_queue cannot
    // start anything new on the way.
    s.secure = on;
    ZV_INFO(kTarget, "clipboard: secure desktop", lg::field("secure", on),
            lg::field("outcome", "secure_desktop"));
    if (on) {
      drop_open_work();
      return;
    }
    // If the peer copied nothing meanwhile, its earlier content is still current and stays.
    // Otherwise the clipboard holds something the peer has since replaced.
    if (!s.dropped_on_secure) return;
    s.dropped_on_secure = false;
    s.cached_text.reset();
    s.peer_offer.reset();
    stop_incoming();
    if (s.peer_content_on_clipboard) {
      s.peer_content_on_clipboard = false;
      emit(out::ClearOwn{});
    }
    ZV_INFO(kTarget, "clipboard: peer content dropped after secure desktop",
            lg::field("direction", in_name()), lg::field("outcome", "stale"));
  }

  void cancel_local_offer() {
    if (!s.local_offer) return;
    if (s.local_offer->serving) emit(out::CancelData{s.local_offer->tid, *s.local_offer->serving});
    s.local_offer.reset();
  }

  // Ends the dependence on the peer for content on our clipboard. In lazy mode, promised formats
  // can no longer be fetched, so cached text of the current offer takes their place, or the
  // clipboard is cleared. In eager mode, data already written is left there.
  void release_peer_content() {
    const std::optional<std::uint32_t> tid =
        s.peer_offer ? std::optional<std::uint32_t>(s.peer_offer->tid) : std::nullopt;
    s.peer_offer.reset();
    // Only text belonging to the offer on the clipboard may replace it; text that came early for
    // another tid is discarded.
    if (s.cached_text && (!tid || s.cached_text->tid != *tid)) s.cached_text.reset();
    if (!eager()) {
      if (s.cached_text) {
        emit(out::ReplaceOwnWithText{s.cached_text->text});
      } else {
        emit(out::ClearOwn{});
      }
    } else if (s.cached_text_written) {
      s.cached_text_written = false;
    } else {
      emit(out::ClearOwn{});
    }
  }

  void set_paused(bool on) {
    if (on == s.paused) return;
    s.paused = on;
    ZV_INFO(kTarget, "clipboard: sync paused", lg::field("side", side_name(s.side)),
            lg::field("paused", on));
    if (!on) return;
    // The cached text has to survive until release_peer_content has used it, so it is reset only
    // at the end.
    drop_open_work();
    if (s.peer_content_on_clipboard) {
      s.peer_content_on_clipboard = false;
      release_peer_content();
    }
    s.peer_offer.reset();
    s.cached_text.reset();
  }

  // Closes everything and leaves a state ready for another session: settings, side, direction and
  // owner token are carried over, and all else returns to its default.
  void end_clip_session() {
    cancel_local_offer();
    stop_incoming();
    if (s.render_wait) {
      // Answered directly and not through finish_render_wait, which could apply a deferred offer
      // in a session that is ending.
      emit(empty_answer(s.render_wait->format));
      s.render_wait.reset();
    }
    if (s.peer_content_on_clipboard) release_peer_content();
    if (s.active) ZV_INFO(kTarget, "clipboard: session end", lg::field("side", side_name(s.side)));
    ClipboardSyncState fresh;
    fresh.side = s.side;
    fresh.direction = s.direction;
    fresh.owner_token = s.owner_token;
    fresh.accept_rich_formats = s.accept_rich_formats;
    fresh.eager = s.eager;
    fresh.files_enabled = s.files_enabled;
    fresh.max_format_bytes = s.max_format_bytes;
    fresh.max_file_group_bytes = s.max_file_group_bytes;
    fresh.max_file_entries = s.max_file_entries;
    fresh.max_inline_bytes = std::min(s.max_inline_bytes, kMaxInlineText);
    s = std::move(fresh);
  }
};

}  // namespace

std::string_view wait_mode_name(WaitMode m) noexcept {
  switch (m) {
    case WaitMode::Lazy:
      return "lazy";
    case WaitMode::Eager:
      return "eager";
    case WaitMode::Pull:
      return "pull";
  }
  return "lazy";
}

// The earlier of a total limit and a stall limit. Progress pushes back only the second, so a
// transfer that keeps trickling in still ends at started plus span.
MonoNs wait_deadline(const ClipWait& w) noexcept {
  MonoNs span = kRenderWaitNs;
  if (w.mode == WaitMode::Pull) span = w.format == kind::kText ? kPullTextWaitNs : kPullOtherWaitNs;
  return std::min(w.started + span, w.progress + kStallNs);
}

// Token first, then generation, each lowest byte first; a token of 258 starts with 2, 1. The
// readers in on_peer_offer and on_local_snapshot rebuild the token from the first eight bytes and
// must match this layout.
std::array<std::uint8_t, 16> owner_marker(std::uint64_t owner_token, std::uint64_t generation) {
  std::array<std::uint8_t, 16> m{};
  for (std::size_t i = 0; i < 8; ++i) {
    m[i] = static_cast<std::uint8_t>(owner_token >> (8 * i));
    m[8 + i] = static_cast<std::uint8_t>(generation >> (8 * i));
  }
  return m;
}

// The state is not activated here; that is left to activate_sync. The outputs of set_paused are
// dropped because a new state has nothing open to stop.
ClipboardSyncState build_clipboard_state(const ClipSessionSettings& settings,
                                         std::uint64_t owner_token, ClipboardSide side) {
  ClipboardSyncState s;
  s.side = side;
  s.direction = direction_bits(settings.direction);
  s.owner_token = owner_token;
  s.accept_rich_formats = true;
  s.eager = false;
  s.files_enabled = settings.files_enabled;
  s.max_inline_bytes = std::min(settings.max_inline_bytes, kMaxInlineText);
  s.max_format_bytes = settings.max_format_bytes;
  s.max_file_group_bytes = settings.max_file_group_bytes;
  s.max_file_entries = settings.max_file_entries;
  s.offer_tid = settings.first_offer_tid;
  (void)set_paused(s, settings.paused, 0);
  return s;
}

// Passes each message to its one handler. The backend is used only for peer requests; Wake changes
// nothing and yields no outputs.
ClipOutputs handle_inbound(ClipboardSyncState& s, ClipInbound msg, MonoNs now,
                           ClipboardBackend& backend) {
  ClipOutputs out;
  Run run{s, now, out};
  std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, in::PeerOffer>) {
          run.on_peer_offer(std::move(m.offer));
        } else if constexpr (std::is_same_v<T, in::PeerData>) {
          run.on_peer_data(m.tid, std::move(m.chunk));
        } else if constexpr (std::is_same_v<T, in::TransferStopped>) {
          run.on_transfer_stopped(m.tid, m.format);
        } else if constexpr (std::is_same_v<T, in::PeerRequest>) {
          run.serve_peer_request(m.request, backend);
        } else if constexpr (std::is_same_v<T, in::PeerRefusal>) {
          run.on_peer_refusal(m.code);
        } else if constexpr (std::is_same_v<T, in::SecureDesktop>) {
          run.on_secure_desktop(m.on);
        } else if constexpr (std::is_same_v<T, in::Pause>) {
          run.set_paused(m.on);
        } else if constexpr (std::is_same_v<T, in::FilesWalked>) {
          run.on_files_walked(m.tid, m.result);
        } else if constexpr (std::is_same_v<T, in::FetchFiles>) {
          run.fetch_peer_files(m.tid);
        } else if constexpr (std::is_same_v<T, in::PeerFileGroup>) {
          run.on_peer_file_group(m.tid);
        } else if constexpr (std::is_same_v<T, in::Wake>) {
        } else if constexpr (std::is_same_v<T, in::Shutdown>) {
          run.end_clip_session();
        }
      },
      std::move(msg));
  return out;
}

void activate_sync(ClipboardSyncState& s, std::uint32_t sequence) {
  s.active = true;
  // The given sequence counts as already seen, so content with that number is not offered as a new
  // copy.
  s.last_sequence = sequence;
  ZV_INFO(kTarget, "clipboard: active", lg::field("side", side_name(s.side)),
          lg::field("eff", s.direction), lg::field("peer_limit", s.max_inline_bytes));
}

// Records a clipboard change for later; the offer itself comes from on_timer_tick after the
// debounce. The outputs returned here are only those caused by the secure desktop probe.
ClipOutputs on_clipboard_update(ClipboardSyncState& s, MonoNs now, ClipboardBackend& backend,
                                const SecureProbe& probe, std::optional<MonoNs> first_change) {
  ClipOutputs out;
  Run run{s, now, out};
  // Probed before reading is allowed, so the snapshot is not taken with an outdated secure state.
  if (probe) run.on_secure_desktop(probe());
  backend.set_read_allowed(s.active && !s.secure && !s.paused &&
                           (s.direction & outbound_bit(s.side)) != 0);
  auto snap = backend.snapshot();
  if (!snap) return out;
  // The caller may have seen the change earlier; a time in the future is cut to now so it cannot
  // delay the offer.
  on_local_snapshot(s, std::move(*snap), first_change ? std::min(*first_change, now) : now);
  return out;
}

// Notes a change if it is ours to offer. Someone else's content on the clipboard clears the peer
// flag even while inactive, so that later cleanup does not wipe it.
void on_local_snapshot(ClipboardSyncState& s, ClipboardSnapshot snap, MonoNs now) {
  if (!snap.owned) s.peer_content_on_clipboard = false;
  if (!s.active) return;
  if (snap.sequence == s.last_sequence) return;
  // Recorded before the checks below, so a change skipped while secure or paused is not offered
  // afterwards under the same sequence number.
  s.last_sequence = snap.sequence;
  bool marked = false;
  if (snap.marker) {
    std::uint64_t token = 0;
    for (int i = 7; i >= 0; --i) token = (token << 8) | (*snap.marker)[static_cast<std::size_t>(i)];
    marked = token == s.owner_token;
  }
  // Content we put there ourselves is never offered back, which would send copies round in
  // circles. An older pending change is dropped as well, since the clipboard no longer holds it.
  if (snap.owned || marked || s.secure || s.paused || (s.direction & outbound_bit(s.side)) == 0) {
    s.pending_change.reset();
    return;
  }
  // The newest snapshot is kept with the oldest time, so a steady run of changes cannot put the
  // offer off for ever.
  const MonoNs first = s.pending_change ? s.pending_change->first_seen : now;
  s.pending_change = PendingChange{std::move(snap), first};
}

ClipOutputs on_timer_tick(ClipboardSyncState& s, MonoNs now) {
  ClipOutputs out;
  Run{s, now, out}.on_timer_tick();
  return out;
}

ClipOutputs start_render_pull(ClipboardSyncState& s, std::uint32_t format, MonoNs now) {
  ClipOutputs out;
  Run{s, now, out}.start_render_pull(format);
  return out;
}

ClipOutputs on_secure_desktop(ClipboardSyncState& s, bool on, MonoNs now) {
  ClipOutputs out;
  Run{s, now, out}.on_secure_desktop(on);
  return out;
}

ClipOutputs set_paused(ClipboardSyncState& s, bool on, MonoNs now) {
  ClipOutputs out;
  Run{s, now, out}.set_paused(on);
  return out;
}

ClipOutputs end_clip_session(ClipboardSyncState& s) {
  ClipOutputs out;
  // Time 0 is enough, as nothing on this path reads the clock.
  Run{s, 0, out}.end_clip_session();
  return out;
}

// Returns nullopt when nothing is timed. A deadline may already have passed; the tick is then due
// at once.
std::optional<MonoNs> next_engine_deadline(const ClipboardSyncState& s) {
  std::optional<MonoNs> best;
  auto take = [&](MonoNs t) { best = best ? std::min(*best, t) : t; };
  if (s.render_wait) take(wait_deadline(*s.render_wait));
  if (s.pull_wait) take(wait_deadline(*s.pull_wait));
  if (s.pending_change) {
    MonoNs d = s.pending_change->first_seen + kDebounceNs;
    if (s.last_offer_sent) d = std::max(d, *s.last_offer_sent + kDebounceNs);
    take(d);
  }
  if (s.pending_files_offer) take(s.pending_files_offer->walk_started + kWalkTimeoutNs);
  return best;
}

// Counts bytes held from the peer in the open transfer and the cached text only.
std::size_t held_peer_bytes(const ClipboardSyncState& s) noexcept {
  std::size_t n = 0;
  if (s.incoming_transfer) n += s.incoming_transfer->bytes.size();
  if (s.cached_text) n += s.cached_text->text.size();
  return n;
}

bool is_window_output(const ClipOutput& o) noexcept {
  const auto i = o.index();
  // These are positions in the ClipOutput variant, so inserting or moving an alternative there
  // means changing them here.
  return (i >= 7 && i <= 12) || i == 16;
}

std::string describe(const ClipOutput& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, out::SendOffer>) {
          std::string kinds;
          for (const auto& e : v.offer.entries) {
            kinds += fmt::format("{}{}:{}{}", kinds.empty() ? "" : ",", kind_name(fmt_of(e)),
                                 e.size_hint, e.eager ? "e" : "");
          }
          return fmt::format("SendOffer(tid={} [{}])", v.offer.transaction_id, kinds);
        } else if constexpr (std::is_same_v<T, out::SendDataChunk>) {
          return fmt::format("SendDataChunk(tid={} off={} n={}{})", v.chunk.transaction_id,
                             v.chunk.offset, v.chunk.data.size(), v.chunk.last ? " last" : "");
        } else if constexpr (std::is_same_v<T, out::SendData>) {
          return fmt::format("SendData(tid={} {} n={})", v.tid, kind_name(v.format),
                             v.bytes.size());
        } else if constexpr (std::is_same_v<T, out::SendRequest>) {
          return fmt::format("SendRequest(tid={} {})", v.request.transaction_id,
                             kind_name(static_cast<std::uint32_t>(v.request.format)));
        } else if constexpr (std::is_same_v<T, out::RefuseRequest>) {
          return fmt::format("RefuseRequest({:#06x})", v.code);
        } else if constexpr (std::is_same_v<T, out::CancelData>) {
          return fmt::format("CancelData(tid={} {})", v.tid, kind_name(v.format));
        } else if constexpr (std::is_same_v<T, out::StopTransfer>) {
          return fmt::format("StopTransfer(tid={} {} {:#06x})", v.tid, kind_name(v.format), v.code);
        } else if constexpr (std::is_same_v<T, out::AnnounceOffer>) {
          std::string kinds;
          for (auto k : v.kinds)
            kinds += fmt::format("{}{}", kinds.empty() ? "" : ",", kind_name(k));
          return fmt::format("AnnounceOffer(tid={} [{}] gen={})", v.tid, kinds, v.generation);
        } else if constexpr (std::is_same_v<T, out::RenderText>) {
          return v.text ? fmt::format("RenderText(n={})", v.text->size()) : "RenderText()";
        } else if constexpr (std::is_same_v<T, out::RenderBytes>) {
          return v.bytes ? fmt::format("RenderBytes(n={})", v.bytes->size()) : "RenderBytes()";
        } else if constexpr (std::is_same_v<T, out::WriteData>) {
          return fmt::format("WriteData({} n={})", kind_name(v.format), v.bytes.size());
        } else if constexpr (std::is_same_v<T, out::ReplaceOwnWithText>) {
          return fmt::format("ReplaceOwnWithText(n={})", v.text.size());
        } else if constexpr (std::is_same_v<T, out::ClearOwn>) {
          return "ClearOwn";
        } else if constexpr (std::is_same_v<T, out::DirectionViolation>) {
          return "DirectionViolation";
        } else if constexpr (std::is_same_v<T, out::WalkFiles>) {
          return fmt::format("WalkFiles(tid={} paths={} limit={})", v.tid, v.paths.size(),
                             v.entry_limit);
        } else if constexpr (std::is_same_v<T, out::ServeFiles>) {
          return fmt::format("ServeFiles(tid={})", v.tid);
        } else if constexpr (std::is_same_v<T, out::FilesOnClipboard>) {
          return fmt::format("FilesOnClipboard({} tid={} size={})", v.present, v.tid, v.size_hint);
        } else if constexpr (std::is_same_v<T, out::FilesRefused>) {
          return fmt::format("FilesRefused(tid={} {:#06x})", v.tid, v.code);
        } else if constexpr (std::is_same_v<T, out::LocalFilesTooBig>) {
          return fmt::format("LocalFilesTooBig(limit={} tid={} reason={})", v.limit, v.tid,
                             v.reason);
        } else if constexpr (std::is_same_v<T, out::PeerFilesTooLarge>) {
          return fmt::format("PeerFilesTooLarge(tid={} reason={})", v.tid, v.reason);
        } else {
          // Indexed by the notice's kind, so the names must follow that enum's order and cover all
          // its values.
          static constexpr std::array<std::string_view, 3> kNames{"announced", "unavailable",
                                                                  "available"};
          return fmt::format("ClipboardNotice({} tid={})", kNames[static_cast<std::size_t>(v.kind)],
                             v.tid);
        }
      },
      o);
}

}  // namespace zv::clipboard

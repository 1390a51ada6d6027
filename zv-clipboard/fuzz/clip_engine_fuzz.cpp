// libFuzzer target: a byte string turned into a sequence of the engine's inputs: decoded peer
// messages (offers, data chunks, requests, refusals, stopped transfers, file requests), local
// copies, walk results, renders, pauses, the secure desktop, session ends and time steps.
// Nothing may crash; the bytes the engine holds of the peer stay within the text and
// format caps; the request history holds at most eight entries; and every tid in an output is
// one the engine saw in an input or made for its own offer.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "zv/clipboard/clip_engine.hpp"

namespace {

using namespace zv::clipboard;
namespace proto = zv::proto;

// Runs one clipboard state through at most 399 steps, each picked and filled from the input bytes.
// A step builds one engine input, records its tids, and calls the engine with simulated time and a
// fake clipboard; the outputs and the state are then checked before the next step. The state,
// clipboard, clock and tid set live across steps, so later inputs meet what earlier ones left
// behind. Reads past the end give zero, so input of any length makes a complete run.
struct Reader {
  std::span<const std::uint8_t> d;
  std::size_t at = 0;
  bool more() const { return at < d.size(); }
  std::uint8_t u8() { return at < d.size() ? d[at++] : 0; }
  std::uint32_t u16() { return u8() | (static_cast<std::uint32_t>(u8()) << 8); }
};

// A clipboard in memory: the local copy step fills it, and the engine reads it back through the
// backend calls.
class Clipboard : public ClipboardBackend {
 public:
  std::uint32_t seq = 1;
  bool open = true;
  bool allowed = false;
  ClipboardSnapshot content;
  std::vector<std::uint8_t> rich;
  std::uint32_t sequence_number() override { return seq; }
  void set_read_allowed(bool a) override { allowed = a; }
  std::optional<ClipboardSnapshot> snapshot() override {
    if (!open) return std::nullopt;
    ClipboardSnapshot s;
    // Content is handed out only while the engine has allowed reading and the clipboard is not its
    // own. Otherwise the snapshot carries just the sequence number and the owner flag.
    if (allowed && !content.owned) s = content;
    // Set after the copy above, which would otherwise overwrite the current number with the stored
    // one.
    s.sequence = seq;
    s.owned = content.owned;
    return s;
  }
  // The format number is ignored. The rich content is either empty or 10 bytes, so a limit of 9 or
  // less gives TooLarge.
  FormatRead read_format(std::uint32_t, std::uint64_t max) override {
    if (rich.empty()) return {FormatRead::Kind::NotAvailable, {}};
    if (rich.size() > max) return {FormatRead::Kind::TooLarge, {}};
    return {FormatRead::Kind::Data, rich};
  }
};

// Sizes that reach the limits with few bytes of input.
std::uint64_t size_class(std::uint8_t b) {
  // 64 KiB, 1 MiB and 64 MiB each appear exactly and with one byte more, to hit both sides of a
  // limit.
  static constexpr std::uint64_t sizes[] = {0,       1,       5,        65536,    65537,
                                            1048576, 1048577, 67108864, 67108865, 2000000};
  // A byte of 10 or more is its own size, so callers that take the remainder by 12 also get 10 and
  // 11.
  return b < 10 ? sizes[b] : b;
}

// Gives base - 3 to base + 4, so hits and near misses are both common; a byte of 3 gives base
// itself. The sum is unsigned and wraps: base 1 with byte 0 gives 0xFFFFFFFE.
std::uint32_t tid_near(Reader& r, std::uint32_t base) {
  const std::uint8_t b = r.u8();
  if (b == 0xFF) return 0xFFFFFFFFu;
  if (b == 0xFE) return 0;
  return base + (b % 8) - 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{std::span(data, size)};
  ClipSessionSettings st;
  st.files_enabled = (r.u8() & 1) != 0;
  st.max_format_bytes = static_cast<std::uint32_t>(size_class(r.u8() % 10));
  // The high start is 16 below the 32-bit wrap, so a short run of offers can reach it.
  st.first_offer_tid = r.u8() == 0xFF ? 0xFFFFFFF0u : 0;
  const std::uint64_t token = 0x0102030405060708ULL;
  ClipboardSyncState s =
      build_clipboard_state(st, token, (r.u8() & 1) ? ClipboardSide::Client : ClipboardSide::Host);
  s.eager = (r.u8() & 1) != 0;
  s.direction = static_cast<std::uint8_t>(1 + r.u8() % 3);
  Clipboard cb;
  activate_sync(s, cb.seq);
  // Never cleared, not even when a session ends, so a tid stays acceptable for the whole run.
  std::set<std::uint32_t> tids;  // seen in inputs or made for offers
  std::uint32_t peer_tid = 1;
  MonoNs now = 0;
  int steps = 0;
  while (r.more() && ++steps < 400) {
    const std::uint8_t op = r.u8() % 14;
    ClipOutputs outs;
    // Keeps the outputs for the checks after the switch, which are shared by all steps.
    auto inbound = [&](ClipInbound m) { outs = handle_inbound(s, std::move(m), now, cb); };
    switch (op) {
      case 0: {
        proto::ClipboardFormatList o;
        o.transaction_id = tid_near(r, peer_tid);
        peer_tid = std::max(peer_tid, o.transaction_id);
        const std::uint8_t n = r.u8() % 5;
        for (std::uint8_t i = 0; i < n; ++i) {
          const std::uint8_t k = r.u8();
          o.entries.push_back(
              {static_cast<std::int32_t>(k % 8), {}, size_class(r.u8() % 12), (k & 0x80) != 0});
        }
        o.files_too_large = r.u8() % 6;
        // Half of the offers carry a marker built from this session's own token, so the engine
        // also meets its own mark coming from the peer.
        if (r.u8() & 1) {
          const auto m = owner_marker(token, 1);
          o.owner_marker.assign(m.begin(), m.end());
        }
        tids.insert(o.transaction_id);
        inbound(in::PeerOffer{std::move(o)});
        break;
      }
      case 1: {
        proto::ClipboardData c;
        const std::uint32_t tid = tid_near(r, peer_tid);
        const std::uint8_t f = r.u8();
        // The top bit makes the chunk's tid differ from the tid it arrives under; both are
        // recorded as seen.
        c.transaction_id = (f & 0x80) ? tid + 1 : tid;
        c.format = static_cast<std::int32_t>(f % 8);
        const std::uint8_t off = r.u8();
        const std::size_t held = s.incoming_transfer ? s.incoming_transfer->bytes.size() : 0;
        // Below 200, an odd byte continues exactly where the held bytes end and an even one starts
        // again at 0. From 200 on, the byte itself is the offset, mostly a gap or an overlap.
        c.offset = off < 200 ? (off & 1 ? held : 0) : off;
        const std::uint8_t len = r.u8();
        // Lengths run up to 249 * 263 = 65487; then bytes 250 to 252 give 65536 and 253 to 255
        // give 65537. A fill of 0x89 is not valid UTF-8, which tests text checking.
        c.data.assign(len < 250 ? static_cast<std::size_t>(len) * 263 % 65537
                                : static_cast<std::size_t>(65536 + (len - 249) / 4),
                      static_cast<std::uint8_t>(len < 128 ? 'x' : 0x89));
        c.last = (f & 0x40) != 0;
        // Needs two bits, so compressed chunks are rarer than plain ones.
        c.compressed = (f & 0x20) != 0 && (f & 0x10) != 0;
        tids.insert(tid);
        tids.insert(c.transaction_id);
        inbound(in::PeerData{tid, std::move(c)});
        break;
      }
      case 2: {
        const std::uint32_t tid = tid_near(r, peer_tid);
        tids.insert(tid);
        inbound(in::TransferStopped{tid, static_cast<std::uint32_t>(r.u8() % 8)});
        break;
      }
      case 3: {
        proto::ClipboardDataRequest q;
        // Requests aim at the engine's own offer, unlike data and stops, which aim at the peer's.
        q.transaction_id = tid_near(r, s.offer_tid);
        const std::uint8_t f = r.u8();
        q.format = static_cast<std::int32_t>(f % 8);
        if (f & 0x80) q.offset = 1;
        tids.insert(q.transaction_id);
        inbound(in::PeerRequest{q});
        break;
      }
      case 4:
        inbound(in::PeerRefusal{(r.u8() & 1) ? kClipRefused : kClipTooLarge});
        break;
      case 5:
        inbound(in::SecureDesktop{(r.u8() & 1) != 0});
        break;
      case 6:
        inbound(in::Pause{(r.u8() & 1) != 0});
        break;
      case 7: {
        const std::uint32_t tid = tid_near(r, s.offer_tid);
        const std::uint8_t k = r.u8();
        ClipWalkResult w = k % 3 == 0   ? ClipWalkResult::held(k * 97u, k * 100003ull)
                           : k % 3 == 1 ? ClipWalkResult::too_big(static_cast<ClipWalkLimit>(k % 4))
                                        : ClipWalkResult::empty();
        tids.insert(tid);
        inbound(in::FilesWalked{tid, w});
        break;
      }
      case 8: {
        const std::uint32_t tid = tid_near(r, peer_tid);
        tids.insert(tid);
        inbound(in::FetchFiles{tid});
        break;
      }
      case 9: {
        const std::uint32_t tid = tid_near(r, peer_tid);
        tids.insert(tid);
        inbound(in::PeerFileGroup{tid});
        break;
      }
      case 10: {
        // One bit per property: k = 13 (1 + 4 + 8) is a text with 10001 files, on a clipboard that
        // can be opened.
        const std::uint8_t k = r.u8();
        ClipboardSnapshot snap;
        // The remainder by 7 stops at 1 MiB plus one byte, which keeps the 64 MiB sizes out of
        // real strings.
        if (k & 1) snap.text = std::string(static_cast<std::size_t>(size_class(r.u8() % 7)), 'c');
        if (k & 2)
          snap.formats.push_back({size_class(r.u8() % 10), static_cast<std::uint32_t>(2 + k % 4)});
        if (k & 4) snap.files.assign(k & 8 ? 10001 : 2, "/tmp/x");
        snap.history_present = (k & 16) != 0;
        snap.owned = (k & 32) != 0;
        cb.content = std::move(snap);
        cb.rich.assign(k & 64 ? 10 : 0, 0x42);
        cb.open = (k & 128) == 0;
        // Raised before the engine is told, so its snapshot already shows a new number.
        ++cb.seq;
        outs = on_clipboard_update(s, now, cb, {});
        break;
      }
      case 11:
        // Time only moves forward, by up to 65535 * 2 ms, about 131 s, in one step.
        now += static_cast<MonoNs>(r.u16()) * 2'000'000;
        outs = on_timer_tick(s, now);
        break;
      case 12:
        outs = start_render_pull(s, static_cast<std::uint32_t>(r.u8() % 8), now);
        break;
      case 13:
        outs = end_clip_session(s);
        // The session starts again at once, so the remaining bytes still reach an active engine.
        activate_sync(s, cb.seq);
        peer_tid = 1;
        break;
    }
    // The engine's own offers: the tids it made.
    for (const auto& o : outs) {
      // A separate pass before the check, since another output in the same list may name the new
      // offer's tid.
      if (const auto* so = std::get_if<out::SendOffer>(&o)) tids.insert(so->offer.transaction_id);
    }
    // An offer still waiting for its files has a tid before it is sent, and later outputs may name
    // it.
    if (s.pending_files_offer) tids.insert(s.pending_files_offer->tid);
    for (const auto& o : outs) {
      // Two outputs keep their tid inside a message; others are matched by a tid member. An output
      // type with neither passes unchecked, so a new one with a nested tid needs its own branch.
      const std::optional<std::uint32_t> tid = std::visit(
          [](const auto& v) -> std::optional<std::uint32_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, out::SendDataChunk>) {
              return v.chunk.transaction_id;
            } else if constexpr (std::is_same_v<T, out::SendRequest>) {
              return v.request.transaction_id;
            } else if constexpr (requires { v.tid; }) {
              return v.tid;
            } else {
              return std::nullopt;
            }
          },
          o);
      if (tid && !tids.contains(*tid)) std::abort();
    }
    if (held_peer_bytes(s) > kMaxFormatBytes + kMaxInlineText) std::abort();
    // The sum above would let a text grow into the format's share, so text gets its own, tighter
    // check.
    if (s.incoming_transfer && s.incoming_transfer->format == kind::kText &&
        s.incoming_transfer->bytes.size() > kMaxInlineText) {
      std::abort();
    }
    if (s.cached_text && s.cached_text->text.size() > kMaxInlineText) std::abort();
    if (s.request_history.size() > 8) std::abort();
    // An inactive session must hold no peer offer, waiting render or half-received transfer.
    if (!s.active && (s.peer_offer || s.render_wait || s.incoming_transfer)) std::abort();
  }
  return 0;
}

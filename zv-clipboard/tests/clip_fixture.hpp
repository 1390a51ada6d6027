#pragma once
// A scripted clipboard for the engine's tests and an engine on explicit times around it.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zv/clipboard/clip_engine.hpp"

namespace zv::clipboard::test {

constexpr MonoNs ms(std::uint64_t v) {
  return v * kNsPerMs;
}
constexpr MonoNs sec(std::uint64_t v) {
  return v * kNsPerSec;
}
inline constexpr std::uint64_t kToken = 0x1122334455667788ULL;

// The outputs in their short forms, "; " between them.
inline std::string str(const ClipOutputs& outs) {
  std::string s;
  for (const auto& o : outs) {
    if (!s.empty()) s += "; ";
    s += describe(o);
  }
  return s;
}

// The local clipboard as the engine reads it; the test copies content onto it.
class FakeClipboard : public ClipboardBackend {
 public:
  std::uint32_t seq = 1;
  bool read_allowed = false;
  bool can_open = true;
  bool owned = false;
  ClipboardSnapshot content;            // sequence and owned are filled on reading
  std::map<std::uint32_t, Bytes> data;  // rich formats by kind
  std::uint32_t reads = 0;
  bool change_during_read = false;  // another copy lands while a format is read

  std::uint32_t sequence_number() override { return seq; }
  void set_read_allowed(bool allowed) override { read_allowed = allowed; }
  std::optional<ClipboardSnapshot> snapshot() override {
    if (!can_open) return std::nullopt;
    ClipboardSnapshot s;
    if (!owned && read_allowed) s = content;
    s.sequence = seq;
    s.owned = owned;
    return s;
  }
  FormatRead read_format(std::uint32_t kind, std::uint64_t max_bytes) override {
    ++reads;
    if (change_during_read) ++seq;
    auto it = data.find(kind);
    if (owned || it == data.end() || it->second.empty())
      return {FormatRead::Kind::NotAvailable, {}};
    if (it->second.size() > max_bytes) return {FormatRead::Kind::TooLarge, {}};
    return {FormatRead::Kind::Data, it->second};
  }

  // A copy by another program.
  void copy(ClipboardSnapshot snap, std::map<std::uint32_t, Bytes> rich = {}) {
    content = std::move(snap);
    data = std::move(rich);
    content.formats.clear();
    for (const auto& [k, b] : data) content.formats.push_back({b.size(), k});
    owned = false;
    ++seq;
  }
  void copy_text(std::string text) {
    ClipboardSnapshot s;
    s.text = std::move(text);
    copy(std::move(s));
  }
};

// An engine on the scripted clipboard, active from the start.
struct Engine {
  FakeClipboard cb;
  ClipboardSyncState s;

  explicit Engine(ClipSessionSettings settings = {}, ClipboardSide side = ClipboardSide::Host,
                  std::uint64_t token = kToken)
      : s(build_clipboard_state(settings, token, side)) {
    activate_sync(s, cb.seq);
  }
  ClipOutputs raw(ClipInbound m, MonoNs now) { return handle_inbound(s, std::move(m), now, cb); }
  std::string in(ClipInbound m, MonoNs now) { return str(raw(std::move(m), now)); }
  // A debounced local change as the window thread reports it.
  std::string update(MonoNs now) { return str(on_clipboard_update(s, now, cb, {})); }
  std::string tick(MonoNs now) { return str(on_timer_tick(s, now)); }
  std::string render(std::uint32_t k, MonoNs now) { return str(start_render_pull(s, k, now)); }

  // Copies text and lets the engine offer it; returns the offer's outputs.
  std::string offer_text(std::string text, MonoNs now) {
    cb.copy_text(std::move(text));
    update(now);
    return tick(now + kDebounceNs);
  }
};

inline proto::Entry entry(std::uint32_t k, std::uint64_t size, bool eager = false) {
  return proto::Entry{static_cast<std::int32_t>(k), {}, size, eager};
}

inline in::PeerOffer peer_offer(std::uint32_t tid, std::vector<proto::Entry> entries) {
  proto::ClipboardFormatList o;
  o.transaction_id = tid;
  o.entries = std::move(entries);
  o.owner_marker.assign(16, 0xAB);
  return {std::move(o)};
}

inline in::PeerData chunk(std::uint32_t tid, std::uint32_t k, std::uint64_t offset, Bytes data,
                          bool last) {
  proto::ClipboardData c;
  c.transaction_id = tid;
  c.format = static_cast<std::int32_t>(k);
  c.offset = offset;
  c.data = std::move(data);
  c.last = last;
  return {tid, std::move(c)};
}

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline in::PeerRequest request(std::uint32_t tid, std::uint32_t k) {
  proto::ClipboardDataRequest r;
  r.transaction_id = tid;
  r.format = static_cast<std::int32_t>(k);
  return {r};
}

inline Bytes png_bytes(std::size_t n) {
  Bytes b(n, 0x5A);
  const std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(std::begin(sig), std::end(sig), b.begin());
  return b;
}

}  // namespace zv::clipboard::test

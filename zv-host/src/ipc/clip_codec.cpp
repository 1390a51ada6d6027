// The clipboard helper's messages: a 16-byte head, then nothing, one control envelope with a
// clipboard message, or fixed extra bytes, by operation.

#include <algorithm>

#include "ipc/msg_parts.hpp"
#include "ipc/wire_io.hpp"
#include "zv/proto/control.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::ipc::detail {

using wire::get_u32;
using wire::get_u64;
using wire::Writer;

namespace {

constexpr std::size_t kHead = 16;

// What follows the head of a head-and-envelope operation.
enum class Tail : std::uint8_t { None, FormatList, DataRequest, Data, FileGroup };

constexpr Tail tail_of(const ClipEnvelope& e) {
  return static_cast<Tail>(e.index() + 1);
}

// Head-and-envelope operations of each direction; Unknown for the others.
enum class Shape : std::uint8_t { Unknown, Fixed, Plain };
struct KindRule {
  Shape shape = Shape::Unknown;
  Tail tail = Tail::None;
  bool bool_b = false;  // b must be 0 or 1
};

KindRule request_rule(std::uint8_t kind) {
  switch (kind) {
    case 1:
    case 17:
    case 22:
      return {Shape::Fixed};
    case 2:
      return {Shape::Plain, Tail::FormatList};
    case 3:
      return {Shape::Plain, Tail::Data};
    case 5:
      return {Shape::Plain, Tail::DataRequest};
    case 19:
      return {Shape::Plain, Tail::FileGroup};
    case 4:
    case 6:
    case 7:
    case 13:
    case 20:
    case 21:
    case 23:
      return {Shape::Plain};
    case 14:
    case 24:
      return {Shape::Plain, Tail::None, true};
    default:
      return {};
  }
}

KindRule message_rule(std::uint8_t kind) {
  switch (kind) {
    case 16:
    case 18:
    case 25:
    case 26:
    case 27:
      return {Shape::Fixed};
    case 2:
      return {Shape::Plain, Tail::FormatList};
    case 3:
    case 15:
      return {Shape::Plain, Tail::Data};
    case 5:
      return {Shape::Plain, Tail::DataRequest};
    case 6:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
      return {Shape::Plain};
    default:
      return {};
  }
}

void write_head(Writer& w, const ClipHead& h) {
  w.u8(h.kind);
  w.u8(h.b);
  w.u16(h.c);
  w.u32(h.w1);
  w.u32(h.w2);
  w.u32(h.w3);
}

ClipHead read_head(Payload p) {
  return {p[0],
          p[1],
          wire::get_u16(p.data() + 2),
          get_u32(p.data() + 4),
          get_u32(p.data() + 8),
          get_u32(p.data() + 12)};
}

// The envelope exactly as a control-envelope writer makes it. The length saturates like the
// frame's: a body above the envelope limit is refused by every reader anyway.
void write_envelope(Writer& w, const ClipEnvelope& e) {
  const proto::ControlMessage msg =
      std::visit([](const auto& m) { return proto::ControlMessage(m); }, e);
  const proto::Bytes body = proto::encode_control_body(msg);
  w.u8(proto::kControlEnvelopeTag);
  w.u16(proto::msg_type_of(msg));
  w.u32(static_cast<std::uint32_t>(std::min<std::size_t>(body.size(), 0xFFFFFFFFu)));
  w.bytes(body);
}

std::optional<ClipEnvelope> as_clip_envelope(proto::ControlMessage&& m) {
  if (auto* x = std::get_if<proto::ClipboardFormatList>(&m)) return ClipEnvelope(std::move(*x));
  if (auto* x = std::get_if<proto::ClipboardDataRequest>(&m)) return ClipEnvelope(std::move(*x));
  if (auto* x = std::get_if<proto::ClipboardData>(&m)) return ClipEnvelope(std::move(*x));
  if (auto* x = std::get_if<proto::ClipboardFileGroup>(&m)) return ClipEnvelope(std::move(*x));
  return std::nullopt;
}

// The head and, when the payload is longer, the one envelope that must fill the rest.
struct HeadAndEnvelope {
  ClipHead head;
  std::optional<ClipEnvelope> envelope;
  bool other_message = false;  // an envelope that is not a clipboard message
};
std::optional<HeadAndEnvelope> read_plain(Payload p) {
  HeadAndEnvelope out{read_head(p), std::nullopt};
  if (p.size() == kHead) return out;
  if (p.size() < kHead + proto::kControlEnvelopeHeaderLen || p[kHead] != proto::kControlEnvelopeTag)
    return std::nullopt;
  const std::uint32_t len = get_u32(p.data() + kHead + 3);
  if (len > proto::kMaxControlBodyLen ||
      p.size() != kHead + proto::kControlEnvelopeHeaderLen + std::size_t{len})
    return std::nullopt;
  auto msg = proto::decode_control_envelope(wire::get_u16(p.data() + kHead + 1),
                                            p.subspan(kHead + proto::kControlEnvelopeHeaderLen));
  if (!msg) return std::nullopt;
  out.envelope = as_clip_envelope(std::move(*msg));
  out.other_message = !out.envelope;
  return out;
}

bool shape_fits(const HeadAndEnvelope& h, const KindRule& rule) {
  if (h.other_message) return false;
  const Tail got = h.envelope ? tail_of(*h.envelope) : Tail::None;
  if (got != rule.tail) return false;
  return !rule.bool_b || h.head.b <= 1;
}

std::unexpected<IpcMsgError> refuse(std::uint16_t code, Payload p) {
  return std::unexpected(IpcMsgError::bad_value(code, "clipboard", p.empty() ? 0 : p[0]));
}

// Kind 16's items, with the writer's rules: texts that are not UTF-8 or too long are left
// out, and the first text that would pass the total limit ends the list; both set the
// cut-short flag.
void write_items(Writer& w, ClipHead head, const std::vector<std::string>& items) {
  const std::size_t head_at = w.size();
  write_head(w, head);  // rewritten below with the flag and the count
  bool cut = head.c & 1;
  std::uint32_t count = 0;
  std::size_t written = 0;
  for (const auto& t : items) {
    if (t.size() > kClipItemMaxBytes || !text::is_valid_utf8(t)) {
      cut = true;
      continue;
    }
    if (written + 4 + t.size() > kClipItemsMaxBytes || count == kClipItemsMaxCount) {
      cut = true;
      break;
    }
    w.u32(static_cast<std::uint32_t>(t.size()));
    w.text(t);
    written += 4 + t.size();
    ++count;
  }
  head.c = static_cast<std::uint16_t>(cut ? (head.c | 1) : (head.c & ~1u));
  head.w3 = count;
  std::vector<std::uint8_t> fixed;
  Writer hw(fixed);
  write_head(hw, head);
  std::copy(fixed.begin(), fixed.end(), w.buffer().begin() + static_cast<std::ptrdiff_t>(head_at));
}

std::optional<std::vector<std::string>> read_items(Payload p, std::uint32_t count) {
  if (p.size() > kHead + kClipItemsMaxBytes || count > kClipItemsMaxCount) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(count);
  std::size_t at = kHead;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (p.size() - at < 4) return std::nullopt;
    const std::uint32_t len = get_u32(p.data() + at);
    at += 4;
    if (len > kClipItemMaxBytes || p.size() - at < len) return std::nullopt;
    const auto t = wire::as_text(p.subspan(at, len));
    if (!text::is_valid_utf8(t)) return std::nullopt;
    items.emplace_back(t);
    at += len;
  }
  if (at != p.size()) return std::nullopt;
  return items;
}

}  // namespace

void write_clip_request(const ClipRequest& m, std::vector<std::uint8_t>& out) {
  Writer w(out);
  write_head(w, m.head);
  switch (m.head.kind) {
    case 1:
      if (m.extra_u32 != 0) {
        w.u32(m.extra_u32);
        w.u64(m.extra_u64);
      }
      return;
    case 17:
      w.u64(m.extra_u64);
      return;
    case 22:
      w.u64(m.extra_u64);
      w.bytes(m.data);
      return;
    default:
      if (m.envelope) write_envelope(w, *m.envelope);
  }
}

void write_clip_message(const ClipMessage& m, std::vector<std::uint8_t>& out) {
  Writer w(out);
  switch (m.head.kind) {
    case 16:
      write_items(w, m.head, m.items);
      return;
    case 25:
    case 27:
      write_head(w, m.head);
      w.u64(m.extra_u64);
      return;
    default:
      write_head(w, m.head);
      if (m.envelope) write_envelope(w, *m.envelope);
  }
}

std::expected<ClipRequest, IpcMsgError> read_clip_request(Payload p) {
  constexpr auto kCode = code::kClipRequest;
  if (p.size() < kHead) return refuse(kCode, p);
  const KindRule rule = request_rule(p[0]);
  ClipRequest m;
  m.head = read_head(p);
  switch (rule.shape) {
    case Shape::Unknown:
      return refuse(kCode, p);
    case Shape::Fixed:
      if (m.head.kind == 1) {
        if (p.size() == kHead) return m;
        if (p.size() != kHead + 12) return refuse(kCode, p);
        m.extra_u32 = get_u32(p.data() + 16);
        m.extra_u64 = get_u64(p.data() + 20);
        return m;
      }
      if (m.head.kind == 17) {
        if (p.size() != kHead + 8 || m.head.b > 2) return refuse(kCode, p);
        m.extra_u64 = get_u64(p.data() + 16);
        // Choice 1 carries n in 0..3 as n + 1; anything else reads as 0.
        if (m.head.b == 1) m.head.w2 = (m.head.w2 >= 1 && m.head.w2 <= 4) ? m.head.w2 : 1;
        return m;
      }
      // Kind 22: the u64, then 1 byte to 1 MiB of data.
      if (p.size() < kHead + 9 || p.size() > kHead + 8 + kClipDataMaxBytes) return refuse(kCode, p);
      m.extra_u64 = get_u64(p.data() + 16);
      m.data.assign(p.begin() + 24, p.end());
      return m;
    case Shape::Plain:
      break;
  }
  auto plain = read_plain(p);
  if (!plain || !shape_fits(*plain, rule)) return refuse(kCode, p);
  m.envelope = std::move(plain->envelope);
  return m;
}

std::expected<ClipMessage, IpcMsgError> read_clip_message(Payload p) {
  constexpr auto kCode = code::kClipMessage;
  if (p.size() < kHead) return refuse(kCode, p);
  const KindRule rule = message_rule(p[0]);
  ClipMessage m;
  m.head = read_head(p);
  switch (rule.shape) {
    case Shape::Unknown:
      return refuse(kCode, p);
    case Shape::Fixed:
      switch (m.head.kind) {
        case 16: {
          auto items = read_items(p, m.head.w3);
          if (!items) return refuse(kCode, p);
          m.items = std::move(*items);
          return m;
        }
        case 18:
        case 26:
          if (p.size() != kHead) return refuse(kCode, p);
          return m;
        default:  // 25, 27
          if (p.size() != kHead + 8) return refuse(kCode, p);
          m.extra_u64 = get_u64(p.data() + 16);
          return m;
      }
    case Shape::Plain:
      break;
  }
  auto plain = read_plain(p);
  if (!plain || !shape_fits(*plain, rule)) return refuse(kCode, p);
  m.envelope = std::move(plain->envelope);
  return m;
}

}  // namespace zv::host::ipc::detail

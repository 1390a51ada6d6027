#include "zv/input/input_records.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "zv/proto/hotpath/wire.hpp"
#include "zv/text/utf8.hpp"

namespace zv::input {

namespace {

using proto::RecordView;

struct Decoder {
  DecodedInput operator()(const RecordView<proto::MouseMoveAbs>& v) const {
    const auto m = v.get();
    return InjectEvent{MoveAbs{m.x_norm.get(), m.y_norm.get(), m.display_id,
                               static_cast<std::uint8_t>(m.flags.get() & 3)}};
  }
  DecodedInput operator()(const RecordView<proto::MouseMoveRel>& v) const {
    const auto m = v.get();
    return InjectEvent{MoveRel{m.dx.get(), m.dy.get(), m.accum_count.get(),
                               static_cast<std::uint8_t>(m.flags & 3)}};
  }
  DecodedInput operator()(const RecordView<proto::MouseButton>& v) const {
    const auto m = v.get();
    if (m.button < 1 || m.button > 5) return std::monostate{};
    return InjectEvent{Button{m.state != 0, m.button}};
  }
  DecodedInput operator()(const RecordView<proto::Wheel>& v) const {
    const auto m = v.get();
    return InjectEvent{Wheel{m.dv.get(), m.dh.get(), static_cast<std::uint8_t>(m.flags & 3)}};
  }
  DecodedInput operator()(const RecordView<proto::KeyScancode>& v) const {
    const auto m = v.get();
    return InjectEvent{Key{m.scancode.get(), m.modifier_state.get(), (m.flags & 1) != 0,
                           (m.flags & 2) != 0, (m.flags & 4) != 0, (m.flags & 8) != 0}};
  }
  DecodedInput operator()(const RecordView<proto::InputTickEnd>& v) const {
    const auto m = v.get();
    return TickEnd{(m.flags & 1) != 0, m.event_count.get(), m.t_client_us.get()};
  }
  DecodedInput operator()(const proto::KeyUnicodeView& v) const {
    if (!text::is_valid_utf8(v.utf8)) return std::monostate{};
    const auto h = v.header.get();
    return InjectEvent{Text{std::string(v.utf8.begin(), v.utf8.end()), h.modifier_state.get(),
                            static_cast<std::uint8_t>(h.flags & 3)}};
  }
  template <class Other>
  DecodedInput operator()(const Other&) const {
    return std::monostate{};
  }
};

template <class R>
void append(std::vector<std::uint8_t>& out, const R& r) {
  const auto bytes = proto::to_bytes(r);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The longest front of `s` of at most `limit` bytes that ends on a character boundary.
std::size_t utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

struct Encoder {
  std::vector<std::uint8_t>& out;

  void operator()(const MoveAbs& e) const {
    proto::MouseMoveAbs m{};
    m.tag = proto::MouseMoveAbs::tag_value;
    m.display_id = e.display_id;
    m.flags.set(static_cast<std::uint16_t>(e.flags & 3));
    m.x_norm.set(e.x_norm);
    m.y_norm.set(e.y_norm);
    append(out, m);
  }
  void operator()(const MoveRel& e) const {
    proto::MouseMoveRel m{};
    m.tag = proto::MouseMoveRel::tag_value;
    m.flags = static_cast<std::uint8_t>(e.flags & 3);
    m.accum_count.set(e.accum_count);
    m.dx.set(e.dx);
    m.dy.set(e.dy);
    append(out, m);
  }
  void operator()(const Button& e) const {
    proto::MouseButton m{};
    m.tag = proto::MouseButton::tag_value;
    m.button = e.button;
    m.state = e.down ? 1 : 0;
    append(out, m);
  }
  void operator()(const Wheel& e) const {
    proto::Wheel m{};
    m.tag = proto::Wheel::tag_value;
    m.flags = static_cast<std::uint8_t>(e.flags & 3);
    m.dv.set(e.dv);
    m.dh.set(e.dh);
    append(out, m);
  }
  void operator()(const Key& e) const {
    proto::KeyScancode m{};
    m.tag = proto::KeyScancode::tag_value;
    m.flags = static_cast<std::uint8_t>((e.down ? 1 : 0) | (e.extended ? 2 : 0) |
                                        (e.pause ? 4 : 0) | (e.flag3 ? 8 : 0));
    m.scancode.set(e.scancode);
    m.modifier_state.set(e.modifier_state);
    append(out, m);
  }
  void operator()(const Text& e) const {
    // One message holds at most max_key_unicode_text bytes; a longer text goes out as
    // several messages cut between characters, so none of it is lost.
    std::string_view rest = e.text;
    do {
      const std::size_t n = utf8_prefix(rest, proto::max_key_unicode_text);
      const auto piece = rest.substr(0, n == 0 ? rest.size() : n);
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                   std::min(piece.size(), proto::max_key_unicode_text));
      auto msg = proto::encode_key_unicode(static_cast<std::uint8_t>(e.flags & 3), e.modifier_state,
                                           bytes);
      if (msg) out.insert(out.end(), msg->begin(), msg->end());
      rest.remove_prefix(bytes.size());
    } while (!rest.empty());
  }
};

}  // namespace

DecodedInput decode_input_record(const proto::HotpathMessage& message) {
  return std::visit(Decoder{}, message);
}

std::vector<std::uint8_t> encode_input_batch(std::span<const InjectEvent> events,
                                             std::uint32_t t_client_us, std::uint8_t tick_flags) {
  std::vector<std::uint8_t> out;
  out.reserve(events.size() * 12 + sizeof(proto::InputTickEnd));
  const Encoder enc{out};
  for (const InjectEvent& e : events) std::visit(enc, e);
  proto::InputTickEnd end{};
  end.tag = proto::InputTickEnd::tag_value;
  end.flags = tick_flags;
  end.event_count.set(static_cast<std::uint16_t>(
      std::min<std::size_t>(events.size(), std::numeric_limits<std::uint16_t>::max())));
  end.t_client_us.set(t_client_us);
  append(out, end);
  return out;
}

}  // namespace zv::input

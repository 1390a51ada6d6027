// Cutting hot-path messages from a stream's bytes, feedback decoding, KeyUnicode encoding.

#include "zv/proto/hotpath/messages.hpp"

#include <array>
#include <limits>
#include "zv/base/saturating.hpp"

namespace zv::proto {
namespace {

// Length of each fixed-length tag 0x00..0x3F; 0 = no such message.
constexpr std::array<std::uint8_t, 64> fixed_lengths = [] {
  std::array<std::uint8_t, 64> t{};
  t[1] = 12;
  t[2] = 12;
  t[3] = 4;
  t[4] = 8;
  t[5] = 6;
  t[7] = 24;
  t[8] = 8;
  t[9] = 20;
  t[10] = 20;
  t[32] = 24;
  t[33] = 40;
  t[34] = 12;
  t[37] = 12;
  t[38] = 48;
  t[39] = 8;
  return t;
}();

template <class R>
RecordView<R> view_at(ByteView b, std::size_t offset) noexcept {
  return RecordView<R>(b.subspan(offset).template first<sizeof(R)>());
}

HotpathMessage fixed_message(std::uint8_t tag, ByteView m) noexcept {
  switch (tag) {
    case 1:
      return view_at<MouseMoveAbs>(m, 0);
    case 2:
      return view_at<MouseMoveRel>(m, 0);
    case 3:
      return view_at<MouseButton>(m, 0);
    case 4:
      return view_at<Wheel>(m, 0);
    case 5:
      return view_at<KeyScancode>(m, 0);
    case 8:
      return view_at<InputTickEnd>(m, 0);
    case 32:
      return view_at<Ping>(m, 0);
    case 33:
      return view_at<Pong>(m, 0);
    case 34:
      return view_at<LtrAck>(m, 0);
    case 37:
      return view_at<IdrRequest>(m, 0);
    case 38:
      return view_at<FrameReport>(m, 0);
    case 39:
      return view_at<CursorShapeAck>(m, 0);
    default:
      return hotpath::Reserved{tag, m.subspan(1)};  // 7, 9, 10
  }
}

}  // namespace

std::expected<ParsedHotpath, HotpathError> parse_hotpath_message(ByteView b) noexcept {
  const std::size_t n = b.size();
  if (n == 0) return std::unexpected(HotpathError::incomplete(1));
  const std::uint8_t t = b[0];
  if (t == 0) return std::unexpected(HotpathError::reserved_tag(0));

  if (t == control_envelope_tag) {
    if (n < 7) return std::unexpected(HotpathError::incomplete(7));
    const std::uint32_t len = load_u32le(b.data() + 3);
    if (len > max_control_body) return std::unexpected(HotpathError::unknown_tag(t));
    const std::uint64_t total = std::uint64_t{len} + 7;
    if (n < total) return std::unexpected(HotpathError::incomplete(total));
    return ParsedHotpath{hotpath::Control{load_u16le(b.data() + 1), b.subspan(7, len)},
                         static_cast<std::size_t>(total)};
  }

  if (t <= 0x3F) {
    const std::size_t len = fixed_lengths[t];
    if (len == 0) return std::unexpected(HotpathError::unknown_tag(t));
    if (n < len) return std::unexpected(HotpathError::incomplete(len));
    return ParsedHotpath{fixed_message(t, b.first(len)), len};
  }

  if (t >= 0x80) return std::unexpected(HotpathError::reserved_tag(t));

  // 0x40..0x7F: tag, u16 value length, value.
  if (n < 3) return std::unexpected(HotpathError::incomplete(3));
  const std::size_t len = load_u16le(b.data() + 1);
  if (n < len + 3) return std::unexpected(HotpathError::incomplete(len + 3));
  const ByteView value = b.subspan(3, len);
  const std::size_t total = len + 3;
  switch (t) {
    case 0x40:
      if (len < sizeof(KeyUnicodeHeader))
        return std::unexpected(HotpathError::incomplete(sizeof(KeyUnicodeHeader)));
      return ParsedHotpath{KeyUnicodeView{view_at<KeyUnicodeHeader>(value, 0), value.subspan(4)},
                           total};
    case 0x41:
      if (len < sizeof(CcFeedbackHeader))
        return std::unexpected(HotpathError::incomplete(sizeof(CcFeedbackHeader)));
      return ParsedHotpath{CcFeedbackView{view_at<CcFeedbackHeader>(value, 0), value.subspan(16)},
                           total};
    case 0x42:
      if (len < sizeof(NackHeader))
        return std::unexpected(HotpathError::incomplete(sizeof(NackHeader)));
      return ParsedHotpath{NackView{view_at<NackHeader>(value, 0), value.subspan(8)}, total};
    case 0x44:
      if (len == sizeof(RecoveryRequest))
        return ParsedHotpath{hotpath::RecoveryRequestMsg{view_at<RecoveryRequest>(value, 0)},
                             total};
      break;
    default:
      break;
  }
  return ParsedHotpath{hotpath::Skipped{t, value}, total};
}

CcFeedbackReport decode_cc_feedback(const CcFeedbackView& view, std::uint64_t epoch_ns,
                                    std::uint64_t now_us) {
  CcFeedbackReport r;
  decode_cc_feedback_into(view, epoch_ns, now_us, r);
  return r;
}

void decode_cc_feedback_into(const CcFeedbackView& view, std::uint64_t epoch_ns,
                             std::uint64_t now_us, CcFeedbackReport& r) {
  const CcFeedbackHeader h = view.header.get();
  r.received.clear();
  r.lost.clear();
  r.ect0 = r.ect1 = r.ce = 0;
  r.rtt = std::chrono::microseconds(h.rtt_us.get());
  r.jitter = std::chrono::microseconds(h.jitter_us.get());
  r.flag4 = (h.flags & 0x04) != 0;
  const bool ecn_valid = (h.flags & 0x01) != 0;

  ByteView rest = view.blocks_raw;
  for (unsigned block = 0; block < h.block_cnt; ++block) {
    if (rest.size() < 12) break;
    const std::size_t count = load_u16le(rest.data() + 2);
    const std::size_t entry_bytes = 4 * ((count + 1) / 2);
    if (rest.size() - 12 < entry_bytes) break;
    const std::uint32_t base_seq = load_u32le(rest.data() + 4);
    const std::uint32_t ref_time_us = load_u32le(rest.data() + 8);

    // The reference time carries only the low 32 bits: take the nearest value to now.
    const auto diff = static_cast<std::int32_t>(ref_time_us - static_cast<std::uint32_t>(now_us));
    std::uint64_t ref_us;
    if (diff < 0) {
      const std::uint64_t back = static_cast<std::uint64_t>(-static_cast<std::int64_t>(diff));
      ref_us = back > now_us ? 0 : now_us - back;
    } else {
      ref_us = sat_add(now_us, static_cast<std::uint64_t>(diff));
    }
    const std::uint64_t ref_ns = sat_add(epoch_ns, sat_mul(ref_us, 1000));

    const std::uint8_t* e = rest.data() + 12;
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint16_t s = load_u16le(e + 2 * j);
      const std::uint32_t seq = base_seq + static_cast<std::uint32_t>(j);
      if ((s & 0x8000) == 0) {
        r.lost.push_back(seq);
        continue;
      }
      const std::uint32_t offset = s & 0x1FFF;
      const std::uint64_t arrival =
          offset == 0x1FFF ? ref_ns
                           : sat_add(ref_ns, std::uint64_t{offset} * 1'000'000'000u / 1024);
      r.received.push_back({seq, arrival});
      if (ecn_valid) {
        switch ((s >> 13) & 3) {
          case 1:
            ++r.ect1;
            break;
          case 2:
            ++r.ect0;
            break;
          case 3:
            ++r.ce;
            break;
          default:
            break;
        }
      }
    }
    rest = rest.subspan(12 + entry_bytes);
  }
}

std::expected<std::vector<std::uint8_t>, KeyUnicodeError> encode_key_unicode(
    std::uint8_t flags, std::uint16_t modifier_state, ByteView text) {
  if (text.size() > max_key_unicode_text) return std::unexpected(KeyUnicodeError::TextTooLong);
  std::vector<std::uint8_t> out(7 + text.size());
  out[0] = 0x40;
  store_u16le(out.data() + 1, static_cast<std::uint16_t>(4 + text.size()));
  out[3] = flags;
  out[4] = 0;
  store_u16le(out.data() + 5, modifier_state);
  if (!text.empty()) std::memcpy(out.data() + 7, text.data(), text.size());
  return out;
}

}  // namespace zv::proto

/*
 * Reads and writes the media header and its FEC extension, sorts received datagrams by channel and
 * renders the errors as text. classify_datagram is the entry for received bytes: it checks lengths
 * before it cuts out header, extension and payload, while the read and write methods check nothing
 * themselves. Its errors fill only the fields that belong to their kind, and both text functions
 * print just those.
 */
#include "zv/transport/media/datagram.hpp"

#include <fmt/format.h>

namespace zv::transport::media {

// The span must hold at least kMediaHeaderLen bytes. The header part of a MediaView from
// classify_datagram meets this.
MediaHeader MediaHeader::read(std::span<const std::uint8_t> b) {
  MediaHeader h;
  h.first = b[off::kFirst];
  h.flags = b[off::kFlags];
  h.display_id = b[off::kDisplayId];
  h.slice_index = b[off::kSliceIndex];
  h.seq = load_u32(&b[off::kSeq]);
  h.frame_id = load_u32(&b[off::kFrameId]);
  h.frag_index = load_u16(&b[off::kFragIndex]);
  h.frag_count = load_u16(&b[off::kFragCount]);
  h.fec_base_seq = load_u32(&b[off::kFecBaseSeq]);
  h.t_packetize_us = load_u32(&b[off::kTPacketizeUs]);
  return h;
}

// Fills only the header at the front of the span, so callers may pass a whole datagram, as the
// packetizer and the parity builder do.
void MediaHeader::write(std::span<std::uint8_t> o) const {
  o[off::kFirst] = first;
  o[off::kFlags] = flags;
  o[off::kDisplayId] = display_id;
  o[off::kSliceIndex] = slice_index;
  store_u32(&o[off::kSeq], seq);
  store_u32(&o[off::kFrameId], frame_id);
  store_u16(&o[off::kFragIndex], frag_index);
  store_u16(&o[off::kFragCount], frag_count);
  store_u32(&o[off::kFecBaseSeq], fec_base_seq);
  store_u32(&o[off::kTPacketizeUs], t_packetize_us);
}

// Four 16-bit fields in eight bytes, in the same order as write below. The caller guarantees the
// length.
FecExtension FecExtension::read(std::span<const std::uint8_t> b) {
  return {load_u16(&b[0]), load_u16(&b[2]), load_u16(&b[4]), load_u16(&b[6])};
}

void FecExtension::write(std::span<std::uint8_t> o) const {
  store_u16(&o[0], data_count);
  store_u16(&o[2], recovery_count);
  store_u16(&o[4], recovery_index);
  store_u16(&o[6], shard_len);
}

std::string to_string(const DatagramError& e) {
  using K = DatagramError::Kind;
  // Only the kinds that print a channel name use this. BadChannel prints the raw number, since
  // such a value may have no name.
  const Channel ch = static_cast<Channel>(e.raw_channel);
  switch (e.kind) {
    case K::TooShort:
      return fmt::format("датаграмма короче абсолютного минимума 12 байт: {}", e.got);
    case K::WrongVersion:
      return fmt::format("версия датаграммы {} не совпадает с согласованной {}", e.got_version,
                         e.expected_version);
    case K::BadChannel:
      return fmt::format("канал {} недопустим на датаграмме (допустимы только 3, 4, 5, 7, 10)",
                         e.raw_channel);
    case K::Unnegotiated:
      return fmt::format("канал {} не согласован в SessionConfig этой сессии", ch);
    case K::TooShortForChannel:
      return fmt::format("датаграмма канала {} короче минимума {} байт: {}", ch, e.min, e.got);
    case K::TruncatedFecExtension:
      return fmt::format(
          "заголовок объявляет FEC_PARITY, но после него осталось {} байт (нужно ≥ {})", e.got,
          kFecExtensionLen);
    case K::MalformedNack:
      return fmt::format("Nack-датаграмма канала 10: range_cnt {}, длина {}", e.range_cnt, e.got);
  }
  return {};
}

namespace {

// Builds a struct-like text piece by piece: open sets the name, each field adds an entry and close
// adds the brace. One field gives "TooShort { got: 5 }"; with alternate set, each field goes on
// its own indented line with a trailing comma.
struct Debug {
  bool alternate;
  std::string out;
  bool any = false;

  void open(std::string_view name) { out = std::string(name); }
  template <class T>
  void field(std::string_view name, const T& v) {
    if (alternate) {
      // The first field also opens the brace, so a name without fields stays bare and close must
      // add nothing.
      out += any ? "" : " {\n";
      out += fmt::format("    {}: {},\n", name, v);
    } else {
      out += any ? ", " : " { ";
      out += fmt::format("{}: {}", name, v);
    }
    any = true;
  }
  std::string close() {
    if (any) out += alternate ? "}" : " }";
    return out;
  }
};

}  // namespace

std::string debug_string(const DatagramError& e, bool alternate) {
  using K = DatagramError::Kind;
  const Channel ch = static_cast<Channel>(e.raw_channel);
  Debug d{alternate, {}};
  switch (e.kind) {
    case K::TooShort:
      d.open("TooShort");
      d.field("got", e.got);
      break;
    case K::WrongVersion:
      d.open("WrongVersion");
      d.field("got", e.got_version);
      d.field("expected", e.expected_version);
      break;
    case K::BadChannel:
      // These kinds hold one unnamed value, so they are written in parentheses and bypass the
      // builder.
      return alternate ? fmt::format("BadChannel(\n    {},\n)", e.raw_channel)
                       : fmt::format("BadChannel({})", e.raw_channel);
    case K::Unnegotiated:
      return alternate ? fmt::format("Unnegotiated(\n    {},\n)", ch)
                       : fmt::format("Unnegotiated({})", ch);
    case K::TooShortForChannel:
      d.open("TooShortForChannel");
      d.field("channel", ch);
      d.field("got", e.got);
      d.field("min", e.min);
      break;
    case K::TruncatedFecExtension:
      d.open("TruncatedFecExtension");
      d.field("got", e.got);
      break;
    case K::MalformedNack:
      d.open("MalformedNack");
      d.field("range_cnt", e.range_cnt);
      d.field("got", e.got);
      break;
  }
  return d.close();
}

// Checks run from general to specific: minimum length, version, channel, negotiation, then the
// channel's own layout. The first failure is the one reported. Views are cut from dg, so its
// buffer must stay alive while they are in use.
std::expected<DatagramView, DatagramError> classify_datagram(std::span<const std::uint8_t> dg,
                                                             std::uint8_t expected_version,
                                                             std::uint16_t negotiated) {
  using K = DatagramError::Kind;
  const std::size_t len = dg.size();
  if (len < kMinDatagram) return std::unexpected(DatagramError{.kind = K::TooShort, .got = len});
  // The first byte holds the version in its high half and the channel in its low half: 0x13 is
  // version 1, channel 3.
  const std::uint8_t version = dg[0] >> 4;
  if (version != expected_version) {
    return std::unexpected(DatagramError{
        .kind = K::WrongVersion, .got_version = version, .expected_version = expected_version});
  }
  const std::uint8_t raw = dg[0] & 0x0F;
  if (!is_datagram_channel(static_cast<Channel>(raw))) {
    return std::unexpected(DatagramError{.kind = K::BadChannel, .raw_channel = raw});
  }
  // Bit number raw of the mask stands for the channel, so channel 5 needs 0x20. The 4-bit value
  // cannot shift past the 16 bits.
  if (!((negotiated >> raw) & 1))
    return std::unexpected(DatagramError{.kind = K::Unnegotiated, .raw_channel = raw});
  const auto channel = static_cast<Channel>(raw);
  switch (channel) {
    case Channel::CursorPosition:
    case Channel::Audio:
      return PlainView{channel, dg};
    case Channel::Video:
    case Channel::TileRefine: {
      if (len < kMediaHeaderLen) {
        return std::unexpected(DatagramError{
            .kind = K::TooShortForChannel, .raw_channel = raw, .got = len, .min = kMediaHeaderLen});
      }
      // Without the parity flag everything after the header is payload, which may be empty.
      MediaView v{channel, dg.first(kMediaHeaderLen), std::nullopt, dg.subspan(kMediaHeaderLen)};
      if (dg[off::kFlags] & kFlagFecParity) {
        if (len < kMediaHeaderLen + kFecExtensionLen) {
          // Here got counts the bytes left after the header, not the whole datagram as in the
          // other kinds.
          return std::unexpected(
              DatagramError{.kind = K::TruncatedFecExtension, .got = len - kMediaHeaderLen});
        }
        v.extension = dg.subspan(kMediaHeaderLen, kFecExtensionLen);
        v.payload = dg.subspan(kMediaHeaderLen + kFecExtensionLen);
      }
      return v;
    }
    default: {  // Repair
      const std::uint16_t range_cnt = load_u16(&dg[6]);
      // At least one range is required, and the body must hold all announced ranges. A longer body
      // is accepted, and the surplus stays in the view.
      if (range_cnt == 0 || range_cnt > kMaxNackRanges ||
          len - kNackHeaderEnd < kNackRangeLen * range_cnt) {
        return std::unexpected(
            DatagramError{.kind = K::MalformedNack, .range_cnt = range_cnt, .got = len});
      }
      // Joins bytes 4 to 11 with byte 4 lowest, whatever the host byte order. The range count in
      // bytes 6 and 7 therefore also appears in bits 16 to 31 of the word.
      std::uint64_t word = 0;
      for (int i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(dg[4 + i]) << (8 * i);
      return NackView{dg.first(kNackHeaderEnd), dg.subspan(kNackHeaderEnd), word};
    }
  }
}

}  // namespace zv::transport::media

// Control envelopes: writing, reading the header, and decoding the body by msg_type.

#include <algorithm>
#include <limits>
#include <utility>

#include "codec/engine.hpp"
#include "messages/tables.hpp"
#include "zv/proto/control.hpp"

namespace zv::proto {

namespace {

template <class T>
inline constexpr std::uint16_t kMsgTypeOf = 0;
#define ZV_PROTO_MSG_TYPE_OF(T, N) \
  template <>                      \
  inline constexpr std::uint16_t kMsgTypeOf<T> = N;
ZV_PROTO_CONTROL_MESSAGES(ZV_PROTO_MSG_TYPE_OF)
#undef ZV_PROTO_MSG_TYPE_OF

// The variant's alternatives and the msg_type table must list the messages in one order.
template <std::size_t... I>
constexpr bool table_matches_variant(std::index_sequence<I...>) {
  return ((kMsgTypeOf<std::variant_alternative_t<I, ControlMessage>> == kControlMsgTypes[I]) &&
          ...);
}
static_assert(table_matches_variant(std::make_index_sequence<kControlMsgTypes.size()>{}));

// msg_type -> alternative index, -1 when not a control message.
constexpr auto kIndexByMsgType = [] {
  std::array<std::int8_t, 113> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kControlMsgTypes.size(); ++i)
    t[kControlMsgTypes[i]] = static_cast<std::int8_t>(i);
  return t;
}();

using Decoder = std::expected<ControlMessage, ProtoError> (*)(std::span<const std::uint8_t>);

template <std::size_t I>
std::expected<ControlMessage, ProtoError> decode_as(std::span<const std::uint8_t> body) {
  using T = std::variant_alternative_t<I, ControlMessage>;
  std::expected<ControlMessage, ProtoError> out{std::in_place, T{}};
  if (auto r = codec::merge_body(codec::desc_of<T>(), &std::get<I>(*out), body); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_as<I>...};
}
constexpr auto kDecoders = make_decoders(std::make_index_sequence<kControlMsgTypes.size()>{});

const codec::MessageDesc& desc_of_message(const ControlMessage& msg) {
  return std::visit(
      [](const auto& m) -> const codec::MessageDesc& {
        return codec::desc_of<std::decay_t<decltype(m)>>();
      },
      msg);
}

const void* record_of(const ControlMessage& msg) {
  return std::visit([](const auto& m) -> const void* { return &m; }, msg);
}

void put_u16(std::uint8_t* o, std::uint16_t v) {
  o[0] = static_cast<std::uint8_t>(v);
  o[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Bytes encode_control_body(const ControlMessage& msg) {
  return codec::encode_record(desc_of_message(msg), record_of(msg));
}

std::expected<Bytes, ProtoError> encode_control_envelope(const ControlMessage& msg) {
  const codec::MessageDesc& d = desc_of_message(msg);
  const void* rec = record_of(msg);
  const std::size_t n = codec::body_len(d, rec);
  if (n > kMaxControlBodyLen) {
    // A reader refuses such a body; writing its length would desynchronise the stream
    // (and above 4 GiB the length field would wrap).
    const auto shown = static_cast<std::uint32_t>(
        std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    return std::unexpected(ProtoError::LengthOverLimit{shown, kMaxControlBodyLen});
  }
  Bytes out(kControlEnvelopeHeaderLen + n);
  out[0] = kControlEnvelopeTag;
  put_u16(&out[1], msg_type_of(msg));
  put_u32(&out[3], static_cast<std::uint32_t>(n));
  codec::write_body(d, rec, out.data() + kControlEnvelopeHeaderLen);
  return out;
}

std::expected<ControlMessage, ProtoError> decode_control_envelope(
    std::uint16_t msg_type, std::span<const std::uint8_t> body) {
  if (msg_type >= kIndexByMsgType.size() || kIndexByMsgType[msg_type] < 0) {
    return std::unexpected(ProtoError::UnsupportedMsgType{msg_type});
  }
  return kDecoders[static_cast<std::size_t>(kIndexByMsgType[msg_type])](body);
}

std::expected<ControlEnvelopeView, ProtoError> read_control_envelope(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kControlEnvelopeHeaderLen) {
    return std::unexpected(ProtoError::Truncated{bytes.size(), kControlEnvelopeHeaderLen});
  }
  if (bytes[0] != kControlEnvelopeTag) return std::unexpected(ProtoError::NotEnvelope{bytes[0]});
  const auto msg_type = static_cast<std::uint16_t>(bytes[1] | (bytes[2] << 8));
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= std::uint32_t{bytes[3 + i]} << (8 * i);
  if (len > kMaxControlBodyLen)
    return std::unexpected(ProtoError::LengthOverLimit{len, kMaxControlBodyLen});
  const std::size_t total = kControlEnvelopeHeaderLen + len;
  if (bytes.size() < total) return std::unexpected(ProtoError::Truncated{bytes.size(), total});
  return ControlEnvelopeView{msg_type, bytes.subspan(kControlEnvelopeHeaderLen, len), total};
}

}  // namespace zv::proto

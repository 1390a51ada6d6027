// Agent commands (0xF082) and agent events (0xF003-0xF011) on the pipe.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ipc/msg_parts.hpp"
#include "ipc/wire_io.hpp"
#include "zv/proto/control.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::ipc {

using wire::get_u32;
using wire::Writer;

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

namespace cmd = proto::agent_cmd;

// The 8-byte head of a command, then its extra bytes.
struct CommandWire {
  std::uint32_t value = 0;
  std::uint8_t kind = 0;
  std::uint8_t aux = 0;
  std::uint32_t extra[3] = {};
  std::size_t extra_count = 0;
};

std::uint8_t wire_codec(proto::VideoCodec c) {
  switch (c) {
    case proto::VideoCodec::H264:
      return 1;
    case proto::VideoCodec::Hevc:
      return 2;
    case proto::VideoCodec::Av1:
      return 3;
    case proto::VideoCodec::Passthrough:
      return 0;
  }
  return 0;
}

CommandWire to_wire(const proto::AgentCommand& c) {
  auto simple = [](std::uint8_t kind, std::uint32_t value = 0, std::uint8_t aux = 0) {
    CommandWire w;
    w.kind = kind;
    w.value = value;
    w.aux = aux;
    return w;
  };
  return std::visit(
      overloaded{
          [&](const cmd::SetBitrate& x) { return simple(1, x.bps); },
          [&](const cmd::SetFps& x) { return simple(2, x.fps); },
          [&](const cmd::RequestIdr&) { return simple(3); },
          [&](const cmd::Wake&) -> CommandWire {
            std::fputs("локальная Wake не передаётся по пайпу\n", stderr);
            std::abort();
          },
          [&](const cmd::SkipFrame&) { return simple(4); },
          [&](const cmd::Gate& x) { return simple(6, x.closed ? 1 : 0); },
          [&](const cmd::Stop&) { return simple(5); },
          [&](const cmd::SetStreaming& x) { return simple(7, x.on ? 1 : 0); },
          [&](const cmd::SetSessionLtr& x) { return simple(13, x.on ? 1 : 0); },
          [&](const cmd::LtrAck& x) { return simple(8, x.frame_id.value, x.slot.value); },
          [&](const cmd::LtrInvalidate& x) { return simple(9, x.frame_id.value, x.slot.value); },
          [&](const cmd::Recover& x) {
            auto w = simple(10, x.lost_frame_id.value, x.attempt);
            w.extra[0] = x.last_good_frame_id.value;
            w.extra_count = 1;
            return w;
          },
          [&](const cmd::FeedbackReturned& x) { return simple(21, x.silent_us); },
          [&](const cmd::ResumeVideo&) { return simple(22); },
          [&](const cmd::FrameRefused& x) { return simple(11, x.frame_id.value); },
          [&](const cmd::SetRtt& x) { return simple(12, x.rtt); },
          [&](const cmd::StreamResolution& x) {
            const auto& r = x.request;
            auto w =
                simple(14, r.id, static_cast<std::uint8_t>(std::min<std::uint32_t>(r.mode, 255)));
            w.extra[0] = r.width;
            w.extra[1] = r.height;
            w.extra[2] = r.refresh_mhz;
            w.extra_count = 3;
            return w;
          },
          [&](const cmd::SwitchDisplay& x) {
            auto w = simple(23, x.request.display_id);
            w.extra[0] = x.request.id;
            w.extra_count = 1;
            return w;
          },
          [&](const cmd::SetSessionAvc444& x) { return simple(16, x.on ? 1 : 0); },
          [&](const cmd::SetSessionYuv420&) { return simple(16, 2); },
          [&](const cmd::RequestAuxIdr&) { return simple(17); },
          [&](const cmd::SetSessionCodec& x) { return simple(19, wire_codec(x.codec)); },
          [&](const cmd::SetAuxPaused& x) { return simple(18, x.paused ? 1 : 0); },
          [&](const cmd::SetVideoPaused& x) { return simple(20, x.paused ? 1 : 0); },
          [&](const cmd::SetAudio& x) { return simple(15, audio_mode_word(x.mode)); },
      },
      c);
}

std::unexpected<IpcMsgError> too_short(std::uint16_t code, std::size_t len, std::uint64_t want) {
  return std::unexpected(IpcMsgError::too_short(code, len, want));
}

// ---- events ----

std::string strip_unit_separator(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (ch != '\x1f') out.push_back(ch);
  return out;
}

std::uint32_t magnitude(std::int32_t v) {
  return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

using EventResult = std::expected<AgentEvent, IpcMsgError>;

// A text part: the bytes from `at` to the end.
std::expected<std::string, IpcMsgError> text_from(std::uint16_t code, detail::Payload p,
                                                  std::size_t at) {
  const auto t = wire::as_text(p.subspan(at));
  if (!text::is_valid_utf8(t)) return std::unexpected(IpcMsgError::not_utf8(code));
  return std::string(t);
}

}  // namespace

std::uint32_t audio_mode_word(const proto::AudioMode& m) noexcept {
  return (std::uint32_t{m.bitrate_kbps} << 16) | (std::uint32_t{m.frame_ms} << 8) |
         (m.on ? 1u : 0u) | (m.keepalive ? 2u : 0u) | (m.mute_host ? 4u : 0u);
}

proto::AudioMode audio_mode_from_word(std::uint32_t v) noexcept {
  proto::AudioMode m;
  m.bitrate_kbps = static_cast<std::uint16_t>(v >> 16);
  m.frame_ms = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  m.on = v & 1;
  m.keepalive = v & 2;
  m.mute_host = v & 4;
  return m;
}

std::uint8_t agent_event::SequenceHeader::flag_byte() const noexcept {
  using namespace seq_flag;
  return static_cast<std::uint8_t>(
      (avc444_configured ? kAvc444Configured : 0) | (avc444_pair ? kAvc444Pair : 0) |
      (yuv420_forced ? kYuv420Forced : 0) | (not_nvenc ? kNotNvenc : 0) |
      (hevc_configured ? kHevcConfigured : 0));
}

std::uint16_t agent_event_code(const AgentEvent& e) noexcept {
  static constexpr std::uint16_t kByKind[] = {
      code::kSequenceHeader, code::kDisplayModeChanged, code::kCapturedCursorShape,
      code::kCaptureLost,    code::kAgentStopped,       code::kAgentStopped,
      code::kAgentStopped,   code::kResolutionResult,   code::kEncoderUnavailable,
      code::kEncoderStatus,  code::kDisplayTable,       code::kDisplaySwitchResult};
  static_assert(std::size(kByKind) == std::variant_size_v<AgentEvent>);
  return e.index() < std::size(kByKind) ? kByKind[e.index()] : code::kAgentStopped;
}

namespace detail {

void write_command(const proto::AgentCommand& c, std::vector<std::uint8_t>& out) {
  const CommandWire cw = to_wire(c);
  Writer w(out);
  w.u32(cw.value);
  w.u8(cw.kind);
  w.u8(cw.aux);
  w.u16(0);
  for (std::size_t i = 0; i < cw.extra_count; ++i) w.u32(cw.extra[i]);
}

std::expected<proto::AgentCommand, IpcMsgError> read_command(Payload p) {
  constexpr auto kCode = code::kCommand;
  if (p.size() < 8) return too_short(kCode, p.size(), 8);
  const std::uint32_t v = get_u32(p.data());
  const std::uint8_t kind = p[4];
  const std::uint8_t aux = p[5];
  if (kind == 0 || kind > 23) return std::unexpected(IpcMsgError::bad_value(kCode, "kind", kind));
  const std::size_t extra_have = p.size() - 8;
  const std::size_t extra_need = kind == 14 ? 12 : (kind == 10 || kind == 23) ? 4 : 0;
  if (extra_have < extra_need) return too_short(kCode, extra_have, extra_need);
  auto extra = [&](std::size_t i) { return get_u32(p.data() + 8 + 4 * i); };
  const bool on = v != 0;
  switch (kind) {
    case 1:
      return cmd::SetBitrate{v};
    case 2:
      return cmd::SetFps{v};
    case 3:
      return cmd::RequestIdr{};
    case 4:
      return cmd::SkipFrame{};
    case 5:
      return cmd::Stop{};
    case 6:
      return cmd::Gate{on, {}};
    case 7:
      return cmd::SetStreaming{on};
    case 8:
      return cmd::LtrAck{proto::LtrSlot{aux}, proto::FrameId{v}};
    case 9:
      return cmd::LtrInvalidate{proto::LtrSlot{aux}, proto::FrameId{v}};
    case 10:
      return cmd::Recover{proto::FrameId{v}, proto::FrameId{extra(0)}, aux};
    case 11:
      return cmd::FrameRefused{proto::FrameId{v}};
    case 12:
      return cmd::SetRtt{v};
    case 13:
      return cmd::SetSessionLtr{on};
    case 14:
      return cmd::StreamResolution{proto::ResolutionRequest{v, aux, extra(0), extra(1), extra(2)}};
    case 15:
      return cmd::SetAudio{audio_mode_from_word(v)};
    case 16:
      if (v == 2) return cmd::SetSessionYuv420{};
      return cmd::SetSessionAvc444{on};
    case 17:
      return cmd::RequestAuxIdr{};
    case 18:
      return cmd::SetAuxPaused{on};
    case 19:
      switch (v) {
        case 1:
          return cmd::SetSessionCodec{proto::VideoCodec::H264};
        case 2:
          return cmd::SetSessionCodec{proto::VideoCodec::Hevc};
        case 3:
          return cmd::SetSessionCodec{proto::VideoCodec::Av1};
        default:
          return std::unexpected(IpcMsgError::bad_value(kCode, "codec", v));
      }
    case 20:
      return cmd::SetVideoPaused{on};
    case 21:
      return cmd::FeedbackReturned{v};
    case 22:
      return cmd::ResumeVideo{};
    default:  // 23
      return cmd::SwitchDisplay{proto::SwitchRequest{extra(0), v}};
  }
}

void write_event(const AgentEvent& e, std::vector<std::uint8_t>& out) {
  namespace ev = agent_event;
  Writer w(out);
  std::visit(overloaded{
                 [&](const ev::SequenceHeader& h) {
                   w.u32(h.width);
                   w.u32(h.height);
                   w.u32(h.frame_id);
                   w.u8(h.ltr_slots);
                   w.u8(h.flag_byte());
                   w.u16(0);
                   w.bytes(h.parameter_sets);
                 },
                 [&](const ev::DisplayModeChanged& m) {
                   w.u32(m.width);
                   w.u32(m.height);
                   w.u32(m.refresh_hz);
                   w.u32(0);
                 },
                 [&](const ev::CapturedCursorShape& s) {
                   w.u32(s.width);
                   w.u32(s.height);
                   w.u32(magnitude(s.hotspot_x));
                   w.u32(magnitude(s.hotspot_y));
                   w.u32(s.pitch);
                   w.u8(static_cast<std::uint8_t>(s.type));
                   w.zeros(3);
                   w.bytes(s.pixels);
                 },
                 [&](const ev::CaptureLost& m) { w.text(m.reason); },
                 [&](const ev::AgentStopped& m) { w.text(m.reason); },
                 // Raised inside the service; should one be encoded it has no payload.
                 [&](const ev::AgentConnected&) {},
                 [&](const ev::AgentDetached&) {},
                 [&](const ev::ResolutionResult& r) {
                   for (auto v : {r.request_id, r.mode, r.width, r.height, r.refresh_mhz, r.result})
                     w.u32(v);
                   w.text(r.detail);
                 },
                 [&](const ev::EncoderUnavailable& u) {
                   w.u8(u.permanent ? 1 : 0);
                   w.text(text::truncate_at_char_boundary(u.detail));
                 },
                 [&](const ev::EncoderStatus& s) {
                   w.text(strip_unit_separator(s.backend));
                   w.u8(0x1F);
                   w.text(strip_unit_separator(s.adapter));
                   w.u8(0x1F);
                   w.text(strip_unit_separator(s.note));
                 },
                 [&](const ev::DisplayTable& t) {
                   // The body always fits a growable buffer; nothing to report.
                   (void)proto::encode_display_list(t.list, out);
                 },
                 [&](const ev::DisplaySwitchResult& r) {
                   w.u32(r.request_id);
                   w.u32(r.display_id);
                   w.u32(r.result);
                   w.text(r.detail);
                 },
             },
             e);
}

EventResult read_event(std::uint16_t c, Payload p) {
  namespace ev = agent_event;
  const std::uint8_t* d = p.data();
  switch (c) {
    case code::kSequenceHeader: {
      if (p.size() < 16) return too_short(c, p.size(), 16);
      ev::SequenceHeader h;
      h.width = get_u32(d);
      h.height = get_u32(d + 4);
      h.frame_id = get_u32(d + 8);
      h.ltr_slots = d[12];
      const std::uint8_t f = d[13];
      h.avc444_configured = f & ev::seq_flag::kAvc444Configured;
      h.avc444_pair = f & ev::seq_flag::kAvc444Pair;
      h.yuv420_forced = f & ev::seq_flag::kYuv420Forced;
      h.not_nvenc = f & ev::seq_flag::kNotNvenc;
      h.hevc_configured = f & ev::seq_flag::kHevcConfigured;
      h.parameter_sets.assign(p.begin() + 16, p.end());
      return h;
    }
    case code::kDisplayModeChanged:
      if (p.size() < 16) return too_short(c, p.size(), 16);
      return ev::DisplayModeChanged{get_u32(d), get_u32(d + 4), get_u32(d + 8)};
    case code::kCapturedCursorShape: {
      if (p.size() < 24) return too_short(c, p.size(), 24);
      if (d[20] >= 3) return std::unexpected(IpcMsgError::bad_value(c, "kind", d[20]));
      ev::CapturedCursorShape s;
      s.width = get_u32(d);
      s.height = get_u32(d + 4);
      s.hotspot_x = static_cast<std::int32_t>(std::min<std::uint32_t>(get_u32(d + 8), 0x7FFFFFFF));
      s.hotspot_y = static_cast<std::int32_t>(std::min<std::uint32_t>(get_u32(d + 12), 0x7FFFFFFF));
      s.pitch = get_u32(d + 16);
      s.type = static_cast<ev::CapturedCursorShape::Type>(d[20]);
      s.pixels.assign(p.begin() + 24, p.end());
      return s;
    }
    case code::kCaptureLost:
    case code::kAgentStopped: {
      auto t = text_from(c, p, 0);
      if (!t) return std::unexpected(t.error());
      if (c == code::kCaptureLost) return ev::CaptureLost{std::move(*t)};
      return ev::AgentStopped{std::move(*t)};
    }
    case code::kResolutionResult: {
      if (p.size() < 24) return too_short(c, p.size(), 24);
      auto t = text_from(c, p, 24);
      if (!t) return std::unexpected(t.error());
      return ev::ResolutionResult{get_u32(d),      get_u32(d + 4),  get_u32(d + 8), get_u32(d + 12),
                                  get_u32(d + 16), get_u32(d + 20), std::move(*t)};
    }
    case code::kEncoderUnavailable: {
      if (p.size() < 1) return too_short(c, p.size(), 1);
      if (d[0] > 1) return std::unexpected(IpcMsgError::bad_value(c, "permanent", d[0]));
      auto t = text_from(c, p, 1);
      if (!t) return std::unexpected(t.error());
      return ev::EncoderUnavailable{d[0] == 1, std::move(*t)};
    }
    case code::kEncoderStatus: {
      const auto all = wire::as_text(p);
      const auto a = all.find('\x1f');
      const auto b = a == std::string_view::npos ? a : all.find('\x1f', a + 1);
      if (b == std::string_view::npos || all.find('\x1f', b + 1) != std::string_view::npos)
        return std::unexpected(IpcMsgError::bad_value(c, "encoder_status", 0));
      if (!text::is_valid_utf8(all)) return std::unexpected(IpcMsgError::not_utf8(c));
      return ev::EncoderStatus{std::string(all.substr(0, a)),
                               std::string(all.substr(a + 1, b - a - 1)),
                               std::string(all.substr(b + 1))};
    }
    case code::kDisplayTable: {
      ev::DisplayTable t;
      if (!proto::merge_from(p, t.list)) {
        const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(p.size(), 0xFFFFFFFFu));
        return std::unexpected(IpcMsgError::bad_value(c, "display_table", len));
      }
      return t;
    }
    case code::kDisplaySwitchResult: {
      if (p.size() < 12) return too_short(c, p.size(), 12);
      auto t = text_from(c, p, 12);
      if (!t) return std::unexpected(t.error());
      return ev::DisplaySwitchResult{get_u32(d), get_u32(d + 4), get_u32(d + 8), std::move(*t)};
    }
    default:
      return std::unexpected(IpcMsgError::unknown_type(c));
  }
}

}  // namespace detail
}  // namespace zv::host::ipc

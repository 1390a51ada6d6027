#include "zv/control/frame.hpp"

#include <cstring>

#include "zv/control/json_reader.hpp"

namespace zv::control {
namespace {

template <typename Message, typename Write>
std::expected<WipedBytes, FrameError> encode(const Message& message, Write write) {
  // The scratch is reserved once for the largest body; the text never grows past it.
  WipedString scratch;
  scratch.reserve(kMaxFrameBody);
  JsonSink sink(scratch, kMaxFrameBody);
  write(sink, message);
  std::expected<WipedBytes, FrameError> out = std::unexpected(FrameError::length());
  if (!sink.overflowed() && !scratch.empty()) {
    const auto body = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(scratch.data()), scratch.size());
    // Self-check: the text reads back as one JSON object.
    if (auto parsed = decode_frame_body(body); !parsed) {
      out = std::unexpected(FrameError::json());
    } else {
      wipe_json_value(*parsed);
      const auto n = static_cast<std::uint32_t>(scratch.size());
      WipedBytes frame;
      frame.reserve(static_cast<std::size_t>(n) + 4);
      frame.push_back(static_cast<std::uint8_t>(n));
      frame.push_back(static_cast<std::uint8_t>(n >> 8));
      frame.push_back(static_cast<std::uint8_t>(n >> 16));
      frame.push_back(static_cast<std::uint8_t>(n >> 24));
      frame.insert(frame.end(), body.begin(), body.end());
      out = std::move(frame);
    }
  }
  wipe_string(scratch);
  return out;
}

ErrorRecord bad_line() {
  return control_error(0, ControlErrorCode::BadRequest, kBadRequestText);
}

}  // namespace

std::expected<WipedBytes, FrameError> encode_control_frame(const Reply& reply) {
  return encode(reply, [](JsonSink& s, const Reply& r) { write_reply(s, r); });
}

std::expected<WipedBytes, FrameError> encode_control_frame(const Request& request) {
  return encode(request, [](JsonSink& s, const Request& r) { write_request(s, r); });
}

std::expected<std::uint32_t, FrameError> frame_body_length(std::span<const std::uint8_t, 4> head) {
  const std::uint32_t n =
      static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
      static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  if (n == 0 || n > kMaxFrameBody) return std::unexpected(FrameError::length());
  return n;
}

std::expected<Json, FrameError> decode_frame_body(std::span<const std::uint8_t> body) {
  auto value = parse_json_text(body);
  if (!value) return std::unexpected(FrameError::json());
  if (!value->is_object()) {
    wipe_json_value(*value);
    return std::unexpected(FrameError::json());
  }
  return std::move(*value);
}

std::expected<Request, ErrorRecord> decode_request_and_wipe(Json&& value,
                                                            std::optional<AccessLevel> level) {
  Json taken = std::move(value);
  auto out = decode_request_value(taken, level);
  wipe_json_value(taken);
  return out;
}

ControlLine parse_ctl_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < kCtlLinePrefix.size() ||
      line.substr(0, kCtlLinePrefix.size()) != kCtlLinePrefix)
    return NotControlLine{};
  const std::string_view body = line.substr(kCtlLinePrefix.size());
  if (body.empty() || body.size() > kMaxFrameBody) return bad_line();
  auto value = parse_json_text(body);
  if (!value) return bad_line();
  if (!value->is_object()) {
    wipe_json_value(*value);
    return bad_line();
  }
  const auto& members = value->get_ref<const Json::object_t&>();
  const auto type = members.find(WipedString("type"));
  if (type != members.end() && type->second.is_string() &&
      view_of(type->second.get_ref<const WipedString&>()) == "Quit") {
    const auto id = members.find(WipedString("id"));
    ControlLine out = bad_line();
    if (id != members.end() && id->second.is_number_unsigned()) {
      const std::uint64_t n = id->second.get<std::uint64_t>();
      if (n >= 1 && n <= 0xFFFFFFFFu) out = Quit{static_cast<std::uint32_t>(n)};
    }
    wipe_json_value(*value);
    return out;
  }
  auto decoded = decode_request_and_wipe(std::move(*value), AccessLevel::T1);
  if (!decoded) return std::move(decoded.error());
  return std::move(*decoded);
}

}  // namespace zv::control

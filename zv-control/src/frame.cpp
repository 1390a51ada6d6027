#include "zv/control/frame.hpp"

#include <cstring>

#include "zv/control/json_reader.hpp"
#include "zv/text/utf8.hpp"

namespace zv::control {
namespace {

// How the written text is checked before it is framed.
enum class SelfCheck {
  // Read back as one JSON object (into zeroing memory).
  ReadBack,
  // Only checked to be UTF-8, which allocates nothing: a request holds the PIN, which then
  // lives only in the text buffer and the frame. The writers produce one object by
  // construction, so reading it back finds nothing else.
  Utf8,
};

template <typename Message, typename Write>
std::expected<WipedBytes, FrameError> encode(const Message& message, Write write, SelfCheck check) {
  // The text goes into one fixed buffer, allocated whole before the first member and zeroed
  // over all of itself when it goes, whatever the outcome.
  FrameBuffer text;
  JsonSink sink(text);
  write(sink, message);
  if (sink.overflowed() || text.empty()) return std::unexpected(FrameError::length());
  if (sink.invalid()) return std::unexpected(FrameError::json());
  if (check == SelfCheck::Utf8) {
    if (!text::is_valid_utf8(text.view())) return std::unexpected(FrameError::json());
  } else {
    auto parsed = decode_frame_body(text.bytes());
    if (!parsed) return std::unexpected(FrameError::json());
    wipe_json_value(*parsed);
  }
  const auto n = static_cast<std::uint32_t>(text.size());
  WipedBytes frame;
  frame.reserve(static_cast<std::size_t>(n) + 4);
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n >> 16));
  frame.push_back(static_cast<std::uint8_t>(n >> 24));
  frame.insert(frame.end(), text.bytes().begin(), text.bytes().end());
  return frame;
}

// "ZVCTL " and the frame's text in a buffer of exactly that size; the frame is zeroed and
// released on every path.
template <typename Line>
std::expected<Line, FrameError> line_of(WipedBytes& frame) {
  const std::string_view body =
      frame.size() < 4
          ? std::string_view()
          : std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4);
  if (!text::is_valid_utf8(body)) {
    wipe_and_free_bytes(frame);
    return std::unexpected(FrameError::json());
  }
  Line line;
  line.reserve(kCtlLinePrefix.size() + body.size());
  line.insert(line.end(), kCtlLinePrefix.begin(), kCtlLinePrefix.end());
  line.insert(line.end(), body.begin(), body.end());
  wipe_and_free_bytes(frame);
  return line;
}

// The text after "ZVCTL " of a line with or without its line end (one line feed, then one
// carriage return, taken off); none for a line that is no control line.
std::optional<std::string_view> control_text(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with(kCtlLinePrefix)) return std::nullopt;
  return line.substr(kCtlLinePrefix.size());
}

ErrorRecord bad_line() {
  return control_error(0, ControlErrorCode::BadRequest, kBadRequestText);
}

}  // namespace

std::expected<WipedBytes, FrameError> encode_control_frame(const Reply& reply) {
  return encode(
      reply, [](JsonSink& s, const Reply& r) { write_reply(s, r); }, SelfCheck::ReadBack);
}

std::expected<WipedBytes, FrameError> serialize_request(const Request& request) {
  return encode(
      request, [](JsonSink& s, const Request& r) { write_request(s, r); }, SelfCheck::Utf8);
}

std::expected<WipedBytes, FrameError> serialize_quit(std::uint32_t id) {
  return encode(
      id, [](JsonSink& s, std::uint32_t n) { write_quit(s, n); }, SelfCheck::Utf8);
}

std::expected<WipedBytes, FrameError> frame_to_line(WipedBytes& frame) {
  return line_of<WipedBytes>(frame);
}

std::expected<WipedString, FrameError> frame_to_line_text(WipedBytes& frame) {
  return line_of<WipedString>(frame);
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
  const auto text = control_text(line);
  if (!text) return NotControlLine{};
  const std::string_view body = *text;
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

ReplyLine parse_reply_line(std::string_view line) {
  const auto text = control_text(line);
  if (!text) return NotControlLine{};
  if (text->empty() || text->size() > kMaxFrameBody) return FrameError::length();
  auto reply = deserialize_reply(*text);
  if (!reply) return FrameError::json();
  return std::move(*reply);
}

}  // namespace zv::control

#pragma once
// The frame and line codec of the control protocol.
//
// Frame (control pipe, both directions): the body length n as unsigned 32-bit little-endian,
// 1 <= n <= 65536, then n bytes of UTF-8 JSON text holding one object (white space may
// follow it). Frames follow each other directly.
//
// Control line (app-host mode): "ZVCTL ", the JSON text of one object, and a line feed (a
// carriage return before it is accepted). The desktop application may also send the line
// command Quit: {"id":N,"type":"Quit"} with N from 1 to 4294967295 (members in any order).
//
// Every buffer holding frame or line text is zeroed before it is released.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "zv/control/errors.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/reply_decode.hpp"
#include "zv/control/request.hpp"
#include "zv/control/wipe.hpp"

namespace zv::control {

inline constexpr std::uint32_t kMaxFrameBody = 65536;
inline constexpr std::string_view kCtlLinePrefix = "ZVCTL ";

// The frame of one reply: 4 length bytes, then the compact JSON text. The length error when
// the text would pass 65536 bytes (or is empty); the JSON error when it does not read back as
// one JSON object. The caller wipes the frame after writing it.
std::expected<WipedBytes, FrameError> encode_control_frame(const Reply& reply);

// The frame of one request, as the desktop application sends it: "type" first, "id" second,
// then the request's members in their fixed order ("set" ascending by key bytes, "unset" as
// given). The text is written into one 65536-byte buffer, allocated before the first member,
// that never grows and is zeroed over its whole capacity on every path; numbers are formatted
// on the stack and texts copied run by run, so the PIN is held nowhere else; the frame is
// allocated with exactly its size, and nothing else is allocated. Fails with the length error
// (more than 65536 bytes) or the JSON error (a text that is not UTF-8, a number with no JSON
// form); never the I/O error. Logs nothing. The caller owns the frame and wipes it.
std::expected<WipedBytes, FrameError> serialize_request(const Request& request);

// The client name the desktop application greets the host with, and its first request on a
// new connection: Hello with id 1 and protocol 1.
inline constexpr std::string_view kCorvaneClient = "corvane/0.4.33";
inline Hello corvane_hello() {
  return Hello{1, kControlProto, std::string(kCorvaneClient)};
}
// The frame of the line command Quit, {"id":N,"type":"Quit"}, encoded the same way.
std::expected<WipedBytes, FrameError> serialize_quit(std::uint32_t id);

// A frame's text as a control line without its line feed: "ZVCTL " and the text, in a buffer
// allocated with exactly that size. The frame is zeroed and released on every path; the JSON
// error when its text is not UTF-8.
std::expected<WipedBytes, FrameError> frame_to_line(WipedBytes& frame);
// The same as text (for the app-host's standard-output queue).
std::expected<WipedString, FrameError> frame_to_line_text(WipedBytes& frame);

// The body length announced by a frame's first 4 bytes; the length error unless 1..65536.
std::expected<std::uint32_t, FrameError> frame_body_length(std::span<const std::uint8_t, 4> head);

// One JSON object with only white space after it; the JSON error otherwise. The bytes are
// not changed.
std::expected<Json, FrameError> decode_frame_body(std::span<const std::uint8_t> body);

// "length", "eof", "io" or "json".
inline std::string_view frame_error_category(const FrameError& e) {
  return e.kind_word();
}

// One frame from `stream`, whose `read_exact(std::span<std::uint8_t>)` fills the whole span
// or returns the I/O error (FrameError::unexpected_eof when the peer closed the stream).
// The body buffer is allocated with exactly the announced length, only after the length
// passed its check, and wiped whatever the outcome.
template <typename Stream>
std::expected<Json, FrameError> read_frame_body(Stream& stream) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = stream.read_exact(std::span<std::uint8_t>(head)); !r)
    return std::unexpected(r.error());
  const auto n = frame_body_length(head);
  if (!n) return std::unexpected(n.error());
  WipedBytes body(*n, 0);
  std::expected<Json, FrameError> out = std::unexpected(FrameError::json());
  if (auto r = stream.read_exact(std::span<std::uint8_t>(body)); !r)
    out = std::unexpected(r.error());
  else
    out = decode_frame_body(body);
  wipe_and_free_bytes(body);
  return out;
}

// `decode_request_value` of the value at `level` (none: no level check); the value is wiped
// and released afterwards, whatever the outcome.
std::expected<Request, ErrorRecord> decode_request_and_wipe(Json&& value,
                                                            std::optional<AccessLevel> level);

// The outcome of one line read from standard input.
struct NotControlLine {
  bool operator==(const NotControlLine&) const = default;
};
struct Quit {
  std::uint32_t id = 0;
  bool operator==(const Quit&) const = default;
};
using ControlLine = std::variant<NotControlLine, Quit, Request, ErrorRecord>;

// One line as read, with or without its line end. Requests are decoded at level t1: SetPin,
// and a SetConfig naming any key but "video.fps", are refused with "denied".
ControlLine parse_ctl_line(std::string_view line);

// The outcome of one line read from the app-mode host's standard output: not a control line
// (the host's own output), a control line that cannot be read, or its reply.
using ReplyLine = std::variant<NotControlLine, Reply, FrameError>;

// One line with or without its line end (one line feed, then one carriage return, are taken
// off). A line that does not begin with "ZVCTL " is no control line; a text after the prefix
// of 0 or more than 65536 bytes is the length error; a text that is not one reply followed
// only by white space is the JSON error (the decoder's diagnostic is dropped).
ReplyLine parse_reply_line(std::string_view line);

}  // namespace zv::control

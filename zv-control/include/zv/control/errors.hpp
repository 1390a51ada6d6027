#pragma once
// Errors of the control protocol: failures of its frame codec (a 32-bit length of 1 to
// 65536 followed by one JSON object) and the codes of its Error reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zv/proto/diag.hpp"

namespace zv::control {

struct FrameError {
  enum class Kind : std::uint8_t { Length, Io, Json };
  Kind kind = Kind::Length;
  std::error_code source;  // Io
  bool eof = false;        // Io: the stream ended in the middle of a frame

  static FrameError length() { return {Kind::Length, {}, false}; }
  static FrameError io(std::error_code ec) { return {Kind::Io, ec, false}; }
  // The stream ended before the frame was complete.
  static FrameError unexpected_eof(std::error_code ec = std::make_error_code(std::errc::io_error)) {
    return {Kind::Io, ec, true};
  }
  static FrameError json() { return {Kind::Json, {}, false}; }

  // The text of Io leaves the I/O error out; it stays reachable through cause().
  std::string message() const;
  // "length", "eof", "io" or "json", for log fields.
  std::string_view kind_word() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
  std::optional<std::error_code> cause() const;
};

enum class ControlErrorCode : std::uint8_t {
  UnsupportedProto,
  UnknownType,
  BadRequest,
  Denied,
  NotFound,
  Invalid,
  Conflict,
  RateLimited,
  Io,
  Internal,
};

// The word sent on the wire ("unsupported_proto", ...).
std::string_view wire_name(ControlErrorCode c);
// The code for a wire word; nullopt for a word that names no code.
std::optional<ControlErrorCode> control_error_code_from_wire(std::string_view word);
// The variant name, as logs write it.
std::string_view variant_name(ControlErrorCode c);
inline proto::diag::Value to_diag(ControlErrorCode c) {
  return proto::diag::unit(variant_name(c));
}

}  // namespace zv::control

#pragma once
// Errors of the service-agent pipe and the clipboard-helper pipe, and of decoding the
// payload of a pipe message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zv/proto/diag.hpp"

namespace zv::host::ipc {

// A received pipe message whose payload does not decode; every variant names the message
// type (the 16-bit code of the pipe frame).
struct IpcMsgError {
  enum class Kind : std::uint8_t { TooShort, UnknownType, BadValue, NotUtf8 };
  Kind kind = Kind::UnknownType;
  std::uint16_t msg_type = 0;
  std::uint64_t len = 0;    // TooShort: bytes received
  std::uint64_t want = 0;   // TooShort: bytes needed
  std::string_view field;   // BadValue: the field's name
  std::uint32_t value = 0;  // BadValue: the value outside the registry

  static IpcMsgError too_short(std::uint16_t msg_type, std::uint64_t len, std::uint64_t want) {
    return {Kind::TooShort, msg_type, len, want, {}, 0};
  }
  static IpcMsgError unknown_type(std::uint16_t msg_type) {
    return {Kind::UnknownType, msg_type, 0, 0, {}, 0};
  }
  static IpcMsgError bad_value(std::uint16_t msg_type, std::string_view field,
                               std::uint32_t value) {
    return {Kind::BadValue, msg_type, 0, 0, field, value};
  }
  static IpcMsgError not_utf8(std::uint16_t msg_type) {
    return {Kind::NotUtf8, msg_type, 0, 0, {}, 0};
  }

  bool operator==(const IpcMsgError&) const = default;
  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
};

// Failure on the service-agent pipe or the clipboard-helper pipe.
struct IpcError {
  enum class Kind : std::uint8_t {
    Io,
    Closed,
    Framing,
    Msg,
    PeerRejected,
    Ring,
    Timeout,
    ServiceVersion,
    Version,
    Win32
  };
  Kind kind = Kind::Closed;
  std::error_code source;  // Io, Win32
  std::string text;        // Framing, PeerRejected, Ring
  std::string_view what;   // Timeout: what was awaited; Win32: the failing call
  IpcMsgError msg;         // Msg
  std::uint16_t got = 0;   // ServiceVersion, Version
  std::uint16_t want = 0;

  static IpcError io(std::error_code ec) { return {.kind = Kind::Io, .source = ec}; }
  static IpcError closed() { return {.kind = Kind::Closed}; }
  static IpcError framing(std::string t) { return {.kind = Kind::Framing, .text = std::move(t)}; }
  static IpcError from_msg(IpcMsgError m) { return {.kind = Kind::Msg, .msg = m}; }
  static IpcError peer_rejected(std::string t) {
    return {.kind = Kind::PeerRejected, .text = std::move(t)};
  }
  static IpcError ring(std::string t) { return {.kind = Kind::Ring, .text = std::move(t)}; }
  static IpcError timeout(std::string_view awaited) {
    return {.kind = Kind::Timeout, .what = awaited};
  }
  static IpcError service_version(std::uint16_t got, std::uint16_t want) {
    return {.kind = Kind::ServiceVersion, .got = got, .want = want};
  }
  static IpcError version(std::uint16_t got, std::uint16_t want) {
    return {.kind = Kind::Version, .got = got, .want = want};
  }
  static IpcError win32(std::string_view call, std::error_code ec) {
    return {.kind = Kind::Win32, .source = ec, .what = call};
  }

  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
  // The operating-system error behind Io and Win32; no other variant has a cause.
  std::optional<std::error_code> cause() const;
};

}  // namespace zv::host::ipc

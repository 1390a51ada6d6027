#pragma once
// The protocol's error codes: carried by control messages and used as the application
// close codes of a session connection.

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace zv::proto {

enum class ErrorCode : std::uint32_t {
  NoError = 0,
  ProtocolVersionUnsupported = 16,
  UnknownChannel = 17,
  HandshakeTimeout = 18,
  ZeroRttViolation = 19,
  UnknownFixedTag = 20,
  MalformedControl = 21,
  FlowViolation = 22,
  StreamStalled = 23,
  AuthFailed = 32,
  NotAuthenticated = 33,
  AuthRateLimited = 34,
  PairingRevoked = 35,
  PermissionDenied = 36,
  AuthNotConfigured = 37,
  NoCommonCodec = 48,
  DisplayUnavailable = 49,
  CaptureLostFatal = 50,
  EncoderUnavailable = 51,
  AgentUnavailable = 52,
  HostShutdown = 64,
  IdleTimeout = 65,
  SessionReplaced = 66,
  DisconnectedByHost = 67,
  Internal = 80,
  FileNotFound = 256,
  FileAccessDenied = 257,
  FileExists = 258,
  DiskFull = 259,
  DigestMismatch = 260,
  JobCancelled = 261,
  FileNameInvalid = 262,
  FileSourceChanged = 263,
  FileReceiverUnavailable = 264,
  FileJobTooLarge = 265,
  FileJobInvalid = 266,
  FileAccessTimeout = 267,
  ClipboardFormatUnavailable = 272,
  ClipboardTooLarge = 273,
};

// The member's name ("DiskFull"); empty for a value that is not a member.
std::string_view error_code_name(ErrorCode code);

// The member with this value, or nothing.
std::optional<ErrorCode> error_code_from(std::uint32_t value);

}  // namespace zv::proto

// Shown by its member name; a value outside the enumeration shows as its number.
template <>
struct fmt::formatter<zv::proto::ErrorCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(zv::proto::ErrorCode c, Ctx& ctx) const {
    auto name = zv::proto::error_code_name(c);
    if (name.empty()) return fmt::format_to(ctx.out(), "{}", static_cast<std::uint32_t>(c));
    return fmt::formatter<std::string_view>::format(name, ctx);
  }
};

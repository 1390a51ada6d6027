#pragma once
// The one error of port mapping: an unusable gateway answer, the time limit of an exchange,
// or a socket error of it.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace zv::host::portmap {

enum class PortmapErrc : std::uint8_t {
  InvalidData,  // "неверный ответ шлюза"
  TimedOut,
  Io,  // a socket error, in `io`
};

struct PortmapError {
  PortmapErrc kind = PortmapErrc::InvalidData;
  std::error_code io{};
  std::string text() const;
  bool operator==(const PortmapError&) const = default;
};

inline constexpr const char* kInvalidReplyText = "неверный ответ шлюза";

inline PortmapError invalid_reply() {
  return PortmapError{PortmapErrc::InvalidData, {}};
}
inline PortmapError timed_out() {
  return PortmapError{PortmapErrc::TimedOut, {}};
}
inline PortmapError io_error(std::error_code ec) {
  return PortmapError{PortmapErrc::Io, ec};
}

template <typename T>
using Result = std::expected<T, PortmapError>;

}  // namespace zv::host::portmap

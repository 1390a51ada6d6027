#pragma once
// The records of the status messages the session sends: PlatformStatus from the platform's
// permission and screen state, the Error that ends a session without an encoder or on the
// host user's request, and the encoder status the control pipe shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zv/proto/messages.hpp"

namespace zv::host::service::control {

// The platforms a host runs on, as PlatformStatus and Capabilities number them.
enum class HostPlatform : std::uint32_t { Windows = 1, MacOs = 2, LinuxX11 = 3 };

// The platform this program was built for.
HostPlatform this_host_platform() noexcept;

// Permission states of the platform-status source.
inline constexpr std::uint8_t kPermUnknown = 0;
inline constexpr std::uint8_t kPermDenied = 1;
inline constexpr std::uint8_t kPermRevoked = 2;
inline constexpr std::uint8_t kPermGranted = 3;

// One reading of the session's platform-status source.
struct PlatformStatusSource {
  std::uint8_t screen_capture_perm = kPermUnknown;
  std::uint8_t input_perm = kPermUnknown;
  bool screen_locked = false;
  bool console_user = true;  // this session's user is the console's user
};

// "неизвестно", "нет", "отозвано", "есть"; other values read as unknown.
std::string_view permission_name(std::uint8_t perm) noexcept;

// The status of `platform` (this host's by default): its number and back ends, the two
// permissions, and a detail text in the platform's own words, e.g. on X11
// "Захват экрана X11: есть; Ввод XTest: отозвано".
proto::PlatformStatus platform_status_text(const PlatformStatusSource& source);
proto::PlatformStatus platform_status_text(const PlatformStatusSource& source,
                                           HostPlatform platform);

// Error 51 for a session whose encoder does not start: the detail as the text when it has at
// most 200 bytes, else cut between characters at or before byte 197 with "…" appended;
// without a detail "на хосте не запускается видеокодер".
inline constexpr std::size_t kErrorTextMaxBytes = 200;
proto::Error encoder_unavailable_error(std::optional<std::string_view> detail);

// Error 67 for a viewer the host user disconnected.
proto::Error disconnected_by_host_error();

// The longest prefix of `text` of at most `max_bytes` that ends between two UTF-8 characters.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

// The encoder status the agent last reported while idle.
struct EncoderStatusEntry {
  std::string backend;
  std::string adapter;
  std::string note;
  std::optional<std::uint32_t> codec;  // 1 H.264, 2 HEVC
};

// The control pipe's `Encoder` record.
struct EncoderStatusView {
  std::string backend;
  std::string codec;  // "h264", "hevc" or empty
  std::string adapter;
  std::string note;
  std::string chroma;  // "avc444" while the session streams AVC444, else empty
  friend bool operator==(const EncoderStatusView&, const EncoderStatusView&) = default;
};

// None without an entry or with an empty back-end name.
std::optional<EncoderStatusView> encoder_status_view(const std::optional<EncoderStatusEntry>& entry,
                                                     bool avc444);

}  // namespace zv::host::service::control

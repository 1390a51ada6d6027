#pragma once
// The handlers that run once at the start of a session: the effective clipboard and
// file-transfer directions (what the host allows ∩ what the viewer declared, under the
// negotiated features and the session's permissions), the host's identity record for the
// handshake, the check that a viewer's Hello device id is the key it presented in TLS, and the
// Error sent when the host has no PIN.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv/identity/spki_fingerprint.hpp"
#include "zv/proto/messages.hpp"
#include "zv/session/fsm.hpp"

namespace zv::host::service::control {

// Two-bit direction sets: bit 0 to the host, bit 1 to the viewer.
inline constexpr std::uint32_t kDirOff = 0;
inline constexpr std::uint32_t kDirToHost = 1;
inline constexpr std::uint32_t kDirToClient = 2;
inline constexpr std::uint32_t kDirBoth = 3;
// "off", "to_host", "to_client", "both".
std::string_view direction_name(std::uint32_t direction) noexcept;

// What the handshake agreed that the directions depend on.
struct SessionStartFacts {
  std::uint64_t features = 0;
  std::uint64_t permissions = 0;
  // The viewer's declarations; all 0 or off without its Capabilities.
  std::uint32_t clipboard_directions = 0;
  std::uint32_t files_directions = 0;
  bool clipboard_sync_off = false;
  std::uint32_t clipboard_formats = 0;
  std::uint32_t file_entries = 0;
  std::uint64_t file_bytes = 0;
  std::optional<identity::SpkiFingerprint> client_key;

  static SessionStartFacts from(const session::SessionFsm& fsm,
                                std::optional<identity::SpkiFingerprint> client_key);
};

std::uint32_t effective_clipboard_direction(const SessionStartFacts& facts,
                                            std::uint32_t host_direction) noexcept;
std::uint32_t effective_file_direction(const SessionStartFacts& facts,
                                       std::uint32_t host_direction) noexcept;

// What the clipboard and file-transfer sessions are set up with.
struct ClipboardSetup {
  std::uint32_t direction = kDirOff;
  bool files_to_client = false;  // files through the clipboard, host → viewer
  bool files_to_host = false;    // the viewer's files pasted on the host
  std::uint32_t formats = 0;
  std::uint32_t file_entries = 0;  // 0 and 0 while files through the clipboard are off
  std::uint64_t file_bytes = 0;
  bool enabled = false;  // feature bit 16
  bool start_paused = false;
};
struct FilesSetup {
  bool enabled = false;  // feature bit 18
  std::uint32_t direction = kDirOff;
  bool resume = false;
  std::string client_key;  // the viewer's key fingerprint in text form, or "-"
};

ClipboardSetup setup_session_clipboard(const SessionStartFacts& facts,
                                       std::uint32_t host_clipboard_direction,
                                       std::uint32_t host_file_direction);
FilesSetup setup_session_files(const SessionStartFacts& facts, std::uint32_t host_file_direction);

// The Hello's device id against the key the viewer presented in TLS: none when they belong
// together (or the viewer presented no key), else the close code 32 and its reason.
struct IdentityMismatch {
  std::uint32_t code = 32;
  std::string reason;
  friend bool operator==(const IdentityMismatch&, const IdentityMismatch&) = default;
};
std::optional<IdentityMismatch> verify_client_identity(
    std::span<const std::uint8_t> device_id,
    const std::optional<identity::SpkiFingerprint>& tls_key);

// Error 37: the host has no PIN.
proto::Error pin_not_set_error();

// The host's side of the handshake: its device key, name (COMPUTERNAME, else HOSTNAME, else
// "zv-host"), version, this host's operating system, the capabilities given, and a fresh
// 32-byte nonce and 16-byte session id. Fails only when the random generator does.
std::expected<session::SessionSettings, std::string> build_host_identity(
    std::span<const std::uint8_t> device_key, std::vector<proto::CodecProfile> encode,
    std::uint64_t features, std::uint16_t proto_version);

}  // namespace zv::host::service::control

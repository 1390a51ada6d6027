#include "service/control/session_start.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "service/control/status_records.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/random.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kSessionStartTarget = "zv_host::service::control";
namespace log = app::log;

constexpr std::string_view kVersion = "0.4.33";

bool session_start_bit(std::uint64_t v, int n) noexcept {
  return ((v >> n) & 1) != 0;
}

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

std::string_view host_os() noexcept {
  switch (this_host_platform()) {
    case HostPlatform::Windows:
      return "windows";
    case HostPlatform::MacOs:
      return "macos";
    case HostPlatform::LinuxX11:
      return "linux";
  }
  return "linux";
}

}  // namespace

std::string_view direction_name(std::uint32_t d) noexcept {
  switch (d & 3) {
    case kDirToHost:
      return "to_host";
    case kDirToClient:
      return "to_client";
    case kDirBoth:
      return "both";
    default:
      return "off";
  }
}

SessionStartFacts SessionStartFacts::from(const session::SessionFsm& fsm,
                                          std::optional<identity::SpkiFingerprint> client_key) {
  SessionStartFacts f;
  f.features = fsm.common_features();
  f.permissions = fsm.permissions();
  if (const auto& c = fsm.peer_capabilities()) {
    f.clipboard_directions = c->clipboard_directions;
    f.files_directions = c->files_directions;
    f.clipboard_sync_off = c->clipboard_sync_off;
    f.clipboard_formats = c->clipboard_max_format_bytes;
    f.file_entries = c->clipboard_max_file_entries;
    f.file_bytes = c->clipboard_max_file_group_bytes;
  }
  f.client_key = client_key;
  return f;
}

std::uint32_t effective_clipboard_direction(const SessionStartFacts& f,
                                            std::uint32_t host) noexcept {
  if (!session_start_bit(f.features, 16) || !session_start_bit(f.permissions, 2)) return kDirOff;
  return host & f.clipboard_directions & 3;
}

std::uint32_t effective_file_direction(const SessionStartFacts& f, std::uint32_t host) noexcept {
  if (!session_start_bit(f.features, 18) || !session_start_bit(f.permissions, 3)) return kDirOff;
  return host & f.files_directions & 3;
}

ClipboardSetup setup_session_clipboard(const SessionStartFacts& f, std::uint32_t host_clipboard,
                                       std::uint32_t host_files) {
  ClipboardSetup s;
  s.direction = effective_clipboard_direction(f, host_clipboard);
  ZV_INFO(kSessionStartTarget,
          fmt::format("clipboard: eff={} host={} client={} perm={} paused={} formats={}",
                      direction_name(s.direction), direction_name(host_clipboard),
                      direction_name(f.clipboard_directions), session_start_bit(f.permissions, 2),
                      f.clipboard_sync_off, f.clipboard_formats));
  const auto files = effective_file_direction(f, host_files);
  s.files_to_client = (s.direction & kDirToClient) != 0 && session_start_bit(f.features, 17) &&
                      (files & kDirToClient) != 0;
  if (s.files_to_client) {
    ZV_INFO(kSessionStartTarget, "clipboard: файлы через буфер хост → клиент",
            log::field("entries", f.file_entries), log::field("bytes", f.file_bytes));
  }
  s.files_to_host = (s.direction & kDirToHost) != 0 && session_start_bit(f.features, 17) &&
                    (files & kDirToHost) != 0;
  if (s.files_to_host) ZV_INFO(kSessionStartTarget, "clipboard: файлы через буфер клиент → хост");
  s.formats = f.clipboard_formats;
  if (s.files_to_client && f.file_entries != 0) {
    s.file_entries = f.file_entries;
    s.file_bytes = f.file_bytes;
  }
  s.enabled = session_start_bit(f.features, 16);
  s.start_paused = f.clipboard_sync_off;
  return s;
}

FilesSetup setup_session_files(const SessionStartFacts& f, std::uint32_t host_files) {
  FilesSetup s;
  s.enabled = session_start_bit(f.features, 18);
  s.direction = effective_file_direction(f, host_files);
  s.resume = session_start_bit(f.features, 18) && session_start_bit(f.features, 39);
  ZV_INFO(kSessionStartTarget, fmt::format("files: eff={} host={} client={} perm={} resume={}",
                                           direction_name(s.direction), direction_name(host_files),
                                           direction_name(f.files_directions),
                                           session_start_bit(f.permissions, 3), s.resume));
  s.client_key = f.client_key ? identity::format_spki_fingerprint(*f.client_key) : "-";
  return s;
}

std::optional<IdentityMismatch> verify_client_identity(
    std::span<const std::uint8_t> device_id,
    const std::optional<identity::SpkiFingerprint>& tls_key) {
  if (!tls_key) return std::nullopt;
  if (device_id.size() != 32) {
    return IdentityMismatch{32, fmt::format("Hello.device_id длиной {} вместо 32 байт (открытый "
                                            "ключ Ed25519)",
                                            device_id.size())};
  }
  std::array<std::uint8_t, 44> spki{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                    0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::copy(device_id.begin(), device_id.end(), spki.begin() + 12);
  const auto claimed = identity::spki_fingerprint(spki);
  if (claimed == *tls_key) {
    ZV_INFO(kSessionStartTarget, "идентичность клиента подтверждена TLS-ключом",
            log::text("client", identity::format_spki_fingerprint(claimed)));
    return std::nullopt;
  }
  return IdentityMismatch{32, "Hello.device_id (" + hex(claimed.bytes) +
                                  ") не совпадает с ключом, предъявленным в TLS (" +
                                  hex(tls_key->bytes) + ")"};
}

proto::Error pin_not_set_error() {
  proto::Error e;
  e.code = 37;
  e.severity = 1;
  e.message = "На хосте не задан PIN";
  e.detail_key = "host.pin_not_set";
  return e;
}

std::expected<session::SessionSettings, std::string> build_host_identity(
    std::span<const std::uint8_t> device_key, std::vector<proto::CodecProfile> encode,
    std::uint64_t features, std::uint16_t proto_version) {
  session::SessionSettings s;
  s.device_id.assign(device_key.begin(), device_key.end());
  const char* name = std::getenv("COMPUTERNAME");
  if (name == nullptr || *name == '\0') name = std::getenv("HOSTNAME");
  s.name = name != nullptr && *name != '\0' ? name : "zv-host";
  s.version = std::string(kVersion);
  s.os = std::string(host_os());
  s.nonce.resize(32);
  s.session_id.resize(16);
  for (auto* out : {&s.nonce, &s.session_id}) {
    if (auto r = platform::system_random(*out); !r) {
      return std::unexpected("system_random: " + r.error().message());
    }
  }
  s.encode = std::move(encode);
  s.features = features;
  s.proto_version = proto_version;
  return s;
}

}  // namespace zv::host::service::control

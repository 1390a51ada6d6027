#include "service/control/status_records.hpp"

#include <array>

namespace zv::host::service::control {
namespace {

// What a platform calls its back ends, its two permissions and the two screen conditions.
struct PlatformWording {
  HostPlatform platform;
  std::uint32_t capture_backend;
  std::uint32_t injector_backend;
  std::string_view capture_label;  // before the screen-capture permission
  std::string_view input_label;    // before the input permission
  std::string_view other_user;     // this session's user is not at the console
  std::string_view locked;         // the screen is locked
};

constexpr std::array<PlatformWording, 3> kWordings{{
    // Desktop duplication and SendInput.
    {HostPlatform::Windows, 1, 1,
     "Захват экрана: ", "; Ввод: ", "; за консолью другой пользователь", "; экран заблокирован"},
    // Screen recording and accessibility permissions.
    {HostPlatform::MacOs, 5, 5, "Запись экрана: ", "; Универсальный доступ: ",
     "; на Mac активен другой пользователь", "; экран Mac заблокирован"},
    // XShm with XDamage, and XTest, on the session's X display.
    {HostPlatform::LinuxX11, 1, 1, "Захват экрана X11: ", "; Ввод XTest: ",
     "; дисплей X занят сеансом другого пользователя", "; экран заблокирован"},
}};

const PlatformWording& wording_of(HostPlatform p) noexcept {
  for (const auto& w : kWordings) {
    if (w.platform == p) return w;
  }
  return kWordings[0];
}

}  // namespace

HostPlatform this_host_platform() noexcept {
#if defined(_WIN32)
  return HostPlatform::Windows;
#elif defined(__APPLE__)
  return HostPlatform::MacOs;
#else
  return HostPlatform::LinuxX11;
#endif
}

std::string_view permission_name(std::uint8_t perm) noexcept {
  switch (perm) {
    case kPermDenied:
      return "нет";
    case kPermRevoked:
      return "отозвано";
    case kPermGranted:
      return "есть";
    default:
      return "неизвестно";
  }
}

proto::PlatformStatus platform_status_text(const PlatformStatusSource& source) {
  return platform_status_text(source, this_host_platform());
}

proto::PlatformStatus platform_status_text(const PlatformStatusSource& source,
                                           HostPlatform platform) {
  const PlatformWording& w = wording_of(platform);
  proto::PlatformStatus s;
  s.platform = static_cast<std::uint32_t>(w.platform);
  s.capture_backend = w.capture_backend;
  s.injector_backend = w.injector_backend;
  s.screen_capture_perm = source.screen_capture_perm;
  s.input_perm = source.input_perm;
  s.detail.append(w.capture_label)
      .append(permission_name(source.screen_capture_perm))
      .append(w.input_label)
      .append(permission_name(source.input_perm));
  if (!source.console_user) {
    s.detail.append(w.other_user);
  } else if (source.screen_locked) {
    s.detail.append(w.locked);
  }
  return s;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A continuation byte (10xxxxxx) is inside a character: step back to its first byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

proto::Error encoder_unavailable_error(std::optional<std::string_view> detail) {
  proto::Error e;
  e.code = 51;
  e.severity = 1;
  e.detail_key = "host.encoder_unavailable";
  if (!detail) {
    e.message = "на хосте не запускается видеокодер";
  } else if (detail->size() <= kErrorTextMaxBytes) {
    e.message = std::string(*detail);
  } else {
    constexpr std::string_view kEllipsis = "…";
    e.message = std::string(cut_at_char_boundary(*detail, kErrorTextMaxBytes - kEllipsis.size()));
    e.message += kEllipsis;
  }
  return e;
}

proto::Error disconnected_by_host_error() {
  proto::Error e;
  e.code = 67;
  e.message = "сессию завершил пользователь хоста";
  e.severity = 1;
  e.detail_key = "host.disconnected";
  return e;
}

std::optional<EncoderStatusView> encoder_status_view(const std::optional<EncoderStatusEntry>& entry,
                                                     bool avc444) {
  if (!entry || entry->backend.empty()) return std::nullopt;
  EncoderStatusView v;
  v.backend = entry->backend;
  v.adapter = entry->adapter;
  v.note = entry->note;
  if (entry->codec == 1u) {
    v.codec = "h264";
  } else if (entry->codec == 2u) {
    v.codec = "hevc";
  }
  if (avc444) v.chroma = "avc444";
  return v;
}

}  // namespace zv::host::service::control

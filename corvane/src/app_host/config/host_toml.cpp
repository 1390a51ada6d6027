#include "corvane/app_host/host_toml.hpp"

#include <system_error>

#include "corvane/settings/client_settings.hpp"
#include "corvane/settings/store.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/identity/secret.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::app_host {

namespace fs = std::filesystem;
namespace log = zv::app::log;
using i18n::UiMessage;

namespace {

constexpr std::string_view kConfigTarget = "corvane_lib::app_host::config";

// What failed, in the page's words; the system's own text rides along for the log.
UiMessage read_failure(const std::error_code& ec) {
  return UiMessage::key("err.read_host_toml",
                        {{"error", "host.toml: " + zv::platform::os_error_text(ec)}});
}

// The file as UTF-8 text; a missing file is none.
std::expected<std::optional<std::string>, std::error_code> read_host_toml(const fs::path& path) {
  auto text = zv::platform::read_whole_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(text.error());
  }
  if (!zv::text::is_valid_utf8(*text))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::move(*text);
}

// Zeros a text that held a PIN record before it goes.
void wipe_text(std::string& text) noexcept {
  zv::identity::secure_wipe(text.data(), text.capacity());
  text.clear();
}

}  // namespace

std::expected<fs::path, UiMessage> host_toml_path(const i18n::EnvLookup& env) {
  auto folder = settings::local_appdata_dir(env);
  if (!folder) return std::unexpected(UiMessage::key("err.no_localappdata"));
  return *folder / kHostTomlName;
}

std::expected<fs::path, UiMessage> host_toml_path() {
  auto folder = settings::local_appdata_dir();
  if (!folder) return std::unexpected(UiMessage::key("err.no_localappdata"));
  return *folder / kHostTomlName;
}

std::optional<std::string> client_rendezvous_server() {
  auto path = settings::client_toml_path();
  if (!path) return std::nullopt;
  auto text = settings::read_client_toml(*path);
  if (!text) return std::nullopt;
  return client_rendezvous_server_of(*text);
}

HostTomlWriter secret_file_writer() {
  return [](const fs::path& path,
            std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
    auto written = zv::identity::write_secret_file(path, bytes);
    if (!written) return std::unexpected(written.error().message);
    if (!written->restricted)
      ZV_WARN(kConfigTarget, "host.toml доступен не только владельцу",
              log::text("path", path.string()), log::text("error", written->warning));
    return {};
  };
}

std::expected<void, UiMessage> write_host_toml_file(const fs::path& path, std::string_view text,
                                                    const HostTomlWriter& writer) {
  auto written =
      writer(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (written) return {};
  ZV_WARN(kConfigTarget, "host.toml не записан", log::text("path", path.string()),
          log::text("error", written.error()));
  return std::unexpected(UiMessage::key("apphost.toml_write", {{"error", written.error()}}));
}

fs::path host_toml_lock_path(const fs::path& host_toml) {
  return fs::path(host_toml.string() + ".lock");
}

HostTomlLock lock_host_toml(const fs::path& host_toml) {
  std::error_code ec;
  if (host_toml.has_parent_path()) fs::create_directories(host_toml.parent_path(), ec);
  auto lock = zv::platform::FileLock::acquire(host_toml_lock_path(host_toml));
  if (!lock) {
    ZV_WARN(kConfigTarget, "host.toml.lock не взят: правка без блокировки",
            log::text("path", host_toml_lock_path(host_toml).string()),
            log::text("error", zv::platform::os_error_text(lock.error())));
    return {};
  }
  return HostTomlLock{std::move(*lock)};
}

std::expected<bool, UiMessage> ensure_app_host_toml(const fs::path& path,
                                                    const std::optional<std::string>& server,
                                                    const HostTomlWriter& writer) {
  // Metadata that can be read (links followed) is a file the user may have changed: kept.
  const auto present = [&path] {
    std::error_code ec;
    return fs::exists(fs::status(path, ec)) && !ec;
  };
  if (present()) return false;
  // Looked at again under the lock: a PIN set or a settings edit may have written it meanwhile.
  const HostTomlLock lock = lock_host_toml(path);
  if (present()) return false;
  if (auto r = write_host_toml_file(path, write_app_host_toml(server), writer); !r)
    return std::unexpected(r.error());
  return true;
}

bool host_toml_pin_hash(const fs::path& path) {
  auto text = read_host_toml(path);
  if (!text || !*text) return false;
  return host_toml_text_has_pin_record(**text);
}

std::expected<std::string, UiMessage> read_host_toml_or_default(
    const fs::path& path, const std::optional<std::string>& server) {
  auto text = read_host_toml(path);
  if (!text) return std::unexpected(read_failure(text.error()));
  if (!*text) return write_app_host_toml(server);
  return std::move(**text);
}

std::expected<void, UiMessage> edit_host_toml(const fs::path& path,
                                              const std::optional<std::string>& server,
                                              const HostTomlEdit& edit,
                                              const HostTomlWriter& writer) {
  const HostTomlLock lock = lock_host_toml(path);
  auto text = read_host_toml(path);
  if (!text) return std::unexpected(read_failure(text.error()));
  const bool present = text->has_value();
  std::string before = present ? std::move(**text) : write_app_host_toml(server);
  auto doc = zv::toml::parse(before);
  if (!doc) {
    wipe_text(before);
    return std::unexpected(UiMessage::key("host.settings.err.toml_parse"));
  }
  std::expected<void, UiMessage> result = edit(*doc);
  // An edit that leaves an existing file's text as it was writes nothing.
  if (result && (!present || doc->text != before))
    result = write_host_toml_file(path, doc->text, writer);
  wipe_text(doc->text);
  wipe_text(before);
  return result;
}

std::expected<void, UiMessage> set_app_host_pin(const fs::path& path, std::string_view pin,
                                                const std::optional<std::string>& server,
                                                const HostTomlWriter& writer) {
  if (!zv::identity::check_new_pin(pin))
    return std::unexpected(UiMessage::key("host.role.exit.pin_len"));
  return edit_host_toml(
      path, server,
      [pin](zv::toml::Document& doc) -> std::expected<void, UiMessage> {
        auto record = zv::identity::hash_pin_record(pin, kAppHostPinParams);
        if (!record)
          return std::unexpected(UiMessage::key(
              "apphost.pin_hash", {{"error", zv::identity::fmt_auth_error(record.error())}}));
        const zv::identity::SecretText text = zv::identity::format_pin_record(*record);
        return put_pin_record(doc, text.view());
      },
      writer);
}

zv::runtime::Task<std::expected<void, UiMessage>> set_app_host_pin_on_pool(
    fs::path path, zv::control::WipedString pin, std::optional<std::string> server) {
  auto result = co_await zv::runtime::run_blocking(
      [&] { return set_app_host_pin(path, zv::control::view_of(pin), server); });
  zv::control::wipe_string(pin);
  co_return result;
}

}  // namespace corvane::app_host

#include <unistd.h>

#include <atomic>

#include "corvane/settings/client_settings.hpp"
#include "corvane/settings/store.hpp"
#include "settings/temp_write.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/text/utf8.hpp"

// The file itself: where it lies, reading it, replacing it, and the edits of one setting.
namespace corvane::settings {

namespace fs = std::filesystem;
using i18n::UiMessage;
using zv::control::Json;

namespace {

// What failed, in the page's words; the system's own text rides along for the log.
UiMessage client_file_failure(const std::error_code& ec, bool writing) {
  return UiMessage::key(writing ? "err.client.write" : "err.client.read",
                        {{"error", "client.toml: " + zv::platform::os_error_text(ec)}});
}

// The names of the temporary files of this process: "client.toml.<pid>.<n>.tmp".
std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

std::mutex& client_toml_lock() noexcept {
  static std::mutex lock;
  return lock;
}

std::expected<fs::path, UiMessage> client_toml_path(const i18n::EnvLookup& env) {
  auto folder = appdata_dir(env);
  if (!folder) return std::unexpected(UiMessage::key("err.no_localappdata"));
  return *folder / "client.toml";
}

std::expected<fs::path, UiMessage> client_toml_path() {
  auto folder = appdata_dir();
  if (!folder) return std::unexpected(UiMessage::key("err.no_localappdata"));
  return *folder / "client.toml";
}

std::expected<std::string, UiMessage> read_client_toml(const fs::path& path) {
  auto text = zv::platform::read_whole_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(client_file_failure(text.error(), false));
  }
  if (!zv::text::is_valid_utf8(*text))
    return std::unexpected(
        client_file_failure(std::make_error_code(std::errc::illegal_byte_sequence), false));
  return std::move(*text);
}

std::expected<std::string, UiMessage> load_client_present() {
  auto path = client_toml_path();
  if (!path) return std::unexpected(path.error());
  auto text = read_client_toml(*path);
  if (!text) return std::unexpected(text.error());
  return read_client_present(*text);
}

std::expected<ClientSettingsValues, UiMessage> write_client_toml(const fs::path& path,
                                                                 const SettingsPatch& patch) {
  auto text = read_client_toml(path);
  if (!text) return std::unexpected(text.error());
  auto patched = patch_client_toml(*text, patch);
  if (!patched) return std::unexpected(patched.error());
  auto values = client_settings_values(*patched);
  if (!values) return std::unexpected(values.error());
  if (patch.empty()) return values;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(client_file_failure(ec, true));
  const std::uint64_t n = g_temp_counter.fetch_add(1);
  const fs::path temp =
      path.parent_path() / (path.filename().string() + "." + std::to_string(::getpid()) + "." +
                            std::to_string(n) + ".tmp");
  auto written = detail::write_via_temp(temp, path, *patched, detail::TempOpen::exclusive,
                                        /*remove_on_failure=*/true);
  if (!written) return std::unexpected(client_file_failure(written.error().error, true));
  return values;
}

std::expected<void, std::string> client_toml_set_key(std::string_view key, const Json& value) {
  std::lock_guard lock(client_toml_lock());
  SettingsPatch patch;
  patch.emplace(std::string(key), value);
  auto path = client_toml_path();
  if (!path) return std::unexpected(i18n::message_to_string(path.error()));
  if (auto r = write_client_toml(*path, patch); !r)
    return std::unexpected(i18n::message_to_string(r.error()));
  return {};
}

ClientSettingsValues add_overlay_settings(ClientSettingsValues values, const AppState& state) {
  const AppSection app = state.read([](const Settings& s) { return s.app; });
  values["app.overlay_panel"] = app.overlay_panel;
  values["app.overlay_autohide"] = app.overlay_autohide;
  values["app.overlay_hide_delay_ms"] = app.overlay_hide_delay_ms;
  return values;
}

}  // namespace corvane::settings

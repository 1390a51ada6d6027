#include "mode/startup_checks.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/platform/local_pipe.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// The path's text with "." dropped and ".." taking away the component before it (at the
// start it is dropped). Case is kept: these file names are case-sensitive.
std::string normalized_text(const fs::path& p) {
  std::vector<std::string> parts;
  for (const fs::path& part : p.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  std::string out = p.root_path().string();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  const bool a_exists = exists_following_links(a);
  const bool b_exists = exists_following_links(b);
  if (a_exists && b_exists) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
  }
  if (a_exists || b_exists) return false;
  return normalized_text(a) == normalized_text(b);
}

}  // namespace

std::expected<ConfigLocation, HostError> resolve_config_path(const Cli& cli) {
  if (cli.config) {
    if (exists_following_links(*cli.config))
      return ConfigLocation{ConfigLocation::State::Explicit, *cli.config};
    if (cli.set_pin || cli.set_config)
      return ConfigLocation{ConfigLocation::State::Absent, *cli.config};
    return std::unexpected(HostError::config_value(
        "--config", fmt::format("файла {} не существует", cli.config->string())));
  }
  const auto dir = identity::user_data_dir();
  if (!dir) return ConfigLocation{ConfigLocation::State::Absent, std::nullopt};
  const auto path = *dir / "config.toml";
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return ConfigLocation{ConfigLocation::State::Default, path};
  return ConfigLocation{ConfigLocation::State::Absent, path};
}

std::string describe_config_source(const ConfigLocation& location) {
  switch (location.state) {
    case ConfigLocation::State::Explicit:
      return fmt::format("{} (--config)", location.path->string());
    case ConfigLocation::State::Default:
      return fmt::format("{} (по умолчанию)", location.path->string());
    case ConfigLocation::State::Absent:
      break;
  }
  if (!location.path) return "встроенные дефолты (каталог данных не определён)";
  return fmt::format("встроенные дефолты (файла {} нет; создать: zv-host --set-pin)",
                     location.path->string());
}

fs::path chosen_service_data_dir() {
  if (const char* v = std::getenv("ZV_DATA_DIR"); v != nullptr && *v != '\0') return v;
  if (auto dir = identity::service_data_dir()) return *dir;
  return "/var/lib/zv";
}

std::optional<fs::path> check_config_target(const fs::path& target, const fs::path& data_dir,
                                            const fs::path& current_dir) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const fs::path folder = current_dir / parent;  // an absolute parent replaces the current folder
  if (!same_folder(folder, data_dir)) return std::nullopt;
  return data_dir / name;
}

std::expected<std::optional<session::SharedAuthState>, HostError> check_pin_policy(
    const app::ResolvedConfig& config) {
  if (!identity::trim_pin_text(config.auth.pin_hash).empty()) {
    auto record = identity::parse_pin_record(config.auth.pin_hash);
    if (!record) return std::unexpected(HostError::pin(identity::fmt_auth_error(record.error())));
    return session::new_auth_state(std::move(*record));
  }
  const std::string_view plain = identity::trim_pin_text(config.auth.pin);
  if (!plain.empty()) {
    if (!pin_given_in_environment(config))
      ZV_WARN("zv_host",
              "auth.pin задан в открытом виде: хранить нужно только проверочную запись "
              "Argon2id — посчитайте её через `zv-host --set-pin` и положите в auth.pin_hash");
    auto record = identity::hash_pin_record(plain, identity::PinParams{});
    if (!record) return std::unexpected(HostError::pin(identity::fmt_auth_error(record.error())));
    return session::new_auth_state(std::move(*record));
  }
  return std::optional<session::SharedAuthState>{};
}

bool pin_given_in_environment(const app::ResolvedConfig& config) {
  if (!identity::trim_pin_text(config.auth.pin_hash).empty()) return false;
  const std::string_view plain = identity::trim_pin_text(config.auth.pin);
  // The environment's layer is the last one read: its value, when set, is the one in force.
  const char* env = std::getenv("ZV_AUTH_PIN");
  return !plain.empty() && env != nullptr && identity::trim_pin_text(env) == plain;
}

void warn_refused_run_dir() {
  if (auto why = platform::refused_run_dir_reason()) {
    const char* given = std::getenv("ZV_RUN_DIR");
    ZV_WARN("zv_host", "ZV_RUN_DIR не принят — каталог запуска /run/zv",
            app::log::text("path", given ? given : ""), app::log::text("reason", *why));
  }
}

std::expected<identity::SharedIdentity, HostError> load_device_identity(
    const Cli& cli, const app::ResolvedConfig& config) {
  std::filesystem::path path;
  if (cli.identity) {
    path = *cli.identity;
  } else if (!config.auth.identity_path.empty()) {
    path = config.auth.identity_path;
  } else {
    auto p = identity::resolve_identity_path(identity::IdentityRole::Host);
    if (!p) return std::unexpected(HostError::identity(p.error()));
    path = *p;
  }
  auto loaded = identity::load_or_create_identity(path);
  if (!loaded) return std::unexpected(HostError::identity(loaded.error()));
  return *loaded;
}

}  // namespace zv::host

/*
 * Renders a refused edit as one line, names the lock file, and wraps a bare path in a ConfigStore
 * so that the overload taking a store does the edit.
 */
#include "config_write/set_config.hpp"

#include "config_write/control_config.hpp"

#include <fmt/format.h>

#include "zv/app/config.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

}  // namespace

std::string_view control_error_code_name(ControlError::Code code) {
  return control::variant_name(code);
}

std::string ControlError::text() const {
  // Sorted by key, since `fields` is a map; the reason stored with a key is left out.
  std::string list;
  for (const auto& [name, _] : fields) {
    if (!list.empty()) list += ", ";
    list += app::quote_text(name);
  }
  return fmt::format("{}: {} [{}]", control_error_code_name(code), message, list);
}

std::expected<std::vector<std::string>, ControlError> run_set_config_command(
    const fs::path& path, const json& set, const std::vector<std::string>& unset,
    const ConfigFileOps& ops, bool locked) {
  ConfigStore store;
  store.path = path;
  // Borrowed, not copied: `ops` must live until the call below returns.
  store.ops = &ops;
  return run_set_config_command(store, set, unset, locked);
}

fs::path config_lock_path(const fs::path& path) {
  // Appended to the full name: "config.toml" gives "config.toml.lock".
  return fs::path(path.string() + ".lock");
}

}  // namespace zv::host

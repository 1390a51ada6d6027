#include "lib/set_config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "config_write/control_config.hpp"
#include "config_write/set_config.hpp"
#include "dir_guard/dir_guard.hpp"
#include "zv/app/config.hpp"
#include "zv/platform/file_lock.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The refusal as the control channel's error frame, "<Code>: <message> [...]", each refused
// key with why: "[\"video.fps\": вне допустимых значений, …]".
std::string refusal_text(const ControlError& e, const json& set) {
  std::string list;
  for (const auto& [key, word] : e.fields) {
    if (!list.empty()) list += ", ";
    const auto value = set.find(key);
    const std::string_view reason =
        word == "section_not_table"
            ? std::string_view("раздел в файле — не таблица")
            : control::config_refusal_reason(key, value == set.end() ? nullptr : &*value);
    list += fmt::format("{}: {}", app::quote_text(key), reason);
  }
  return fmt::format("{}: {} [{}]", control_error_code_name(e.code), e.message, list);
}

}  // namespace

SetConfigIo SetConfigIo::standard() {
  SetConfigIo io;
  io.read_input = [](std::size_t limit) -> std::expected<std::string, std::error_code> {
    std::string out;
    std::array<char, 8192> buf{};
    while (out.size() < limit) {
      const std::size_t want = std::min(buf.size(), limit - out.size());
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      if (n == 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  };
  io.write_line = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  return io;
}

std::expected<void, HostError> run_set_config(const ConfigLocation& location,
                                              const fs::path& service_data_dir,
                                              const SetConfigIo& io) {
  const auto refuse = [](std::string_view message) {
    return std::unexpected(HostError::config_value("--set-config", message));
  };
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) current.clear();
  const auto target =
      location.path ? check_config_target(*location.path, service_data_dir, current) : std::nullopt;
  if (!target) return refuse("пишется только конфиг службы (/var/lib/zv)");
  // The guard and the edit run under the file's lock, so that a second command cannot
  // secure the folder's files while this one replaces them. A missing folder is made first.
  std::error_code exists_ec;
  if (!fs::exists(service_data_dir, exists_ec))
    if (auto guard = secure_service_data_dir(service_data_dir); !guard)
      return refuse(fmt::format("каталог данных службы: {}", guard.error().message()));
  auto lock = platform::FileLock::acquire(config_lock_path(*target));
  if (!lock)
    return refuse(fmt::format("каталог данных службы: {}: {}", config_lock_path(*target).string(),
                              lock.error().message()));
  if (auto guard = secure_service_data_dir(service_data_dir); !guard)
    return refuse(fmt::format("каталог данных службы: {}", guard.error().message()));

  auto input = io.read_input(65537);
  if (!input) return std::unexpected(HostError::io(input.error()));
  if (input->size() > 65536) return refuse("правка длиннее 64 КиБ");
  const json edit = json::parse(*input, nullptr, false);
  constexpr std::string_view kShape = "правка не разбирается (JSON set/unset)";
  if (edit.is_discarded() || !edit.is_object()) return refuse(kShape);
  json set = json::object();
  std::vector<std::string> unset;
  for (const auto& [name, value] : edit.items()) {
    if (name == "set") {
      if (!value.is_object()) return refuse(kShape);
      set = value;
    } else if (name == "unset") {
      if (!value.is_array()) return refuse(kShape);
      for (const auto& k : value) {
        if (!k.is_string()) return refuse(kShape);
        unset.push_back(k.get<std::string>());
      }
    } else {
      return refuse(kShape);
    }
  }
  // The edit is judged as the service builds its configuration: the file under the
  // process's ZV_* variables.
  ConfigStore store;
  store.path = *target;
  store.env = app::snapshot_environment();
  store.use_builtin_rendezvous = true;
  auto changed = run_set_config_command(store, set, unset, true);
  if (!changed) return refuse(refusal_text(changed.error(), set));
  io.write_line(json{{"changed", *changed}}.dump());
  return {};
}

}  // namespace zv::host

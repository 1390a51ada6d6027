#include "lib/set_pin.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "config_write/config_file.hpp"
#include "dir_guard/dir_guard.hpp"
#include "platform/tuning.hpp"
#include "service_ctl/install.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/identity/secret.hpp"
#include "zv/platform/process_tuning.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/toml/toml.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;

// One line of the command's output; flushed at once, because the prompt is written
// straight to the output descriptor.
void set_pin_say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// At most this many bytes of standard input make up the PIN line of --pin-stdin.
constexpr std::size_t kStdinLimit = 64;

// The new PIN as entered, in memory that is wiped when the command ends on any path.
std::expected<identity::SecretText, HostError> obtain_pin(const Cli& cli) {
  identity::SecretText pin(kStdinLimit);
  if (cli.pin) {
    set_pin_say(
        "ВНИМАНИЕ: PIN, переданный аргументом --pin, виден в списке процессов и в истории "
        "оболочки. Для "
        "интерактивной установки запустите `zv-host --set-pin` без --pin.");
    pin += identity::trim_pin_text(*cli.pin);
    return pin;
  }
  if (cli.pin_stdin) {
    std::array<char, kStdinLimit> line{};
    auto n = platform::read_line_into(0, line);
    if (!n) {
      identity::secure_wipe(line.data(), line.size());
      return std::unexpected(HostError::io(n.error()));
    }
    // One line feed, and a carriage return before it, end the line; nothing else is
    // trimmed from what a program hands over.
    std::string_view text(line.data(), *n);
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    pin += text;
    identity::secure_wipe(line.data(), line.size());
    return pin;
  }
  // Nobody could answer a prompt: a program hands the PIN over on standard input instead.
  if (!platform::is_terminal(0))
    return std::unexpected(HostError::pin(
        "нет терминала, чтобы спросить PIN: передайте его одной строкой на stdin с --pin-stdin "
        "(или аргументом --pin)"));
  auto line = read_secret_line("новый PIN (6 цифр): ");
  if (!line) return std::unexpected(HostError::io(line.error()));
  pin += identity::trim_pin_text(*line);
  identity::secure_wipe(line->data(), line->capacity());
  return pin;
}

std::expected<std::string, HostError> hashed_record(std::string_view pin) {
  auto record = identity::hash_pin_record(pin, identity::PinParams{});
  if (!record) return std::unexpected(HostError::pin(identity::fmt_auth_error(record.error())));
  return std::string(identity::format_pin_record(*record).view());
}

// The file's text and whether it existed; a missing file is empty.
std::expected<std::pair<std::string, bool>, HostError> read_config_text(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return std::pair<std::string, bool>{"", false};
    return std::unexpected(HostError::io(bytes.error()));
  }
  if (toml::find_invalid_utf8(*bytes) != std::string_view::npos) {
    return std::unexpected(HostError::pin(fmt::format("{}: не UTF-8", path.string())));
  }
  return std::pair<std::string, bool>{std::move(*bytes), true};
}

// The service's file: the data directory is guarded first, comments are kept, and the
// previous text stays as the backup.
std::expected<void, HostError> store_in_service_file(const fs::path& path, const fs::path& data_dir,
                                                     std::string_view record) {
  if (auto guard = secure_service_data_dir(data_dir); !guard) {
    return std::unexpected(
        HostError::pin(fmt::format("каталог данных службы: {}", guard.error().message())));
  }
  auto current = read_config_text(path);
  if (!current) return std::unexpected(current.error());
  const auto& [text, existed] = *current;
  auto edited = set_auth_pin_hash(text, record);
  if (!edited)
    return std::unexpected(
        HostError::pin(fmt::format("{}: {}", path.string(), edited.error().message())));
  if (auto w = write_config_atomic(path, *edited, existed, production_config_file_ops(),
                                   config_backup_path(path));
      !w) {
    return std::unexpected(HostError::pin(
        fmt::format("{}: запись не удалась: {}", path.string(), w.error().message())));
  }
  set_pin_say(fmt::format(
      "PIN записан в {} (комментарии сохранены; доступ — только root: каталог данных службы 0700)",
      path.string()));
  // The service reads its own config.toml alone; another file beside it serves a host started
  // with --config.
  if (path.filename() == "config.toml") {
    set_pin_say(fmt::format("служба подхватит его при следующем запуске: {}",
                            service_ctl::service_restart_command(platform::systemd_booted())));
  } else {
    set_pin_say(
        fmt::format("служба читает только {}: этот файл подхватит хост, запущенный с --config {}",
                    (data_dir / "config.toml").string(), path.string()));
  }
  return {};
}

// Any other file: rewritten from its parsed content (its comments are not kept) and
// limited to the current user. `named`: the file was given with --config, which the next
// start then needs too.
std::expected<void, HostError> store_in_user_file(const fs::path& path, std::string_view record,
                                                  bool named) {
  auto current = read_config_text(path);
  if (!current) return std::unexpected(current.error());
  auto doc = toml::parse(current->first);
  if (!doc) {
    return std::unexpected(HostError::pin(
        fmt::format("{}: не разбирается как TOML: {}", path.string(), doc.error().message)));
  }
  toml::Table& root = doc->root;
  toml::Value* auth = root.find("auth");
  if (!auth)
    auth = &root.insert("auth", {}, toml::Value(toml::Table(toml::TableOrigin::Header), {}));
  if (!auth->is_table())
    return std::unexpected(HostError::pin(fmt::format("{}: [auth] не таблица", path.string())));
  toml::Table& table = auth->as_table();
  toml::Value value(std::string(record), {});
  if (toml::Value* old = table.find("pin_hash")) {
    *old = std::move(value);
  } else {
    table.insert("pin_hash", {}, std::move(value));
  }
  table.erase("pin");
  const std::string text = toml::to_toml(root);

  auto written = identity::write_secret_file(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) return std::unexpected(HostError::identity(written.error()));
  set_pin_say(fmt::format("PIN записан в {} (комментарии файла не сохраняются)", path.string()));
  if (written->restricted) {
    set_pin_say(fmt::format("права на {} ограничены: доступ только текущему пользователю (0600)",
                            path.string()));
  } else {
    set_pin_say(
        fmt::format("ВНИМАНИЕ: права на {} ограничить не удалось ({}); запись pin_hash равносильна "
                    "знанию PIN — "
                    "ограничьте доступ к файлу вручную",
                    path.string(), written->warning));
  }
  set_pin_say(named ? fmt::format("хост подхватит его при следующем запуске: zv-host --config {}",
                                  path.string())
                    : std::string("хост подхватит его при следующем запуске: zv-host"));
  return {};
}

}  // namespace

std::expected<void, HostError> run_set_pin(const Cli& cli, const ConfigLocation& location) {
  auto pin = obtain_pin(cli);  // wiped when it goes out of scope, whatever the outcome
  if (!pin) return std::unexpected(pin.error());
  if (auto rule = identity::check_new_pin(pin->view()); !rule)
    return std::unexpected(HostError::pin(rule.error()));
  auto record = hashed_record(pin->view());
  if (!record) return std::unexpected(record.error());

  if (!location.path) {
    set_pin_say("[auth]");
    set_pin_say("pin_hash = " + toml::basic_string_literal(*record));
    set_pin_say(
        "(каталог данных не определён: добавьте строку выше в свой config.toml и запускайте хост с "
        "--config <путь>)");
    return {};
  }
  const fs::path data_dir = chosen_service_data_dir();
  std::error_code ec;
  fs::path current_dir = fs::current_path(ec);
  if (ec) current_dir.clear();
  if (auto service_file = check_config_target(*location.path, data_dir, current_dir)) {
    return store_in_service_file(*service_file, data_dir, *record);
  }
  return store_in_user_file(*location.path, *record, cli.config.has_value());
}

}  // namespace zv::host

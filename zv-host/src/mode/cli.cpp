#include "mode/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

namespace zv::host {
namespace {

enum Id : int {
  kListen,
  kConfig,
  kDisplay,
  kCodec,
  kFps,
  kSlices,
  kEncoder,
  kSliceOutput,
  kBitrate,
  kCsv,
  kCsvSummaryOnly,
  kLogDir,
  kLogFilter,
  kSeconds,
  kSetPin,
  kPin,
  kPinStdin,
  kSetConfig,
  kIdentity,
  kInstall,
  kUninstall,
  kService,
  kAgent,
  kClipHelper,
  kSession,
  kPipe,
  kStartType,
  kPurgeData,
  kPort,
  kDisplayName,
  kAppHost,
  kOptionCount
};

struct PossibleValue {
  std::string_view word;
  std::string_view description;
};

// Converts and stores one value; returns the reason on refusal.
using Setter = std::function<std::optional<std::string>(Cli&, std::string_view)>;

struct OptionDef {
  Id id;
  std::string_view name;        // without the leading dashes
  std::string_view value_name;  // empty: a flag
  std::string_view help;
  std::string_view long_help;  // empty: the short help serves
  std::vector<PossibleValue> values;
  std::vector<Id> conflicts;
  std::vector<Id> requires_;
  Setter set;
};

template <typename T>
std::optional<std::string> parse_decimal(std::string_view text, T& out) {
  const auto max = std::numeric_limits<T>::max();
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string("invalid digit found in string");
  }
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > max) {
    return fmt::format("{} is not in 0..={}", text, static_cast<unsigned long long>(max));
  }
  out = static_cast<T>(v);
  return std::nullopt;
}

template <typename T>
Setter decimal(std::optional<T> Cli::*field) {
  return [field](Cli& cli, std::string_view v) -> std::optional<std::string> {
    T value{};
    if (auto err = parse_decimal(v, value)) return err;
    cli.*field = value;
    return std::nullopt;
  };
}

Setter path(std::optional<std::filesystem::path> Cli::*field) {
  return [field](Cli& cli, std::string_view v) -> std::optional<std::string> {
    cli.*field = std::filesystem::path(std::string(v));
    return std::nullopt;
  };
}

Setter text(std::optional<std::string> Cli::*field) {
  return [field](Cli& cli, std::string_view v) -> std::optional<std::string> {
    cli.*field = std::string(v);
    return std::nullopt;
  };
}

Setter flag(bool Cli::*field) {
  return [field](Cli& cli, std::string_view) -> std::optional<std::string> {
    cli.*field = true;
    return std::nullopt;
  };
}

template <typename E, std::size_t N>
Setter word(std::optional<E> Cli::*field, const std::array<std::string_view, N>& words) {
  return [field, &words](Cli& cli, std::string_view v) -> std::optional<std::string> {
    auto r = zv::app::parse_config_word(v, words);
    if (!r) return r.error();
    cli.*field = static_cast<E>(*r);
    return std::nullopt;
  };
}

const std::vector<OptionDef>& options() {
  static const std::vector<OptionDef> defs = [] {
    std::vector<OptionDef> d;
    d.push_back({kListen,
                 "listen",
                 "ADDR",
                 "Адрес и порт, на которых слушать QUIC (`[host] listen`)",
                 "",
                 {},
                 {},
                 {},
                 [](Cli& cli, std::string_view v) -> std::optional<std::string> {
                   auto a = app::parse_socket_address(v);
                   if (!a) return std::string("invalid socket address syntax");
                   cli.listen = *a;
                   return std::nullopt;
                 }});
    d.push_back({kConfig,
                 "config",
                 "PATH",
                 "Путь к TOML-конфигу (слой между дефолтами и `ZV_*`)",
                 "Путь к TOML-конфигу (слой между дефолтами и `ZV_*`).\n\n"
                 "Без этого аргумента читается файл по умолчанию `$XDG_DATA_HOME/zv/config.toml` "
                 "(`~/.local/share/zv/config.toml`; каталог данных "
                 "перекрывается переменной `ZV_DATA_DIR`), если он существует; его же создаёт "
                 "`--set-pin`. Указанный, "
                 "но отсутствующий путь — ошибка, а не «работаем на дефолтах» — **кроме** "
                 "`--set-pin`, для которого "
                 "несуществующий `--config` — это путь, где файл будет создан (например, "
                 "`--set-pin --config "
                 "/var/lib/zv/config.toml` у свежей службы).",
                 {},
                 {},
                 {},
                 path(&Cli::config)});
    d.push_back({kDisplay,
                 "display",
                 "N",
                 "Индекс захватываемого дисплея (`[host] display`)",
                 "",
                 {},
                 {},
                 {},
                 decimal(&Cli::display)});
    d.push_back({kCodec,
                 "codec",
                 "hevc|h264",
                 "Кодек (`[video] codec`)",
                 "",
                 {},
                 {},
                 {},
                 word(&Cli::codec, app::words::codec)});
    d.push_back({kFps,
                 "fps",
                 "N",
                 "Частота кадров (`[video] fps`, применяется живьём при правке конфига)",
                 "",
                 {},
                 {},
                 {},
                 decimal(&Cli::fps)});
    d.push_back({kSlices,
                 "slices",
                 "N",
                 "Число слайсов на кадр, 4..=8 (`[video] slices`)",
                 "",
                 {},
                 {},
                 {},
                 decimal(&Cli::slices)});
    d.push_back({kEncoder,
                 "encoder",
                 "auto|nvenc|amf|vpl",
                 "Бэкенд энкодера (`[encoder] backend`)",
                 "",
                 {},
                 {},
                 {},
                 word(&Cli::encoder, app::words::backend)});
    d.push_back({kSliceOutput,
                 "slice-output",
                 "async|subframe",
                 "Режим выдачи слайсов (`[encoder] slice_output`)",
                 "",
                 {},
                 {},
                 {},
                 word(&Cli::slice_output, app::words::slice_output)});
    d.push_back({kBitrate,
                 "bitrate",
                 "BPS",
                 "Целевой битрейт при `cc = \"fixed\"`, бит/с (`[transport] fixed_bitrate_bps`)",
                 "",
                 {},
                 {},
                 {},
                 decimal(&Cli::bitrate)});
    d.push_back({kCsv,
                 "csv",
                 "DIR",
                 "Каталог для CSV метрик при выходе (`[metrics] csv_path`)",
                 "",
                 {},
                 {},
                 {},
                 path(&Cli::csv)});
    d.push_back({kCsvSummaryOnly,
                 "csv-summary-only",
                 "",
                 "Писать только `<name>.summary.csv`, без построчного файла кадров и без "
                 "накопления записей "
                 "(`[metrics] frames_csv = false`)",
                 "",
                 {},
                 {},
                 {},
                 flag(&Cli::csv_summary_only)});
    d.push_back({kLogDir,
                 "log-dir",
                 "DIR",
                 "Каталог файлов лога (`[log] dir`)",
                 "",
                 {},
                 {},
                 {},
                 path(&Cli::log_dir)});
    d.push_back(
        {kLogFilter,
         "log-filter",
         "FILTER",
         "Фильтр записей лога (`[log] filter`); переменная `ZV_LOG` имеет приоритет над ним",
         "",
         {},
         {},
         {},
         text(&Cli::log_filter)});
    d.push_back({kSeconds,
                 "seconds",
                 "SEC",
                 "Остановиться через N секунд",
                 "",
                 {},
                 {},
                 {},
                 decimal(&Cli::seconds)});
    d.push_back(
        {kSetPin,
         "set-pin",
         "",
         "Посчитать проверочную запись PIN, записать её в конфиг и выйти",
         "Посчитать проверочную запись PIN, записать её в конфиг и выйти.\n\n"
         "PIN берётся одной строкой со stdin (`--pin-stdin`) или из аргумента `--pin`, "
         "иначе спрашивается на терминале без эха; без терминала — отказ с подсказкой "
         "`--pin-stdin`. Запись `auth.pin_hash` пишется в файл `--config`, а без него — в "
         "файл по умолчанию `$XDG_DATA_HOME/zv/config.toml` (создаётся, если его нет), тот "
         "самый, который хост читает при старте. Запись идёт атомарно и с ограниченными "
         "правами. Конфиг службы (в её каталоге данных) правится на месте: комментарии "
         "сохраняются, прежний текст остаётся в `.bak`; любой другой файл переписывается из "
         "разобранного TOML, и его комментарии теряются.",
         {},
         {},
         {},
         flag(&Cli::set_pin)});
    d.push_back({kPin,
                 "pin",
                 "PIN",
                 "PIN для `--set-pin` (6 цифр) — **только для скриптов**: аргумент виден в списке "
                 "процессов и попадает "
                 "в историю оболочки. Без него PIN спрашивается на терминале без эха",
                 "",
                 {},
                 {},
                 {},
                 text(&Cli::pin)});
    d.push_back(
        {kPinStdin,
         "pin-stdin",
         "",
         "Для `--set-pin`: PIN — одна строка из stdin (ровно 6 цифр), без приглашения и терминала. "
         "Так PIN "
         "передаёт повышенный экземпляр Corvane: он не виден в списке процессов",
         "",
         {},
         {kPin},
         {kSetPin},
         flag(&Cli::pin_stdin)});
    d.push_back(
        {kSetConfig,
         "set-config",
         "",
         "Применить к конфигу **службы** — файлу `config.toml` её каталога данных, который "
         "называет `--config` (любой другой отклоняется), — правку разрешённых ключей и выйти: "
         "правка — одна JSON-строка `{\"set\":{…},\"unset\":[…]}` на stdin, пишется тем же "
         "писателем, что и `SetConfig` канала управления (атомарно, с копией `.bak`, только "
         "root); так повышенный помощник Corvane применяет настройки при остановленной службе. "
         "Отказ называет каждый отклонённый ключ с причиной: неизвестный ключ, не задаётся, не "
         "тот тип, вне допустимых значений",
         "",
         {},
         {kInstall, kUninstall, kService, kAgent, kSetPin, kAppHost, kPin},
         {kConfig},
         flag(&Cli::set_config)});
    d.push_back({kIdentity,
                 "identity",
                 "PATH",
                 "Путь к файлу ключа устройства (по умолчанию "
                 "`$XDG_DATA_HOME/zv/identity-host.key`; слой `ZV_*` — "
                 "`ZV_AUTH_IDENTITY_PATH`)",
                 "",
                 {},
                 {},
                 {},
                 path(&Cli::identity)});
    d.push_back(
        {kInstall,
         "install",
         "",
         "Зарегистрировать службу ZV-Host и выйти",
         "Зарегистрировать службу ZV-Host и выйти.\n\n"
         "Требует root. Служба записывается в таблицу служб `zv-service-manager` (юнит systemd "
         "там, где машиной управляет systemd) и работает от root; `zv-service-manager` должен "
         "быть запущен. Запуск — `--start-type` (по умолчанию авто-старт); порт — `--port`, "
         "отображаемое имя — `--display-name`.",
         {},
         {kUninstall, kService, kAgent, kSetPin},
         {},
         flag(&Cli::install)});
    d.push_back({kUninstall,
                 "uninstall",
                 "",
                 "Остановить и удалить службу ZV-Host, затем выйти",
                 "",
                 {},
                 {kService, kAgent, kSetPin},
                 {},
                 flag(&Cli::uninstall)});
    d.push_back({kService,
                 "service",
                 "",
                 "Работа службы: запускает диспетчер служб (`zv-service-manager`)",
                 "Работа службы: запускает диспетчер служб (`zv-service-manager`).\n\n"
                 "Этот режим запускает **диспетчер служб**, а не пользователь: запущенный вручную, "
                 "он отказывается с подсказкой (`zv-service-manager start ZV-Host`).",
                 {},
                 {kAgent, kSetPin},
                 {},
                 flag(&Cli::service)});
    d.push_back({kAgent,
                 "agent",
                 "",
                 "Режим per-session агента: запускается службой в сеансе пользователя. Требует "
                 "`--session` и `--pipe`",
                 "",
                 {},
                 {},
                 {kSession, kPipe},
                 flag(&Cli::agent)});
    d.push_back({kClipHelper,
                 "clip-helper",
                 "",
                 "Помощник буфера обмена службы: запускается службой от имени пользователя сеанса. "
                 "Требует `--session` и `--pipe`",
                 "",
                 {},
                 {kInstall, kUninstall, kService, kAgent, kSetPin, kAppHost, kSetConfig},
                 {kSession, kPipe},
                 flag(&Cli::clip_helper)});
    d.push_back({kSession,
                 "session",
                 "N",
                 "Номер сессии для `--agent`",
                 "",
                 {},
                 {},
                 {},
                 decimal(&Cli::session)});
    d.push_back({kPipe,
                 "pipe",
                 "NAME",
                 "Имя сокета службы для `--agent` (`<каталог запуска>/ZV-agent-<session>`)",
                 "",
                 {},
                 {},
                 {},
                 text(&Cli::pipe)});
    d.push_back({kStartType,
                 "start-type",
                 "auto|demand",
                 "Тип запуска службы для `--install`: `auto` (по умолчанию) или `demand` — служба "
                 "зарегистрирована "
                 "выключенной (запуск вручную), так её ставит установщик Corvane; включает "
                 "её Corvane",
                 "",
                 {{"auto", "запускается вместе с диспетчером служб"},
                  {"demand", "выключена, запуск вручную"}},
                 {},
                 {kInstall},
                 [](Cli& cli, std::string_view v) -> std::optional<std::string> {
                   if (v == "auto") {
                     cli.start_type = ServiceStartType::Auto;
                   } else if (v == "demand") {
                     cli.start_type = ServiceStartType::Demand;
                   } else {
                     return std::string();
                   }
                   return std::nullopt;
                 }});
    d.push_back({kPurgeData,
                 "purge-data",
                 "service|user",
                 "Удалить каталоги данных и выйти (так делает деинсталлятор Corvane): `service` — "
                 "`/var/lib/zv`, `user` — `$XDG_DATA_HOME/zv` вместе с данными приложения; ссылки "
                 "внутри "
                 "удаляются как ссылки, корень-ссылка отклоняется",
                 "",
                 {{"service", "Каталог службы `/var/lib/zv` (ключ хоста, PIN, логи)"},
                  {"user",
                   "Каталоги пользователя: `$XDG_DATA_HOME/zv`, а также `$XDG_DATA_HOME/corvane` и "
                   "`$XDG_CONFIG_HOME/corvane`, где лежат данные веб-представления и настольного "
                   "приложения"}},
                 {kInstall, kUninstall, kService, kAgent, kSetPin, kSetConfig, kAppHost},
                 {},
                 [](Cli& cli, std::string_view v) -> std::optional<std::string> {
                   if (v == "service") {
                     cli.purge_data = PurgeScope::Service;
                   } else if (v == "user") {
                     cli.purge_data = PurgeScope::User;
                   } else {
                     return std::string();
                   }
                   return std::nullopt;
                 }});
    d.push_back({kPort,
                 "port",
                 "PORT",
                 "Порт для `--install` (по умолчанию 47989)",
                 "",
                 {},
                 {},
                 {},
                 decimal(&Cli::port)});
    d.push_back({kDisplayName,
                 "display-name",
                 "NAME",
                 "Отображаемое имя службы для `--install`",
                 "",
                 {},
                 {},
                 {},
                 text(&Cli::display_name)});
    d.push_back({kAppHost,
                 "app-host",
                 "",
                 "Режим «Пока открыто приложение»: интерактивный хост, которого "
                 "запускает Corvane. "
                 "Нужен `--config` (`host.toml`) с `[auth] pin_hash` (иначе код выхода 20); при "
                 "службе `ZV-Host` в "
                 "`RUNNING`/`START_PENDING` — код 21, второй экземпляр — код 22. Ключ — всегда "
                 "`$XDG_DATA_HOME/zv/identity-host.key`, порт по умолчанию 47990. Управление — "
                 "строки `ZVCTL` по "
                 "stdin/stdout",
                 "",
                 {},
                 {kInstall, kUninstall, kService, kAgent, kSetPin, kIdentity},
                 {kConfig},
                 flag(&Cli::app_host)});
    return d;
  }();
  return defs;
}

std::string display(const OptionDef& o) {
  return o.value_name.empty() ? fmt::format("--{}", o.name)
                              : fmt::format("--{} <{}>", o.name, o.value_name);
}

std::string usage(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS]", program);
}

CliExit usage_error(std::string_view program, std::string message) {
  return CliExit{2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                usage(program))};
}

// Edit distance, for the "did you mean" hint.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t prev = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cur = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

std::string unknown_option(std::string_view word) {
  std::string message = fmt::format("unexpected argument '{}' found", word);
  if (word.starts_with("--")) {
    const std::string_view name = word.substr(
        2, word.find('=') == std::string_view::npos ? std::string_view::npos : word.find('=') - 2);
    const OptionDef* best = nullptr;
    std::size_t best_d = 3;
    for (const auto& o : options()) {
      const std::size_t dist = distance(name, o.name);
      if (dist < best_d) best_d = dist, best = &o;
    }
    if (best != nullptr)
      message += fmt::format("\n\n  tip: a similar argument exists: '--{}'", best->name);
  }
  return message;
}

std::string wrap_indented(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) out += fmt::format("{}{}", indent, line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string help_text(std::string_view program, bool long_form) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kProgramAbout, usage(program));
  std::size_t width = 0;
  for (const auto& o : options()) width = std::max(width, display(o).size());
  for (const auto& o : options()) {
    if (!long_form) {
      out += fmt::format("      {:<{}}  {}", display(o), width, o.help);
      if (!o.values.empty()) {
        std::string words;
        for (const auto& v : o.values) words += (words.empty() ? "" : ", ") + std::string(v.word);
        out += fmt::format(" [possible values: {}]", words);
      }
      out += '\n';
      continue;
    }
    out += fmt::format("      {}\n", display(o));
    out += wrap_indented(o.long_help.empty() ? o.help : o.long_help, "          ");
    if (!o.values.empty()) {
      out += "\n          Possible values:\n";
      for (const auto& v : o.values)
        out += fmt::format("          - {}: {}\n", v.word, v.description);
    }
    out += '\n';
  }
  if (long_form) {
    out += "  -h, --help\n          Print help (see a summary with '-h')\n\n";
    out += "  -V, --version\n          Print version\n";
  } else {
    out += fmt::format("  {:<{}}  Print help (see more with '--help')\n", "-h, --help", width + 4);
    out += fmt::format("  {:<{}}  Print version\n", "-V, --version", width + 4);
  }
  return out;
}

}  // namespace

std::variant<Cli, CliExit> scan_cli(std::span<const std::string> args, std::string_view program) {
  Cli cli;
  std::array<bool, kOptionCount> seen{};
  const auto& defs = options();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h") return CliExit{0, help_text(program, false)};
    if (arg == "--help") return CliExit{0, help_text(program, true)};
    if (arg == "-V" || arg == "--version")
      return CliExit{0, fmt::format("{} {}\n", kProgramName, kProgramVersion)};
    if (!arg.starts_with("--") || arg.size() == 2) return usage_error(program, unknown_option(arg));
    const std::string_view body = arg.substr(2);
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const auto it =
        std::find_if(defs.begin(), defs.end(), [&](const OptionDef& o) { return o.name == name; });
    if (it == defs.end()) return usage_error(program, unknown_option(arg));
    const OptionDef& o = *it;
    if (seen[o.id])
      return usage_error(
          program, fmt::format("the argument '{}' cannot be used multiple times", display(o)));
    seen[o.id] = true;
    std::string_view value;
    if (o.value_name.empty()) {
      if (eq != std::string_view::npos) {
        return usage_error(
            program, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 body.substr(eq + 1), display(o)));
      }
    } else if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usage_error(
          program, fmt::format("a value is required for '{}' but none was supplied", display(o)));
    }
    if (auto reason = o.set(cli, value)) {
      if (!o.values.empty()) {
        std::string words;
        for (const auto& v : o.values) words += (words.empty() ? "" : ", ") + std::string(v.word);
        return usage_error(
            program, fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                                 display(o), words));
      }
      return usage_error(
          program, fmt::format("invalid value '{}' for '{}': {}", value, display(o), *reason));
    }
  }
  // Conflicts, in either order, before missing companions.
  for (const auto& o : defs) {
    if (!seen[o.id]) continue;
    for (Id other : o.conflicts) {
      if (seen[other]) {
        return usage_error(program, fmt::format("the argument '{}' cannot be used with '{}'",
                                                display(o), display(defs[other])));
      }
    }
  }
  for (const auto& o : defs) {
    if (!seen[o.id]) continue;
    std::string missing;
    for (Id need : o.requires_) {
      if (!seen[need]) missing += fmt::format("\n  {}", display(defs[need]));
    }
    if (!missing.empty()) {
      return usage_error(
          program, fmt::format("the following required arguments were not provided:{}", missing));
    }
  }
  return cli;
}

app::PartialConfig cli_config_layer(const Cli& cli) {
  app::PartialConfig layer;
  if (cli.listen) layer.host.listen = cli.listen->to_string();
  layer.host.display = cli.display;
  layer.video.codec = cli.codec;
  layer.video.fps = cli.fps;
  layer.video.slices = cli.slices;
  layer.encoder.backend = cli.encoder;
  layer.encoder.slice_output = cli.slice_output;
  layer.transport.fixed_bitrate_bps = cli.bitrate;
  layer.metrics.csv_path = cli.csv;
  // The flag only ever turns the per-frame file off; without it the lower layers decide.
  if (cli.csv_summary_only) layer.metrics.frames_csv = false;
  layer.log.dir = cli.log_dir;
  layer.log.filter = cli.log_filter;
  return layer;
}

Cli parse_host_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string program(kProgramName);
  if (argc > 0 && argv[0] != nullptr) {
    const auto name = std::filesystem::path(argv[0]).filename().string();
    if (!name.empty()) program = name;
  }
  auto r = scan_cli(args, program);
  if (auto* cli = std::get_if<Cli>(&r)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(r);
  std::FILE* stream = exit.code == 0 ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.code);
}

}  // namespace zv::host

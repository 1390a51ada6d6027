#include "config_write/set_config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "dir_guard/dir_guard.hpp"
#include "zv/app/config.hpp"
#include "zv/app/log_filter.hpp"
#include "zv/platform/file_lock.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/rendezvous/defaults.hpp"
#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kNotAllowed = "not_allowed";
constexpr std::string_view kInvalidValue = "invalid_value";
constexpr std::string_view kSectionNotTable = "section_not_table";
// The second built-in rendezvous server, counted by the list rule with the primary one.
constexpr std::string_view kSecondaryRendezvousHost = rendezvous::kBuiltinServers.secondary_host;

enum class Rule : std::uint8_t { Bool, Range, Words, Listen, Filter, Servers, Fixed };
struct KeyRule {
  std::string_view key;
  Rule rule;
  std::uint64_t lo = 0, hi = 0;
  std::array<std::string_view, 4> words{};
};

constexpr std::array<KeyRule, 26> kKeys{{
    {"rendezvous.enabled", Rule::Bool},
    {"rendezvous.direct", Rule::Bool},
    {"rendezvous.server", Rule::Servers},
    {"host.listen", Rule::Listen},
    {"host.display", Rule::Range, 0, 15},
    {"video.codec", Rule::Words, 0, 0, {"hevc", "h264"}},
    {"video.chroma", Rule::Words, 0, 0, {"yuv420", "yuv444"}},
    {"video.fps", Rule::Range, 1, 480},
    {"video.warm", Rule::Words, 0, 0, {"activity", "off", "nvml"}},
    {"video.preset", Rule::Words, 0, 0, {"p4", "p5", "p6"}},
    {"video.ltr", Rule::Words, 0, 0, {"auto", "off"}},
    {"encoder.backend", Rule::Words, 0, 0, {"auto", "nvenc", "amf", "vpl"}},
    {"transport.cc", Rule::Words, 0, 0, {"gcc-min", "fixed"}},
    {"transport.fixed_bitrate_bps", Rule::Range, 100000, 1000000000},
    {"transport.nack", Rule::Bool},
    {"log.dir", Rule::Fixed},
    {"log.filter", Rule::Filter},
    {"clipboard.direction", Rule::Words, 0, 0, {"off", "to_host", "to_client", "both"}},
    {"audio.enabled", Rule::Bool},
    {"audio.bitrate_kbps", Rule::Range, 64, 192},
    {"nat.port_mapping", Rule::Bool},
    {"video.avc444_auto", Rule::Bool},
    {"host.resolution_switch", Rule::Bool},
    {"video.fec", Rule::Bool},
    {"files.direction", Rule::Words, 0, 0, {"off", "to_host", "to_client", "both"}},
    {"encoder.intel_avc444", Rule::Bool},
}};

const KeyRule* rule_of(std::string_view key) {
  for (const auto& k : kKeys)
    if (k.key == key) return &k;
  return nullptr;
}

std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_builtin_server_entry(std::string_view entry, std::string_view host) {
  const std::string e = ascii_lower(entry);
  return e == host || e == std::string(host) + ":7301";
}

std::string primary_rendezvous_host() {
  std::string s = app::builtin_rendezvous_server();
  if (const auto colon = s.rfind(':'); colon != std::string::npos) s.resize(colon);
  return ascii_lower(s);
}

bool valid_server_entry(std::string_view e) {
  if (e.size() > 260) return false;
  for (const char c : e)
    if (c < '!' || c > '~') return false;
  const auto colon = e.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = e.substr(colon + 1);
  if (port.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  const std::string_view host = e.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    // A bracketed IPv6 literal: the socket-address reader decides.
    return app::parse_socket_address(fmt::format("{}:1", host)).has_value();
  }
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_json_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The TOML text of an accepted JSON value; none when it has no TOML form here.
std::optional<std::string> json_to_toml_value(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (is_json_integer(v)) {
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return std::to_string(n);
  }
  if (v.is_string()) return toml::basic_string_literal(v.get<std::string>());
  return std::nullopt;
}

ControlError io_error(std::string message) {
  return {ControlError::Code::Io, std::move(message), {}};
}

ControlError rejected(std::map<std::string, std::string> fields) {
  return {ControlError::Code::Invalid, "патч отклонён", std::move(fields)};
}

app::LoadArgs judging_args(const fs::path& path) {
  app::LoadArgs args;
  args.config_path = path;
  return args;
}

// The key table of a configuration built from `text` (none: no file), or none when it does
// not build.
std::optional<app::ConfigKeyTable> key_table_of(const fs::path& path,
                                                std::optional<std::string_view> text) {
  auto built = app::validate_candidate_config(judging_args(path), text);
  if (!built) return std::nullopt;
  return app::config_key_table(*built);
}

}  // namespace

const std::vector<std::string_view>& control_config_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& k : kKeys) out.push_back(k.key);
    return out;
  }();
  return keys;
}

bool is_settable_config_key(std::string_view key) {
  const KeyRule* r = rule_of(key);
  return r != nullptr && r->rule != Rule::Fixed;
}

bool validate_rendezvous_server_list(std::string_view text) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    entries.push_back(trim_ascii(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::string primary = primary_rendezvous_host();
  const bool names_primary = std::ranges::any_of(
      entries, [&](std::string_view e) { return is_builtin_server_entry(e, primary); });
  const bool names_secondary = std::ranges::any_of(entries, [](std::string_view e) {
    return is_builtin_server_entry(e, kSecondaryRendezvousHost);
  });
  const std::size_t extra = names_primary && !names_secondary ? 1 : 0;
  if (entries.size() + extra > 4) return false;
  return std::ranges::all_of(entries, valid_server_entry);
}

std::optional<std::string_view> validate_config_value(std::string_view key, const json& value) {
  if (!is_settable_config_key(key)) return kNotAllowed;
  const KeyRule& r = *rule_of(key);
  bool ok = false;
  switch (r.rule) {
    case Rule::Bool:
      ok = value.is_boolean();
      break;
    case Rule::Range:
      ok = is_json_integer(value) && value.get<std::uint64_t>() >= r.lo &&
           value.get<std::uint64_t>() <= r.hi;
      break;
    case Rule::Words:
      ok = value.is_string() && std::ranges::any_of(r.words, [&](std::string_view w) {
             return !w.empty() && w == value.get_ref<const std::string&>();
           });
      break;
    case Rule::Listen:
      ok = value.is_string() && app::parse_socket_address(value.get<std::string>()).has_value();
      break;
    case Rule::Filter:
      ok = value.is_string() && utf8_length(value.get_ref<const std::string&>()) <= 256 &&
           app::log::Filter::parse(value.get<std::string>()).has_value();
      break;
    case Rule::Servers:
      ok = value.is_string() && validate_rendezvous_server_list(value.get<std::string>());
      break;
    case Rule::Fixed:
      break;
  }
  if (ok) return std::nullopt;
  return kInvalidValue;
}

std::string_view control_error_code_name(ControlError::Code code) {
  return control::variant_name(code);
}

std::string ControlError::text() const {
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
  // The checks that need no file.
  if (set.size() + unset.size() > 32)
    return std::unexpected(ControlError{ControlError::Code::BadRequest, "неверный запрос", {}});
  std::map<std::string, std::string> refused;
  for (const auto& [key, value] : set.items())
    if (auto e = validate_config_value(key, value)) refused[key] = std::string(*e);
  for (const auto& key : unset)
    if (!is_settable_config_key(key)) refused[key] = std::string(kNotAllowed);
  if (!refused.empty()) return std::unexpected(rejected(std::move(refused)));

  // From here to the write the file is ours: another editor waits for the lock.
  std::optional<platform::FileLock> lock;
  if (!locked) {
    auto taken = platform::FileLock::acquire(config_lock_path(path));
    if (!taken) return std::unexpected(io_error("конфиг не записан"));
    lock.emplace(std::move(*taken));
  }
  auto before = platform::file_stamp(path);
  if (!before) return std::unexpected(io_error("конфиг не читается"));
  std::string old_text;
  if (before->exists) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes) return std::unexpected(io_error("конфиг не читается"));
    old_text = std::move(*bytes);
    if (!text::is_valid_utf8(old_text)) return std::unexpected(io_error("конфиг не UTF-8"));
  }
  const bool existed = before->exists;

  auto doc = toml::parse(old_text);
  if (!doc) return std::unexpected(io_error("конфиг не разбирается"));
  for (const auto& [key, value] : set.items()) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
      refused[key] = std::string(kNotAllowed);
      continue;
    }
    const auto toml_value = json_to_toml_value(value);
    if (!toml_value) {
      refused[key] = std::string(kInvalidValue);
      continue;
    }
    auto r = ensure_config_section(*doc, key.substr(0, dot), key.substr(dot + 1), *toml_value);
    if (!r)
      refused[key] =
          std::string(r.error().kind == ConfigEditError::Kind::SectionNotTable ? kSectionNotTable
                                                                               : kInvalidValue);
  }
  for (const auto& key : unset) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) continue;
    const toml::Value* section = doc->root.find(key.substr(0, dot));
    if (section == nullptr) continue;
    if (!section->is_table()) {
      refused[key] = std::string(kSectionNotTable);
      continue;
    }
    (void)toml::remove_table_key(*doc, key.substr(0, dot), key.substr(dot + 1));
  }
  if (!refused.empty()) return std::unexpected(rejected(std::move(refused)));

  const std::string new_text = doc->text;
  auto candidate = app::validate_candidate_config(judging_args(path), std::string_view(new_text));
  if (!candidate) {
    std::map<std::string, std::string> fields;
    if (const auto* v = candidate.error().as_value()) fields[v->field] = std::string(kInvalidValue);
    return std::unexpected(rejected(std::move(fields)));
  }
  const auto old_table =
      key_table_of(path, existed ? std::optional<std::string_view>(old_text) : std::nullopt);
  const auto new_table = app::config_key_table(*candidate);
  std::vector<std::string> changed;
  for (const auto key : control_config_keys()) {
    const std::string k(key);
    const auto n = new_table.find(k);
    if (!old_table) {
      if (n != new_table.end()) changed.push_back(k);
      continue;
    }
    const auto o = old_table->find(k);
    const bool in_new = n != new_table.end(), in_old = o != old_table->end();
    if (in_new != in_old || (in_new && n->second != o->second)) changed.push_back(k);
  }

  if (existed && new_text == old_text) return changed;
  // The folder must not be a link.
  if (auto st =
          platform::file_stamp(path.parent_path().empty() ? fs::path(".") : path.parent_path());
      st && st->exists) {
    std::error_code ec;
    if (fs::is_symlink(path.parent_path(), ec))
      return std::unexpected(io_error("конфиг не записан"));
  }
  // Another writer that does not take the lock may still have changed the file.
  auto now = platform::file_stamp(path);
  if (!now || !(*now == *before))
    return std::unexpected(ControlError{ControlError::Code::Conflict, "конфиг изменён другим", {}});
  if (auto w = write_config_atomic(path, new_text, existed, ops, config_backup_path(path)); !w) {
    if (w.error().kind == ConfigWriteError::Kind::Conflict)
      return std::unexpected(
          ControlError{ControlError::Code::Conflict, "конфиг изменён другим", {}});
    return std::unexpected(io_error("конфиг не записан"));
  }
  return changed;
}

fs::path config_lock_path(const fs::path& path) {
  return fs::path(path.string() + ".lock");
}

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
  if (!target) return refuse("пишется только конфиг службы (%ProgramData%\\ZV)");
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
  auto changed = run_set_config_command(*target, set, unset, production_config_file_ops(), true);
  if (!changed) return refuse(changed.error().text());
  io.write_line(json{{"changed", *changed}}.dump());
  return {};
}

}  // namespace zv::host

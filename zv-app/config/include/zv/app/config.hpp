#pragma once
// Host configuration: the layer record (`PartialConfig`), the resolved record
// (`ResolvedConfig`), reading from TOML text and from the environment, layering,
// validation, re-reading on change, and the key table of the control channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "zv/app/config_schema.hpp"

namespace zv::app {

template <ValueKind K, class T>
struct LayerType {
  using type = T;
};
// The listen address stays text in a layer; it is parsed when the layer is applied.
template <class T>
struct LayerType<ValueKind::Listen, T> {
  using type = std::string;
};

#define ZV_RESOLVED_FIELD(sec, key, kind, T, def, words) T key = def;
#define ZV_PARTIAL_FIELD(sec, key, kind, T, def, words) \
  std::optional<typename LayerType<ValueKind::kind, T>::type> key;
#define ZV_DEFINE_SECTION(sec, Name)                                                               \
  struct Resolved##Name {                                                                          \
    ZV_CONFIG_KEYS_##sec(ZV_RESOLVED_FIELD) friend bool operator==(                                \
        const Resolved##Name&, const Resolved##Name&) = default;                                   \
  };                                                                                               \
  struct Partial##Name {                                                                           \
    ZV_CONFIG_KEYS_##sec(ZV_PARTIAL_FIELD) friend bool operator==(const Partial##Name&,            \
                                                                  const Partial##Name&) = default; \
  };
ZV_CONFIG_SECTIONS(ZV_DEFINE_SECTION)
#undef ZV_DEFINE_SECTION
#undef ZV_PARTIAL_FIELD
#undef ZV_RESOLVED_FIELD

// One layer of the configuration: every key optional.
struct PartialConfig {
#define ZV_SECTION_MEMBER(sec, Name) Partial##Name sec;
  ZV_CONFIG_SECTIONS(ZV_SECTION_MEMBER)
#undef ZV_SECTION_MEMBER
  friend bool operator==(const PartialConfig&, const PartialConfig&) = default;
};

// The configuration after defaults, layers and validation: every key has a value. An
// empty text or path means that the key is not given.
struct ResolvedConfig {
#define ZV_SECTION_MEMBER(sec, Name) Resolved##Name sec;
  ZV_CONFIG_SECTIONS(ZV_SECTION_MEMBER)
#undef ZV_SECTION_MEMBER
  friend bool operator==(const ResolvedConfig&, const ResolvedConfig&) = default;
};

// The reading error of a configuration text: message, byte span, and the text itself
// for display. Errors about the PIN keys never show the secret.
struct ConfigTextError {
  std::string message;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
  bool hide_line = false;  // the error line holds a secret: shown with its value hidden

  // The five-line "TOML parse error at line L, column C" block.
  std::string display() const;
};

// The error of this library.
struct AppError {
  struct ConfigRead {
    std::string path;
    std::error_code source;
    std::string source_text;  // display form of the I/O error
  };
  struct ConfigParse {
    std::string path;
    ConfigTextError source;
  };
  struct ConfigValue {
    std::string field;
    std::string reason;
  };
  struct Logging {
    std::string text;
  };
  // The metrics file writer's error, kept in its display form ("ошибка CSV: …" or
  // "ошибка ввода-вывода: …") and its debug form.
  struct Metrics {
    std::string display;
    std::string debug;
  };
  std::variant<ConfigRead, ConfigParse, ConfigValue, Logging, Metrics> error;

  static AppError value(std::string field, std::string reason) {
    return AppError{ConfigValue{std::move(field), std::move(reason)}};
  }
  const ConfigValue* as_value() const { return std::get_if<ConfigValue>(&error); }
  const ConfigParse* as_parse() const { return std::get_if<ConfigParse>(&error); }
  const ConfigRead* as_read() const { return std::get_if<ConfigRead>(&error); }

  // One-line display form ("поле конфигурации video.fps: 0 вне 1..=480").
  std::string display() const;
  // Structured debug form; `alternate` spreads the fields over indented lines.
  std::string debug(bool alternate = false) const;
};

// The process's ZV_* variables, taken once at start, sorted by name.
using EnvSnapshot = std::map<std::string, std::string>;

struct LoadArgs {
  PartialConfig cli;
  std::optional<std::filesystem::path> config_path;
  EnvSnapshot env;
  bool use_builtin_rendezvous = false;
};

// Largest `[metrics] ring_capacity` accepted: the hub allocates the whole ring at once,
// so a capacity beyond what can be allocated must fail validation, not the process.
inline constexpr std::uint64_t kMaxMetricsRingCapacity = 4'194'304;

// The built-in rendezvous server (build setting ZV_RENDEZVOUS_PRIMARY_HOST, port 7301); empty
// in a build that names none.
std::string builtin_rendezvous_server();

// ---- reading ----------------------------------------------------------------------

// Reads a configuration text into a layer (all or nothing).
std::expected<PartialConfig, ConfigTextError> parse_config_text(std::string_view text);

// Environment variables whose names begin with "ZV_"; entries whose name or value is not
// valid UTF-8 are skipped.
EnvSnapshot snapshot_environment();
// Builds a snapshot from `name=value` entries (as in the process environment block).
EnvSnapshot snapshot_from_entries(const char* const* entries);
std::expected<PartialConfig, AppError> read_env_overrides(const EnvSnapshot& env);

// ---- layering, validation, loading -----------------------------------------------

ResolvedConfig config_defaults();
std::expected<void, AppError> apply_config_layer(ResolvedConfig& config,
                                                 const PartialConfig& layer);
std::expected<void, AppError> validate_config(const ResolvedConfig& config);

struct BuiltConfig {
  ResolvedConfig config;
  PartialConfig env_layer;
};
std::expected<BuiltConfig, AppError> build_config(const LoadArgs& args,
                                                  const PartialConfig* file_layer);
std::expected<PartialConfig, AppError> read_config_file(const std::filesystem::path& path);
std::expected<ResolvedConfig, AppError> load_config(const LoadArgs& args);
std::expected<ResolvedConfig, AppError> validate_candidate_config(
    const LoadArgs& args, std::optional<std::string_view> text);

struct RelayOverride {
  std::string host;  // brackets of an IPv6 address kept
  std::uint16_t port = 0;
};
std::expected<std::optional<RelayOverride>, AppError> parse_relay_override(std::string_view text);

// ---- re-reading ------------------------------------------------------------------

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct ConfigSource {
  LoadArgs args;
  std::optional<std::filesystem::path> file_path;
  std::optional<std::int64_t> modified;  // last-write time, 100-nanosecond units
  std::chrono::steady_clock::time_point last_check{};
  MonotonicClock clock;  // steady_clock::now unless a caller injects one
};

struct ReloadOutcome {
  enum class Kind : std::uint8_t { Unchanged, Reloaded, Failed };
  Kind kind = Kind::Unchanged;
  std::optional<ResolvedConfig> config;  // Reloaded
  std::optional<AppError> error;         // Failed
};

ConfigSource snapshot_config_source(LoadArgs args, MonotonicClock clock = {});
ReloadOutcome reload_config_if_changed(ConfigSource& source);

// ---- key table ---------------------------------------------------------------------

// The 26 keys the control channel shows and changes, ordered by name.
using ConfigKeyTable = std::map<std::string, nlohmann::json>;
ConfigKeyTable config_key_table(const ResolvedConfig& config);

// ---- value readers shared by the file and the environment -------------------------

// `parse_resolution`: "host", "client" or WxH[@Hz]; the refusal text otherwise.
std::expected<ClientResolution, std::string> parse_resolution(std::string_view text);
// Socket address in standard text form; no host names.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// The word parsing of the configuration's enumerations (also for command-line options):
// the text is trimmed of white space and its ASCII letters lower-cased, then compared with
// `words`; the index of the match, or the refusal text: the folded value quoted, then
// " — допустимы " and the words joined by " | ".
std::expected<std::uint8_t, std::string> parse_config_word(std::string_view text,
                                                           std::span<const std::string_view> words);
// Text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);
// Shortest decimal that reads back as the same 32-bit float, without exponent.
std::string display_float(float value);

}  // namespace zv::app

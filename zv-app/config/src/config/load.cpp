// Layering, validation, loading from the file, candidate checks and re-reading.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "config/schema.hpp"
#include "zv/rendezvous/defaults.hpp"

namespace zv::app {
namespace {

using Check = std::expected<void, AppError>;

Check fail(std::string_view field, std::string reason) {
  return std::unexpected(AppError::value(std::string(field), std::move(reason)));
}

bool has_nonblank_entry(std::string_view list) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string_view piece = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!config::trim_unicode(piece).empty()) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool any_layer_sets(const PartialConfig* layers[], std::size_t n,
                    bool (*is_set)(const PartialConfig&)) {
  for (std::size_t i = 0; i < n; ++i) {
    if (layers[i] && is_set(*layers[i])) return true;
  }
  return false;
}

// Last-write time of a file in 100-nanosecond units, or none when it cannot be examined.
std::optional<std::int64_t> modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
}

std::string io_text(const std::error_code& ec) {
  if (ec == std::errc::illegal_byte_sequence) return "stream did not contain valid UTF-8";
  return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
}

}  // namespace

std::string builtin_rendezvous_server() {
  if (!rendezvous::kHasBuiltinServer) return {};
  return std::string(rendezvous::kBuiltinServers.primary_host) + ":7301";
}

ResolvedConfig config_defaults() {
  return ResolvedConfig{};
}

std::expected<void, AppError> apply_config_layer(ResolvedConfig& config,
                                                 const PartialConfig& layer) {
  for (const config::KeyInfo& key : config::all_keys()) {
    if (!key.is_set(layer)) continue;
    if (auto err = key.apply(config, layer)) return std::unexpected(std::move(*err));
  }
  return {};
}

std::expected<void, AppError> validate_config(const ResolvedConfig& c) {
  const auto& client = c.client;
  const auto& video = c.video;
  const auto& transport = c.transport;
  if (client.smoothing_max_ms > 120) {
    return fail("client.smoothing_max_ms", fmt::format("{} вне 0..=120", client.smoothing_max_ms));
  }
  if (client.max_bitrate_bps != 0 &&
      (client.max_bitrate_bps < 1000000 || client.max_bitrate_bps > 1000000000)) {
    return fail("client.max_bitrate_bps",
                fmt::format("{} вне 0 или 1000000..=1000000000", client.max_bitrate_bps));
  }
  if (video.fps == 0 || video.fps > 480)
    return fail("video.fps", fmt::format("{} вне 1..=480", video.fps));
  if (video.slices < 4 || video.slices > 8) {
    return fail("video.slices", fmt::format("{} вне 4..=8", video.slices));
  }
  if (!(video.avc444_pause_bpp > 0.0f && video.avc444_pause_bpp <= 0.5f)) {
    return fail("video.avc444_pause_bpp", display_float(video.avc444_pause_bpp) + " вне (0, 0.5]");
  }
  if (!(video.vbv_frames >= 1.2f && video.vbv_frames <= 1.5f)) {
    return fail("video.vbv_frames", display_float(video.vbv_frames) + " вне 1.2..=1.5");
  }
  if (video.keepalive_fps_divisor == 0)
    return fail("video.keepalive_fps_divisor", "0: деление на ноль");
  if (video.keepalive_idle_ms > 1000) {
    return fail("video.keepalive_idle_ms",
                fmt::format("{}: больше 1000 (0 — медленной фазы нет)", video.keepalive_idle_ms));
  }
  if (video.warm_start_delay_ms > 200) {
    return fail("video.warm_start_delay_ms",
                fmt::format("{} вне 0..=200", video.warm_start_delay_ms));
  }
  if (video.warm_nvml_max_mhz != 0 && video.warm_nvml_min_mhz > video.warm_nvml_max_mhz) {
    return fail("video.warm_nvml_min_mhz",
                fmt::format("{} больше warm_nvml_max_mhz = {}", video.warm_nvml_min_mhz,
                            video.warm_nvml_max_mhz));
  }
  if (video.intra_refresh_ms == 0) {
    return fail("video.intra_refresh_ms",
                "0: intra refresh выключается значением `slices = 0`, не нулевым периодом");
  }
  if (transport.pacer_queue_ms == 0) return fail("transport.pacer_queue_ms", "0");
  if (transport.reassembly_deadline_ms == 0) return fail("transport.reassembly_deadline_ms", "0");
  if (transport.fixed_bitrate_bps < 100000) {
    return fail("transport.fixed_bitrate_bps",
                fmt::format("{} меньше 100 кбит/с", transport.fixed_bitrate_bps));
  }
  if (c.metrics.ring_capacity < 64) {
    return fail("metrics.ring_capacity", fmt::format("{} меньше 64", c.metrics.ring_capacity));
  }
  // The ring's storage is allocated at once when the hub is made: a capacity whose
  // allocation cannot succeed must be refused here rather than end the process there.
  if (c.metrics.ring_capacity > kMaxMetricsRingCapacity) {
    return fail("metrics.ring_capacity",
                fmt::format("{} больше {} (память кольца выделяется сразу)",
                            c.metrics.ring_capacity, kMaxMetricsRingCapacity));
  }
  if (c.rendezvous.enabled && !has_nonblank_entry(c.rendezvous.server)) {
    return fail("rendezvous.server", "пусто при enabled = true: нужен адрес host:port");
  }
  if (auto relay = parse_relay_override(c.rendezvous.relay_override); !relay)
    return std::unexpected(relay.error());
  if (c.audio.bitrate_kbps < 64 || c.audio.bitrate_kbps > 192) {
    return fail("audio.bitrate_kbps", fmt::format("{} вне 64..=192", c.audio.bitrate_kbps));
  }
  if (c.audio.volume > 100)
    return fail("audio.volume", fmt::format("{} вне 0..=100", c.audio.volume));
  if (c.audio.frame_ms != 5 && c.audio.frame_ms != 10) {
    return fail("audio.frame_ms", fmt::format("{}: допустимо 5 или 10", c.audio.frame_ms));
  }
  if (client.window_width < 64 || client.window_height < 64) {
    return fail("client.window_width",
                fmt::format("({}, {}) меньше 64×64", client.window_width, client.window_height));
  }
  return {};
}

std::expected<BuiltConfig, AppError> build_config(const LoadArgs& args,
                                                  const PartialConfig* file_layer) {
  BuiltConfig out{config_defaults(), {}};
  ResolvedConfig& c = out.config;
  if (args.use_builtin_rendezvous) c.rendezvous.server = builtin_rendezvous_server();
  if (file_layer) {
    if (auto r = apply_config_layer(c, *file_layer); !r) return std::unexpected(r.error());
  }
  auto env = read_env_overrides(args.env);
  if (!env) return std::unexpected(env.error());
  out.env_layer = std::move(*env);
  if (auto r = apply_config_layer(c, out.env_layer); !r) return std::unexpected(r.error());
  if (auto r = apply_config_layer(c, args.cli); !r) return std::unexpected(r.error());
  if (args.use_builtin_rendezvous) {
    const PartialConfig* layers[] = {file_layer, &out.env_layer, &args.cli};
    if (!any_layer_sets(layers, 3,
                        [](const PartialConfig& p) { return p.rendezvous.enabled.has_value(); })) {
      c.rendezvous.enabled = !c.rendezvous.server.empty();
    }
  }
  if (auto r = validate_config(c); !r) return std::unexpected(r.error());
  return out;
}

std::expected<PartialConfig, AppError> read_config_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto read_error = [&](std::error_code ec) {
    return std::unexpected(AppError{AppError::ConfigRead{shown, ec, io_text(ec)}});
  };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return read_error(std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  if (!in) return read_error(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return read_error(std::make_error_code(std::errc::io_error));
  if (!config::valid_utf8(text))
    return read_error(std::make_error_code(std::errc::illegal_byte_sequence));
  auto layer = parse_config_text(text);
  if (!layer)
    return std::unexpected(AppError{AppError::ConfigParse{shown, std::move(layer.error())}});
  return std::move(*layer);
}

std::expected<ResolvedConfig, AppError> load_config(const LoadArgs& args) {
  std::optional<PartialConfig> file;
  if (args.config_path) {
    auto layer = read_config_file(*args.config_path);
    if (!layer) return std::unexpected(layer.error());
    file = std::move(*layer);
  }
  auto built = build_config(args, file ? &*file : nullptr);
  if (!built) return std::unexpected(built.error());
  return std::move(built->config);
}

std::expected<ResolvedConfig, AppError> validate_candidate_config(
    const LoadArgs& args, std::optional<std::string_view> text) {
  std::optional<PartialConfig> layer;
  if (text) {
    auto parsed = parse_config_text(*text);
    if (!parsed) {
      std::string path = args.config_path ? args.config_path->string() : "<candidate>";
      return std::unexpected(
          AppError{AppError::ConfigParse{std::move(path), std::move(parsed.error())}});
    }
    layer = std::move(*parsed);
  }
  auto built = build_config(args, layer ? &*layer : nullptr);
  if (!built) return std::unexpected(built.error());
  return std::move(built->config);
}

ConfigSource snapshot_config_source(LoadArgs args, MonotonicClock clock) {
  ConfigSource src;
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  src.file_path = args.config_path;
  if (src.file_path) src.modified = modified_time(*src.file_path);
  src.args = std::move(args);
  src.clock = std::move(clock);
  src.last_check = src.clock();
  return src;
}

ReloadOutcome reload_config_if_changed(ConfigSource& source) {
  using Kind = ReloadOutcome::Kind;
  if (!source.file_path) return {Kind::Unchanged, {}, {}};
  if (!source.clock) source.clock = [] { return std::chrono::steady_clock::now(); };
  auto now = source.clock();
  if (now - source.last_check < std::chrono::seconds(1)) return {Kind::Unchanged, {}, {}};
  source.last_check = now;
  auto time = modified_time(*source.file_path);
  if (!time) {
    if (!source.modified) return {Kind::Unchanged, {}, {}};
    source.modified.reset();
  } else {
    if (source.modified && *source.modified == *time) return {Kind::Unchanged, {}, {}};
    source.modified = time;
  }
  auto loaded = load_config(source.args);
  if (!loaded) return {Kind::Failed, {}, std::move(loaded.error())};
  return {Kind::Reloaded, std::move(*loaded), {}};
}

ConfigKeyTable config_key_table(const ResolvedConfig& config) {
  static constexpr std::string_view kKeys[] = {
      "rendezvous.enabled",
      "rendezvous.direct",
      "rendezvous.server",
      "host.listen",
      "host.display",
      "video.codec",
      "video.chroma",
      "video.fps",
      "video.warm",
      "video.preset",
      "video.ltr",
      "encoder.backend",
      "transport.cc",
      "transport.fixed_bitrate_bps",
      "transport.nack",
      "log.dir",
      "log.filter",
      "clipboard.direction",
      "audio.enabled",
      "audio.bitrate_kbps",
      "files.direction",
      "nat.port_mapping",
      "video.avc444_auto",
      "video.fec",
      "encoder.intel_avc444",
      "host.resolution_switch",
  };
  ConfigKeyTable table;
  for (std::string_view name : kKeys) {
    const config::KeyInfo* key = config::key_by_dotted(name);
    table.emplace(std::string(name), key->json(config));
  }
  // The table does not tell "default" from "auto": both mean the encoder decides.
  if (config.video.ltr == LtrMode::Default) table["video.ltr"] = "auto";
  return table;
}

}  // namespace zv::app

#include "corvane/settings/client_settings.hpp"

#include <algorithm>
#include <limits>

#include "zv/text/ascii.hpp"
#include "zv/text/unicode.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

using i18n::UiMessage;
using zv::control::Json;

namespace {

constexpr std::string_view kWindowSize = "client.window_size";

UiMessage file_text(std::string_view detail) {
  return UiMessage::text("client.toml: " + std::string(detail));
}

UiMessage parse_failure(std::string_view text, const zv::toml::ParseError& e) {
  std::string shown = zv::toml::render_error(text, e.span, e.message);
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return file_text(shown);
}

std::expected<zv::toml::Document, UiMessage> parse_client_text(std::string_view text) {
  auto doc = zv::toml::parse(text);
  if (!doc) return std::unexpected(parse_failure(text, doc.error()));
  return std::move(*doc);
}

using zv::text::split_dotted;

// The table of `section` when it is one (an inline table included).
const zv::toml::Table* section_of(const zv::toml::Document& doc, std::string_view section) {
  const auto* v = doc.root.find(section);
  if (!v || !v->is_table()) return nullptr;
  return &v->as_table();
}

bool plain_value(const zv::toml::Value& v) {
  if (v.is_table()) return v.as_table().origin() == zv::toml::TableOrigin::Inline;
  return !(v.is_array() && v.as_array().of_tables);
}

// An optional "+" and decimal digits, at most 4294967295, after trimming.
std::optional<std::uint32_t> window_dimension(std::string_view text) {
  text = zv::text::trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

UiMessage keyed(std::string key) {
  return UiMessage::key(std::move(key));
}
UiMessage keyed(std::string key, std::string_view arg, std::string_view value) {
  return UiMessage::key(std::move(key), {{std::string(arg), value}});
}

std::expected<void, UiMessage> patch_one(zv::toml::Document& doc, std::string_view key,
                                         const Json& value) {
  const bool listed = std::ranges::find(kClientSettingKeys, key) != kClientSettingKeys.end();
  if (!listed) return std::unexpected(keyed("err.client.key_forbidden", "key", key));
  if (key == kWindowSize) {
    if (!value.is_string()) return std::unexpected(keyed("err.client.size_string"));
    const std::string_view text =
        zv::control::view_of(value.get_ref<const zv::control::WipedString&>());
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::unexpected(keyed("err.client.size_format"));
    const auto width = window_dimension(text.substr(0, x));
    if (!width) return std::unexpected(keyed("err.client.width"));
    const auto height = window_dimension(text.substr(x + 1));
    if (!height) return std::unexpected(keyed("err.client.height"));
    if (auto r = set_dotted_key(doc, "client.window_width", std::to_string(*width)); !r) return r;
    return set_dotted_key(doc, "client.window_height", std::to_string(*height));
  }
  if (value.is_null()) {
    if (!client_setting_unsettable(key))
      return std::unexpected(keyed("err.client.value", "key", key));
    const auto d = split_dotted(key);
    if (!section_of(doc, d->section)) return {};
    if (!zv::toml::remove_table_key(doc, d->section, d->name))
      return std::unexpected(keyed("err.client.value", "key", key));
    return {};
  }
  std::string literal;
  if (value.is_boolean()) {
    literal = value.get<bool>() ? "true" : "false";
  } else if (value.is_number_integer() && !value.is_number_unsigned()) {
    literal = std::to_string(value.get<std::int64_t>());
  } else if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(keyed("err.client.int"));
    literal = std::to_string(n);
  } else if (value.is_number()) {
    return std::unexpected(keyed("err.client.int"));
  } else if (value.is_string()) {
    literal = zv::toml::basic_string_literal(
        zv::control::view_of(value.get_ref<const zv::control::WipedString&>()));
  } else {
    return std::unexpected(keyed("err.client.value", "key", key));
  }
  return set_dotted_key(doc, key, literal);
}

// The word of `value` among `words` (their order is the enumeration's).
template <typename E, std::size_t N>
std::string word_of(E value, const std::array<std::string_view, N>& words) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? std::string(words[i]) : std::string();
}

// Folders are texts of the file; a byte that is not UTF-8 becomes U+FFFD.
std::string shown_path(const std::filesystem::path& p) {
  const std::string s = p.string();
  return zv::text::is_valid_utf8(s) ? s : zv::text::to_utf8(zv::text::to_utf32(s));
}

}  // namespace

bool client_setting_unsettable(std::string_view key) noexcept {
  return key == "client.smoothing" || key == "client.smoothing_max_ms" ||
         key == "client.allow_tearing" || key == "client.max_bitrate_bps" || key == "client.chroma";
}

std::optional<SettingsPatch> deserialize_settings_patch(const Json& argument) {
  if (!argument.is_object()) return std::nullopt;
  SettingsPatch patch;
  for (auto it = argument.begin(); it != argument.end(); ++it)
    patch.insert_or_assign(std::string(zv::control::view_of(it.key())), it.value());
  return patch;
}

std::expected<std::string, UiMessage> read_client_present(std::string_view text) {
  auto doc = parse_client_text(text);
  if (!doc) return std::unexpected(doc.error());
  const auto* client = section_of(*doc, "client");
  if (!client) return std::string("borderless");
  const auto* present = client->find("present");
  if (!present) return std::string("borderless");
  if (present->is_string() &&
      (present->as_string() == "windowed" || present->as_string() == "borderless"))
    return present->as_string();
  return std::unexpected(keyed("err.client.present"));
}

std::expected<void, UiMessage> set_dotted_key(zv::toml::Document& doc, std::string_view dotted_key,
                                              std::string_view value_text) {
  const auto d = split_dotted(dotted_key);
  if (!d) return std::unexpected(keyed("err.client.bad_key"));
  auto r = zv::toml::set_table_key(doc, d->section, d->name, value_text);
  if (r) return {};
  if (r.error() == zv::toml::EditError::InvalidValue)
    return std::unexpected(keyed("err.client.value", "key", dotted_key));
  return std::unexpected(keyed("err.client.not_table", "section", d->section));
}

std::expected<zv::app::ResolvedConfig, UiMessage> resolve_client_config(
    const zv::toml::Document& doc) {
  auto fresh = zv::toml::parse("");
  zv::toml::Document copy = std::move(*fresh);
  for (std::string_view listed : kClientSettingKeys) {
    const bool size = listed == kWindowSize;
    for (std::string_view key :
         size ? std::array<std::string_view, 2>{"client.window_width", "client.window_height"}
              : std::array<std::string_view, 2>{listed, {}}) {
      if (key.empty()) continue;
      const auto d = split_dotted(key);
      const auto* section = section_of(doc, d->section);
      if (!section) continue;
      const auto* value = section->find(d->name);
      if (!value) continue;
      if (!plain_value(*value)) return std::unexpected(keyed("err.client.not_value", "key", key));
      const auto span = value->span();
      if (auto r = set_dotted_key(
              copy, key, std::string_view(doc.text).substr(span.begin, span.end - span.begin));
          !r)
        return std::unexpected(r.error());
    }
  }
  auto layer = zv::app::parse_config_text(copy.text);
  if (!layer) {
    // The reader's display names the line of the copy, which holds only the 24 settings.
    std::string shown = layer.error().display();
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    return std::unexpected(UiMessage::text(std::move(shown)));
  }
  zv::app::LoadArgs args;
  args.cli = std::move(*layer);
  args.use_builtin_rendezvous = true;
  auto config = zv::app::load_config(args);
  if (!config) return std::unexpected(UiMessage::text(config.error().display()));
  return std::move(*config);
}

std::expected<std::string, UiMessage> patch_client_toml(std::string_view text,
                                                        const SettingsPatch& patch) {
  auto doc = parse_client_text(text);
  if (!doc) return std::unexpected(doc.error());
  for (const auto& [key, value] : patch) {
    if (auto r = patch_one(*doc, key, value); !r) return std::unexpected(r.error());
  }
  if (auto r = resolve_client_config(*doc); !r) return std::unexpected(r.error());
  return std::move(doc->text);
}

std::expected<ClientSettingsValues, UiMessage> client_settings_values(std::string_view text) {
  auto doc = parse_client_text(text);
  if (!doc) return std::unexpected(doc.error());
  auto resolved = resolve_client_config(*doc);
  if (!resolved) return std::unexpected(resolved.error());
  const auto& c = resolved->client;
  namespace w = zv::app::words;
  ClientSettingsValues v = ClientSettingsValues::object();
  v["client.resolution"] = resolution_text(c.resolution);
  v["client.scale"] = word_of(c.scale, w::scale);
  v["client.window_size"] = std::to_string(c.window_width) + "x" + std::to_string(c.window_height);
  v["client.local_cursor"] = c.local_cursor;
  v["client.relative_auto"] = c.relative_auto;
  v["client.system_keys"] = word_of(c.system_keys, w::system_keys);
  v["client.ctrl_as_cmd"] = c.ctrl_as_cmd;
  v["client.clipboard_sync"] = c.clipboard_sync;
  v["client.smoothing"] = w::smoothing[c.smoothing ? 1 : 0];
  v["client.smoothing_max_ms"] = c.smoothing_max_ms;
  v["client.allow_tearing"] = c.allow_tearing;
  v["client.max_bitrate_bps"] = c.max_bitrate_bps;
  v["client.decoder"] = word_of(c.decoder, w::decoder);
  v["client.chroma"] = word_of(c.chroma, w::client_chroma);
  v["rendezvous.server"] = resolved->rendezvous.server;
  v["rendezvous.relay_override"] = resolved->rendezvous.relay_override;
  v["log.dir"] = shown_path(resolved->log.dir);
  v["log.filter"] = resolved->log.filter;
  v["metrics.frames_csv"] = resolved->metrics.frames_csv;
  v["clipboard.direction"] = word_of(resolved->clipboard.direction, w::direction);
  v["files.direction"] = word_of(resolved->files.direction, w::direction);
  v["audio.enabled"] = resolved->audio.enabled;
  v["audio.volume"] = resolved->audio.volume;
  auto present = read_client_present(text);
  if (!present) return std::unexpected(present.error());
  v["client.present"] = *present;
  return v;
}

std::string resolution_text(const zv::app::ClientResolution& r) {
  using Kind = zv::app::ClientResolution::Kind;
  if (r.kind == Kind::MatchHost) return "host";
  if (r.kind == Kind::MatchClient) return "client";
  std::string out = std::to_string(r.width) + "x" + std::to_string(r.height);
  if (r.refresh_millihertz != 0) {
    const auto milli = r.refresh_millihertz % 1000;
    out += "@" + std::to_string(r.refresh_millihertz / 1000) + "." + (milli < 100 ? "0" : "") +
           (milli < 10 ? "0" : "") + std::to_string(milli);
  }
  return out;
}

}  // namespace corvane::settings

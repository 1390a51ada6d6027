#include "corvane/host_settings/host_edit.hpp"

#include <algorithm>
#include <limits>

#include "zv/app/config.hpp"
#include "zv/control/config_keys.hpp"
#include "zv/text/ascii.hpp"

namespace corvane::host_settings {

namespace ctl = zv::control;

namespace {

UiMessage keyed(std::string key) {
  return UiMessage::key(std::move(key));
}

// The TOML text of a value an edit may write: a string, a boolean, or an integer of the signed
// 64-bit range written without fraction or exponent.
std::optional<std::string> toml_literal(const nlohmann::json& v) {
  if (v.is_string()) return zv::toml::basic_string_literal(v.get_ref<const std::string&>());
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return std::to_string(n);
  }
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& host_setting_keys() {
  return ctl::control_config_keys();
}

UiMessage config_error_message(const zv::app::AppError& error) {
  if (const auto* value = error.as_value(); value && !value->field.empty())
    return UiMessage::key("host.settings.err.value", {{"field", value->field}});
  return keyed("host.settings.err.toml");
}

std::expected<HostSettingsValues, UiMessage> host_settings_values(std::string_view text) {
  zv::app::LoadArgs args;
  args.use_builtin_rendezvous = true;  // the environment stays empty: no overrides take part
  auto resolved = zv::app::validate_candidate_config(args, text);
  if (!resolved) return std::unexpected(config_error_message(resolved.error()));
  return zv::app::config_key_table(*resolved);
}

// The edit made on the document in place; its new text resolved as the host would resolve it,
// whose values are returned.
std::expected<HostSettingsValues, UiMessage> edit_host_toml_document(zv::toml::Document& doc,
                                                                     const HostConfigEdit& edit) {
  for (const auto& [key, value] : edit.set) {  // ascending: new sections come in key order
    const auto dotted = zv::text::split_dotted(key);
    if (!dotted) return std::unexpected(keyed("host.settings.err.not_allowed"));
    const auto literal = toml_literal(value);
    if (!literal) return std::unexpected(keyed("host.settings.err.invalid"));
    const auto* section = doc.root.find(dotted->section);
    if ((section && !section->is_table()) ||
        !zv::toml::set_table_key(doc, dotted->section, dotted->name, *literal))
      return std::unexpected(UiMessage::key("host.settings.err.not_table",
                                            {{"section", std::string(dotted->section)}}));
  }
  for (const auto& key : edit.unset) {  // never fails: what is not there is passed over
    const auto dotted = zv::text::split_dotted(key);
    if (!dotted) continue;
    const auto* section = doc.root.find(dotted->section);
    if (!section || !section->is_table()) continue;
    (void)zv::toml::remove_table_key(doc, dotted->section, dotted->name);
  }
  return host_settings_values(doc.text);
}

std::expected<std::string, UiMessage> edit_host_toml(std::string_view text,
                                                     const HostConfigEdit& edit) {
  auto doc = zv::toml::parse(text);
  if (!doc) return std::unexpected(keyed("host.settings.err.toml_parse"));
  if (auto values = edit_host_toml_document(*doc, edit); !values)
    return std::unexpected(std::move(values.error()));
  return std::move(doc->text);
}

std::vector<std::string> changed_host_setting_keys(const HostSettingsValues& before,
                                                   const HostSettingsValues& after) {
  std::vector<std::string> out;
  for (const std::string_view key : host_setting_keys()) {
    const auto a = before.find(std::string(key));
    const auto b = after.find(std::string(key));
    const bool in_a = a != before.end(), in_b = b != after.end();
    if (in_a != in_b || (in_a && a->second != b->second)) out.emplace_back(key);
  }
  return out;
}

std::vector<std::string> keys_except(const std::vector<std::string>& keys,
                                     const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (std::ranges::find(removed, k) == removed.end()) out.push_back(k);
  return out;
}

}  // namespace corvane::host_settings

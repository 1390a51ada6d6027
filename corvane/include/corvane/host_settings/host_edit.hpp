#pragma once
// The host configuration as the host settings pages edit it, without any file or service: the
// 26 keys the pages show, a host.toml text resolved into their values as the host resolves it,
// and a validated edit made in place in such a text, every comment, blank line and key that
// the edit does not touch kept byte for byte.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/i18n/message.hpp"
#include "zv/toml/toml.hpp"

namespace zv::app {
struct AppError;
}

namespace corvane::host_settings {

using i18n::UiMessage;
// Dotted key → the value the host uses, by key.
using HostSettingsValues = std::map<std::string, nlohmann::json>;

// The 26 keys the pages show, in their fixed order (the control protocol's).
const std::vector<std::string_view>& host_setting_keys();

// The 26 values of a host.toml text resolved as the host would resolve it, without any
// environment and with the built-in rendezvous server as the default server.
std::expected<HostSettingsValues, UiMessage> host_settings_values(std::string_view text);

// host.settings.err.value {field} for a value refused under a named key; host.settings.err.toml
// for everything else.
UiMessage config_error_message(const zv::app::AppError& error);

// A validated change of the host configuration: the keys to set and those to reset, never both.
struct HostConfigEdit {
  std::uint32_t version = 1;
  std::map<std::string, nlohmann::json> set;
  std::vector<std::string> unset;  // ascending
  bool operator==(const HostConfigEdit&) const = default;
};
struct NoChanges {
  bool operator==(const NoChanges&) const = default;
};
// Key → why its value was refused; "" for a refusal of the edit as a whole.
using FieldErrors = std::map<std::string, UiMessage>;
using EditBuild = std::variant<NoChanges, FieldErrors, HostConfigEdit>;

// The text with the edit made in place (new sections appended in key order, inline sections
// edited where they are) and resolved as the host would before it is returned.
std::expected<std::string, UiMessage> edit_host_toml(std::string_view text,
                                                     const HostConfigEdit& edit);

// The same on a parsed document, changed in place (on failure it may be half edited); the
// values its new text resolves to.
std::expected<HostSettingsValues, UiMessage> edit_host_toml_document(zv::toml::Document& doc,
                                                                     const HostConfigEdit& edit);

// The keys of HOST_SETTING_KEYS present in only one of the two or with unequal values, in the
// keys' order.
std::vector<std::string> changed_host_setting_keys(const HostSettingsValues& before,
                                                   const HostSettingsValues& after);
// `keys` without those in `removed`, in `keys`' order.
std::vector<std::string> keys_except(const std::vector<std::string>& keys,
                                     const std::vector<std::string>& removed);

}  // namespace corvane::host_settings

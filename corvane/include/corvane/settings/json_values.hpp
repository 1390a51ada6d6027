#pragma once
// The writers of the JSON values handed to pages and to a viewer that shows the panel page: each
// puts one key into an object (a map, so the emitted text lists the keys in ascending byte
// order; a key put twice keeps the last value). Absent values are null, a real that is not
// finite is null, and the settings' words are those of the settings file.
//
//   nlohmann::json v = nlohmann::json::object();
//   put_theme(v, "theme", Theme::b);
//   put_optional_text(v, "update", std::nullopt);   // "update":null
//   put_recent_hosts(v, "recent", recent);
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/i18n/lang.hpp"
#include "corvane/settings/app_settings.hpp"

namespace corvane::settings {

void put_theme(nlohmann::json& object, std::string_view key, Theme theme);
void put_language(nlohmann::json& object, std::string_view key, LanguageChoice choice);
void put_lang(nlohmann::json& object, std::string_view key, i18n::Lang lang);
void put_mode(nlohmann::json& object, std::string_view key, ConnectMode mode);
// The hosts in their stored order: `mode` always; `address`, `server`, `id` and `fingerprint`
// when not empty, as stored; `local_cursor` only when true.
void put_recent_hosts(nlohmann::json& object, std::string_view key,
                      const std::vector<RecentHost>& hosts);
nlohmann::json recent_host_value(const RecentHost& host);

void put_flag(nlohmann::json& object, std::string_view key, bool value);
void put_text(nlohmann::json& object, std::string_view key, std::string_view value);
void put_count(nlohmann::json& object, std::string_view key, std::uint32_t value);
void put_optional_text(nlohmann::json& object, std::string_view key,
                       const std::optional<std::string>& value);
// A text list as an array, in its order.
void put_texts(nlohmann::json& object, std::string_view key,
               const std::vector<std::string>& values);
// Any value built elsewhere (a bundle, a status), or null.
void put_value(nlohmann::json& object, std::string_view key, nlohmann::json value);

}  // namespace corvane::settings

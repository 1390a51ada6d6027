#include "corvane/settings/json_values.hpp"

#include <utility>

namespace corvane::settings {

namespace {

nlohmann::json& slot(nlohmann::json& object, std::string_view key) {
  return object[std::string(key)];
}

}  // namespace

void put_theme(nlohmann::json& object, std::string_view key, Theme theme) {
  put_text(object, key, theme_letter(theme));
}

void put_language(nlohmann::json& object, std::string_view key, LanguageChoice choice) {
  put_text(object, key, language_choice_text(choice));
}

void put_lang(nlohmann::json& object, std::string_view key, i18n::Lang lang) {
  put_text(object, key, i18n::lang_code(lang));
}

void put_mode(nlohmann::json& object, std::string_view key, ConnectMode mode) {
  put_text(object, key, connect_mode_text(mode));
}

nlohmann::json recent_host_value(const RecentHost& host) {
  nlohmann::json e = nlohmann::json::object();
  put_mode(e, "mode", host.mode);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"address", &host.address},
      {"server", &host.server},
      {"id", &host.id},
      {"fingerprint", &host.fingerprint}};
  for (const auto& [name, value] : texts) {
    if (!value->empty()) put_text(e, name, *value);
  }
  if (host.local_cursor) put_flag(e, "local_cursor", true);
  return e;
}

void put_recent_hosts(nlohmann::json& object, std::string_view key,
                      const std::vector<RecentHost>& hosts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& h : hosts) list.push_back(recent_host_value(h));
  slot(object, key) = std::move(list);
}

void put_flag(nlohmann::json& object, std::string_view key, bool value) {
  slot(object, key) = value;
}

void put_text(nlohmann::json& object, std::string_view key, std::string_view value) {
  slot(object, key) = std::string(value);
}

void put_count(nlohmann::json& object, std::string_view key, std::uint32_t value) {
  slot(object, key) = value;
}

void put_optional_text(nlohmann::json& object, std::string_view key,
                       const std::optional<std::string>& value) {
  slot(object, key) = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void put_texts(nlohmann::json& object, std::string_view key,
               const std::vector<std::string>& values) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& v : values) list.push_back(v);
  slot(object, key) = std::move(list);
}

void put_value(nlohmann::json& object, std::string_view key, nlohmann::json value) {
  slot(object, key) = std::move(value);
}

}  // namespace corvane::settings

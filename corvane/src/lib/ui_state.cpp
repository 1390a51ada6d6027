#include "corvane/core/ui_state.hpp"

#include "corvane/i18n/json_text.hpp"

#ifndef CORVANE_BUILD_ID
#define CORVANE_BUILD_ID "00000000"
#endif

namespace corvane {

namespace {

nlohmann::json recent_entry(const RecentHost& h) {
  nlohmann::json e = nlohmann::json::object();
  e["mode"] = std::string(settings::connect_mode_text(h.mode));
  if (!h.address.empty()) e["address"] = h.address;
  if (!h.server.empty()) e["server"] = h.server;
  if (!h.id.empty()) e["id"] = h.id;
  if (!h.fingerprint.empty()) e["fingerprint"] = h.fingerprint;
  if (h.local_cursor) e["local_cursor"] = true;
  return e;
}

}  // namespace

std::string_view build_id() noexcept {
  return CORVANE_BUILD_ID;
}

UiState fresh_ui_state(i18n::Lang detected) {
  UiState s;
  s.lang = detected;
  s.build = std::string(build_id());
  return s;
}

std::string serialize_recent(const std::vector<RecentHost>& recent) {
  std::string out = "[";
  for (std::size_t i = 0; i < recent.size(); ++i) {
    const auto& h = recent[i];
    if (i) out += ',';
    out += "{\"mode\":" + json_quote(settings::connect_mode_text(h.mode));
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"address", &h.address},
        {"server", &h.server},
        {"id", &h.id},
        {"fingerprint", &h.fingerprint}};
    for (const auto& [name, value] : texts) {
      if (value->empty()) continue;
      out += ",\"";
      out += name;
      out += "\":" + json_quote(*value);
    }
    if (h.local_cursor) out += ",\"local_cursor\":true";
    out += '}';
  }
  out += ']';
  return out;
}

nlohmann::json recent_to_value(const std::vector<RecentHost>& recent) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& h : recent) list.push_back(recent_entry(h));
  return list;
}

std::string serialize_ui_state(const UiState& s) {
  std::string out = "{\"theme\":" + json_quote(theme_letter(s.theme));
  out += ",\"language\":" + json_quote(language_choice_text(s.language));
  out += ",\"lang\":" + json_quote(i18n::lang_code(s.lang));
  out += ",\"role\":";
  out += s.role == UiRole::none ? std::string("null") : json_quote(settings::role_text(s.role));
  out += ",\"show_advanced\":";
  out += s.show_advanced ? "true" : "false";
  out += ",\"recent\":" + serialize_recent(s.recent);
  out += ",\"platform\":" + json_quote(s.platform);
  out += ",\"build\":" + json_quote(s.build);
  out += '}';
  return out;
}

std::string init_script(const UiState& s, const i18n::I18nBundle& bundle) {
  const nlohmann::json i18n_value = i18n::i18n_bundle_to_value(bundle);
  std::string object;
  try {
    nlohmann::json v = nlohmann::json::object();  // std::map: members in ascending byte order
    v["theme"] = std::string(theme_letter(s.theme));
    v["language"] = std::string(language_choice_text(s.language));
    v["lang"] = std::string(i18n::lang_code(s.lang));
    v["role"] = s.role == UiRole::none ? nlohmann::json(nullptr)
                                       : nlohmann::json(settings::role_text(s.role));
    v["show_advanced"] = s.show_advanced;
    v["recent"] = recent_to_value(s.recent);
    v["platform"] = s.platform;
    v["build"] = s.build;
    v["i18n"] = i18n_value;
    object = v.dump();  // strict: a text that is not UTF-8 fails the state
  } catch (const nlohmann::json::exception&) {
    nlohmann::json only = nlohmann::json::object();
    only["i18n"] = i18n_value;
    object = only.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return "window.__CORVANE_INIT__ = Object.freeze(" + object + ");";
}

}  // namespace corvane

#include "corvane/core/ui_state.hpp"

#include "corvane/i18n/json_text.hpp"
#include "corvane/settings/json_values.hpp"
#include "zv/app/config.hpp"

#ifndef CORVANE_BUILD_ID
#define CORVANE_BUILD_ID "00000000"
#endif

namespace corvane {

std::string_view build_id() noexcept {
  return CORVANE_BUILD_ID;
}

UiState fresh_ui_state(i18n::Lang detected) {
  UiState s;
  s.lang = detected;
  s.build = std::string(build_id());
  s.rendezvous_default = zv::app::builtin_rendezvous_server();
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
  out += ",\"rendezvous_default\":" + json_quote(s.rendezvous_default);
  out += '}';
  return out;
}

std::string init_script(const UiState& s, const i18n::I18nBundle& bundle) {
  const nlohmann::json i18n_value = i18n::i18n_bundle_to_value(bundle);
  std::string object;
  try {
    nlohmann::json v = nlohmann::json::object();
    settings::put_theme(v, "theme", s.theme);
    settings::put_language(v, "language", s.language);
    settings::put_lang(v, "lang", s.lang);
    settings::put_optional_text(v, "role",
                                s.role == UiRole::none
                                    ? std::nullopt
                                    : std::optional<std::string>(settings::role_text(s.role)));
    settings::put_flag(v, "show_advanced", s.show_advanced);
    settings::put_recent_hosts(v, "recent", s.recent);
    settings::put_text(v, "platform", s.platform);
    settings::put_text(v, "build", s.build);
    settings::put_text(v, "rendezvous_default", s.rendezvous_default);
    settings::put_value(v, "i18n", i18n_value);
    object = v.dump();  // strict: a text that is not UTF-8 fails the state
  } catch (const nlohmann::json::exception&) {
    nlohmann::json only = nlohmann::json::object();
    only["i18n"] = i18n_value;
    object = only.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return "window.__CORVANE_INIT__ = Object.freeze(" + object + ");";
}

}  // namespace corvane

#include "corvane/core/ui_state.hpp"

#include "corvane/i18n/json_writer.hpp"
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

namespace {

void write_recent(JsonWriter& w, const std::vector<RecentHost>& recent) {
  w.begin_array();
  for (const auto& h : recent) {
    w.begin_object().key("mode").string(settings::connect_mode_text(h.mode));
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"address", &h.address},
        {"server", &h.server},
        {"id", &h.id},
        {"fingerprint", &h.fingerprint}};
    for (const auto& [name, value] : texts)
      if (!value->empty()) w.key(name).string(*value);
    if (h.local_cursor) w.key("local_cursor").boolean(true);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string serialize_recent(const std::vector<RecentHost>& recent) {
  auto w = JsonWriter::lenient();
  write_recent(w, recent);
  return std::move(w).finish().value_or(std::string());
}

std::string serialize_ui_state(const UiState& s) {
  auto w = JsonWriter::lenient();
  w.begin_object();
  w.key("theme").string(theme_letter(s.theme));
  w.key("language").string(language_choice_text(s.language));
  w.key("lang").string(i18n::lang_code(s.lang));
  w.key("role");
  if (s.role == UiRole::none)
    w.null();
  else
    w.string(settings::role_text(s.role));
  w.key("show_advanced").boolean(s.show_advanced);
  w.key("recent");
  write_recent(w, s.recent);
  w.key("platform").string(s.platform);
  w.key("build").string(s.build);
  w.key("rendezvous_default").string(s.rendezvous_default);
  w.end_object();
  return std::move(w).finish().value_or(std::string());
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

#include "corvane/i18n/bundle.hpp"

#include <array>

#include "corvane/i18n/json_writer.hpp"
#include "corvane/i18n/language.hpp"

namespace corvane::i18n {

namespace {

nlohmann::json filtered(const nlohmann::json& catalog, bool panel_only) {
  if (!panel_only) return catalog;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = catalog.begin(); it != catalog.end(); ++it) {
    if (is_panel_key(it.key())) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace

bool is_panel_key(std::string_view key) noexcept {
  constexpr std::array<std::string_view, 5> kPrefixes = {"panel.", "session.", "files.", "common.",
                                                         "encoder.short."};
  for (auto p : kPrefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

I18nBundle build_i18n_bundle(const CatalogSet& set, std::string_view setting, Lang lang,
                             bool panel_only) {
  I18nBundle bundle{std::string(setting), lang, filtered(set.of(lang), panel_only),
                    nlohmann::json::object()};
  for (Lang other : {Lang::en, Lang::ru}) {
    if (other == lang) continue;
    const nlohmann::json catalog = filtered(set.of(other), panel_only);
    for (auto it = catalog.begin(); it != catalog.end(); ++it) {
      if (!bundle.strings.contains(it.key()) && !bundle.fallback.contains(it.key()))
        bundle.fallback[it.key()] = it.value();
    }
  }
  return bundle;
}

I18nBundle build_i18n_bundle(std::string_view setting, Lang lang, bool panel_only) {
  return build_i18n_bundle(load_catalogs(), setting, lang, panel_only);
}

std::string serialize_i18n_bundle(const I18nBundle& bundle) {
  auto w = JsonWriter::lenient();
  w.begin_object();
  w.key("language").string(bundle.language);
  w.key("lang").string(lang_code(bundle.lang));
  w.key("strings").value(bundle.strings);
  w.key("fallback").value(bundle.fallback);
  w.end_object();
  return std::move(w).finish().value_or(std::string());
}

nlohmann::json i18n_bundle_to_value(const I18nBundle& bundle) {
  nlohmann::json value = nlohmann::json::object();
  value["language"] = bundle.language;
  value["lang"] = std::string(lang_code(bundle.lang));
  value["strings"] = bundle.strings;
  value["fallback"] = bundle.fallback;
  return value;
}

std::string fmt_localized_error(UnsafeReason reason) {
  std::string_view key;
  switch (reason) {
    case UnsafeReason::missing:
      key = "admin.unsafe.missing";
      break;
    case UnsafeReason::reparse:
      key = "admin.unsafe.reparse";
      break;
    case UnsafeReason::owner:
      key = "admin.unsafe.owner";
      break;
    case UnsafeReason::dacl:
      key = "admin.unsafe.dacl";
      break;
  }
  return i18n_text(process_language(), key);
}

}  // namespace corvane::i18n

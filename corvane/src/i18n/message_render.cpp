#include "corvane/i18n/message.hpp"

// Messages in words: the catalogue lookup of their keys.
namespace corvane::i18n {

std::string render_message(const CatalogSet& set, const UiMessage& message, Lang lang) {
  if (message.is_text()) return message.key_or_text();
  std::vector<I18nArg> args;
  args.reserve(message.args().size());
  for (const auto& a : message.args()) {
    if (const auto* n = std::get_if<std::int64_t>(&a.value)) {
      args.emplace_back(a.name, *n);
    } else if (const auto* s = std::get_if<std::string>(&a.value)) {
      args.emplace_back(a.name, *s);
    } else {
      args.emplace_back(
          a.name, render_message(set, *std::get<std::shared_ptr<const UiMessage>>(a.value), lang));
    }
  }
  return i18n_text(set, lang, message.key_or_text(), args);
}

std::string render_message(const UiMessage& message, Lang lang) {
  return render_message(load_catalogs(), message, lang);
}

std::string message_to_string(const CatalogSet& set, const UiMessage& message) {
  return render_message(set, message, Lang::ru);
}

std::string message_to_string(const UiMessage& message) {
  return message_to_string(load_catalogs(), message);
}

}  // namespace corvane::i18n

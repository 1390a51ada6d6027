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

namespace {

// The text arguments that a message's own text leaves out (a system's or library's words the
// sentence does not show), nested messages' included, as "name: value".
void left_out_texts(const CatalogSet& set, const UiMessage& message, std::string& out) {
  if (message.is_text()) return;
  const std::string bare = i18n_text(set, Lang::ru, message.key_or_text(), {});
  for (const auto& a : message.args()) {
    if (const auto* nested = std::get_if<std::shared_ptr<const UiMessage>>(&a.value)) {
      left_out_texts(set, **nested, out);
    } else if (const auto* s = std::get_if<std::string>(&a.value)) {
      if (bare.find("{" + a.name + "}") != std::string::npos) continue;
      if (!out.empty()) out += "; ";
      out += a.name + ": " + *s;
    }
  }
}

}  // namespace

std::string message_for_log(const CatalogSet& set, const UiMessage& message) {
  std::string out = message_to_string(set, message);
  std::string left;
  left_out_texts(set, message, left);
  if (!left.empty()) out += " (" + left + ")";
  return out;
}

std::string message_for_log(const UiMessage& message) {
  return message_for_log(load_catalogs(), message);
}

}  // namespace corvane::i18n

#pragma once
// The program's own texts: the three catalogues the pages use too (ru, en, de), looked up with
// one function in a language with a fallback chain, placeholders and plural forms.
//
//   std::string s = i18n_text(Lang::de, "admin.not_elevated", {});
//   std::string t = i18n_text(Lang::ru, "tray.clients", {{"n", 3}});
//
// Lookup: the requested language, then en, then ru; the first catalogue holding the key decides
// (even when its value cannot be rendered); the value is rendered with the requested language.
// A text gets its placeholders ("{name}") replaced; a plural object picks its form by the
// integer argument `n` (`other` when there is none or it is a text, or when the category is
// missing). A key in no catalogue, or a value that cannot be rendered, gives the key itself.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/i18n/lang.hpp"

namespace corvane::i18n {

// One named argument: a text or a signed 64-bit integer.
struct I18nArg {
  std::string name;
  std::variant<std::string, std::int64_t> value;

  I18nArg(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  I18nArg(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  I18nArg(std::string n, std::int64_t v) : name(std::move(n)), value(v) {}
  I18nArg(std::string n, int v) : name(std::move(n)), value(std::int64_t{v}) {}
};

// The three catalogues, indexed by Lang. A catalogue whose text is not a JSON object is empty.
// A set made from a source parses each catalogue on its first use (once, whoever asks first;
// read-only afterwards): a parsed catalogue holds about three times its text in the heap, and
// a language nobody asks for (German, for a Russian or English window) is never parsed.
class CatalogSet {
 public:
  // The text of a language's catalogue.
  using Source = std::string (*)(Lang);

  // All three parsed now, from the given texts.
  static CatalogSet parse(std::string_view ru, std::string_view en, std::string_view de);
  explicit CatalogSet(Source source);

  const nlohmann::json& of(Lang lang) const;
  // Whether the catalogue of `lang` has been parsed.
  bool parsed(Lang lang) const;

 private:
  struct Slot {
    std::once_flag once;
    std::atomic<bool> done{false};
    nlohmann::json tree;
  };
  Source source_ = nullptr;
  std::unique_ptr<std::array<Slot, 3>> slots_ = std::make_unique<std::array<Slot, 3>>();
};

// The embedded catalogues ("/i18n/ru.json", "/i18n/en.json", "/i18n/de.json"), each parsed on
// its first use.
const CatalogSet& load_catalogs();

std::string i18n_text(const CatalogSet& set, Lang lang, std::string_view key,
                      std::span<const I18nArg> args);
std::string i18n_text(Lang lang, std::string_view key, std::span<const I18nArg> args = {});
inline std::string i18n_text(Lang lang, std::string_view key, std::initializer_list<I18nArg> args) {
  return i18n_text(lang, key, std::span<const I18nArg>(args.begin(), args.size()));
}

// "one", "few", "many" or "other" for `n` (its absolute value) in `lang`.
std::string_view plural_category(Lang lang, std::int64_t n) noexcept;

// `text` with each "{name}" of a given argument replaced (the first argument of a name wins);
// everything else is copied as written.
std::string apply_placeholders(std::string_view text, std::span<const I18nArg> args);

}  // namespace corvane::i18n

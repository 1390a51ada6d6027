#include "corvane/i18n/i18n.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "corvane/context/embedded_files.hpp"

namespace corvane::i18n {

namespace {

nlohmann::json parse_catalog(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
bool valid_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

const I18nArg* find_arg(std::span<const I18nArg> args, std::string_view name) {
  for (const auto& a : args) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::optional<std::string> render(const nlohmann::json& value, Lang lang,
                                  std::span<const I18nArg> args) {
  if (value.is_string()) return apply_placeholders(value.get_ref<const std::string&>(), args);
  if (!value.is_object()) return std::nullopt;
  std::string_view category = "other";
  if (const I18nArg* n = find_arg(args, "n")) {
    if (const auto* i = std::get_if<std::int64_t>(&n->value)) category = plural_category(lang, *i);
  }
  auto form = value.find(category);
  if (form == value.end()) form = value.find("other");
  if (form == value.end() || !form->is_string()) return std::nullopt;
  return apply_placeholders(form->get_ref<const std::string&>(), args);
}

}  // namespace

CatalogSet::CatalogSet(Source source) : source_(source) {}

CatalogSet CatalogSet::parse(std::string_view ru, std::string_view en, std::string_view de) {
  CatalogSet set(nullptr);
  const std::string_view texts[] = {ru, en, de};
  for (std::size_t i = 0; i < set.slots_->size(); ++i) {
    Slot& slot = (*set.slots_)[i];
    std::call_once(slot.once, [&] { slot.tree = parse_catalog(texts[i]); });
    slot.done = true;
  }
  return set;
}

const nlohmann::json& CatalogSet::of(Lang lang) const {
  Slot& slot = (*slots_)[static_cast<std::size_t>(lang)];
  std::call_once(slot.once, [&] {
    slot.tree = parse_catalog(source_ ? source_(lang) : std::string());
    slot.done.store(true, std::memory_order_release);
  });
  return slot.tree;
}

bool CatalogSet::parsed(Lang lang) const {
  return (*slots_)[static_cast<std::size_t>(lang)].done.load(std::memory_order_acquire);
}

const CatalogSet& load_catalogs() {
  // Never destroyed: a thread may still look up a text while the program ends.
  static const CatalogSet* set = new CatalogSet([](Lang lang) {
    const std::string path = "/i18n/" + std::string(lang_code(lang)) + ".json";
    return context::embedded_file(path).value_or(std::string());
  });
  return *set;
}

std::string i18n_text(const CatalogSet& set, Lang lang, std::string_view key,
                      std::span<const I18nArg> args) {
  const Lang chain[] = {lang, Lang::en, Lang::ru};
  for (Lang l : chain) {
    const auto& catalog = set.of(l);
    const auto it = catalog.find(key);
    if (it == catalog.end()) continue;
    return render(*it, lang, args).value_or(std::string(key));
  }
  return std::string(key);
}

std::string i18n_text(Lang lang, std::string_view key, std::span<const I18nArg> args) {
  return i18n_text(load_catalogs(), lang, key, args);
}

std::string_view plural_category(Lang lang, std::int64_t n) noexcept {
  const std::uint64_t m =
      n < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (lang == Lang::ru) {
    const auto d = m % 10;
    const auto h = m % 100;
    if (d == 1 && h != 11) return "one";
    if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return "few";
    return "many";
  }
  return m == 1 ? "one" : "other";
}

std::string apply_placeholders(std::string_view text, std::span<const I18nArg> args) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('}', open + 1);
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(open + 1, close - open - 1);
      if (valid_name(name)) {
        if (const I18nArg* a = find_arg(args, name)) {
          if (const auto* s = std::get_if<std::string>(&a->value)) {
            out += *s;
          } else {
            out += std::to_string(std::get<std::int64_t>(a->value));
          }
          i = close + 1;
          continue;
        }
      }
    }
    out += '{';
    i = open + 1;
  }
  return out;
}

}  // namespace corvane::i18n

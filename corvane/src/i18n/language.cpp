#include "corvane/i18n/language.hpp"

#include <atomic>
#include <cstdlib>

#include "zv/text/ascii.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::i18n {

namespace {

// 0: unset; 1 + Lang otherwise.
std::atomic<std::uint8_t> g_process_language{0};

std::optional<Lang> language_of_tag(std::string_view tag) {
  const auto cut = tag.find_first_of("-.@_");
  if (cut != std::string_view::npos) tag = tag.substr(0, cut);
  tag = zv::text::trim_unicode_space(tag);
  return parse_lang_code(zv::text::ascii_lower(tag));
}

}  // namespace

std::optional<Lang> language_of_tags(std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = list.find(':', start);
    const std::string_view tag =
        list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!zv::text::is_valid_utf8(tag)) return std::nullopt;
    if (!tag.empty()) {
      if (auto lang = language_of_tag(tag)) return lang;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Lang detect_ui_language(const EnvLookup& env) {
  if (auto language = env("LANGUAGE"); language && !language->empty())
    return language_of_tags(*language).value_or(Lang::en);
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    return language_of_tags(*value).value_or(Lang::en);
  }
  return Lang::en;
}

Lang detect_ui_language() {
  return detect_ui_language([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

void set_process_language(Lang lang) noexcept {
  std::uint8_t unset = 0;
  g_process_language.compare_exchange_strong(unset,
                                             static_cast<std::uint8_t>(1 + static_cast<int>(lang)));
}

Lang process_language() noexcept {
  const auto v = g_process_language.load();
  return v == 0 ? Lang::ru : static_cast<Lang>(v - 1);
}

bool process_language_set() noexcept {
  return g_process_language.load() != 0;
}

}  // namespace corvane::i18n

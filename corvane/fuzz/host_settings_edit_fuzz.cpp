// libFuzzer target: the host settings pages' edit of host.toml, on a text anyone may have
// written and an edit of any keys and values. The input is the text, then after a NUL the edit:
// entries "key\0" followed by one byte saying what to do and its value up to the next NUL
// ('s' a string, 'b' a boolean, 'i' a number as JSON reads it, 'u' unset, anything else an
// array). What must hold: the edit fails only with one of its listed messages; a text it
// accepts parses again and resolves, the same edit made on the parsed document gives that text
// and its values, and a boolean it set reads back as written.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/host_settings/host_edit.hpp"

namespace {

namespace hs = corvane::host_settings;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view next_field(std::string_view& rest) {
  const auto nul = rest.find('\0');
  const std::string_view field = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return field;
}

hs::HostConfigEdit edit_of(std::string_view rest) {
  hs::HostConfigEdit edit;
  while (!rest.empty()) {
    const std::string key(next_field(rest));
    std::string_view value = next_field(rest);
    const char what = value.empty() ? 'u' : value.front();
    if (!value.empty()) value.remove_prefix(1);
    switch (what) {
      case 'u':
        edit.unset.push_back(key);
        break;
      case 's':
        edit.set.insert_or_assign(key, std::string(value));
        break;
      case 'b':
        edit.set.insert_or_assign(key, value == "1");
        break;
      case 'i': {
        auto n = nlohmann::json::parse(value, nullptr, false);
        edit.set.insert_or_assign(key, n.is_discarded() ? nlohmann::json(nullptr) : n);
        break;
      }
      default:
        edit.set.insert_or_assign(key, nlohmann::json::array({std::string(value)}));
    }
  }
  return edit;
}

bool listed(const corvane::i18n::UiMessage& m) {
  const std::string& k = m.key_or_text();
  return k == "host.settings.err.toml_parse" || k == "host.settings.err.not_allowed" ||
         k == "host.settings.err.invalid" || k == "host.settings.err.not_table" ||
         k == "host.settings.err.value" || k == "host.settings.err.toml";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = next_field(input);
  const hs::HostConfigEdit edit = edit_of(input);

  auto doc = zv::toml::parse(text);
  const auto edited = hs::edit_host_toml(text, edit);
  if (!edited) {
    check(listed(edited.error()));
    return 0;
  }
  check(doc.has_value());
  auto again = zv::toml::parse(*edited);
  check(again.has_value());
  auto values = hs::host_settings_values(*edited);
  check(values.has_value());
  auto in_place = hs::edit_host_toml_document(*doc, edit);
  check(in_place.has_value() && doc->text == *edited && *in_place == *values);
  // A boolean set under a boolean key of the table reads back as written (a key set and unset
  // at once may end either way: a validated edit never has one).
  for (const auto& [key, value] : edit.set) {
    const auto it = values->find(key);
    if (it == values->end() || !value.is_boolean() || !it->second.is_boolean()) continue;
    if (std::find(edit.unset.begin(), edit.unset.end(), key) != edit.unset.end()) continue;
    check(it->second == value);
  }
  return 0;
}

// libFuzzer target: client.toml as anyone may have written it, and small patches of the settings
// screens. The input is the file's text, optionally followed by a NUL and a JSON object (the
// patch). What must hold: reading the values never crashes; a patch that is accepted gives a text
// that parses again, in which every line of the file that holds no patched key is still there in
// its order and every key that was not patched has the value it had.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/settings/client_settings.hpp"

namespace {

using corvane::settings::SettingsPatch;
using zv::toml::Document;
using zv::toml::Statement;

void check(bool ok) {
  if (!ok) std::abort();
}

using Path = std::vector<std::string>;

std::vector<Path> patched_paths(const SettingsPatch& patch) {
  std::vector<Path> out;
  for (const auto& [key, value] : patch) {
    if (key == "client.window_size") {
      out.push_back({"client", "window_width"});
      out.push_back({"client", "window_height"});
      continue;
    }
    const auto dot = key.find('.');
    if (dot == std::string::npos) continue;
    out.push_back({key.substr(0, dot), key.substr(dot + 1)});
  }
  return out;
}

bool under(const Path& path, const std::vector<Path>& patched) {
  for (const auto& p : patched) {
    if (path.size() >= p.size() && std::equal(p.begin(), p.end(), path.begin())) return true;
  }
  return false;
}

// Whether `path` names a table that holds a patched key (written as an inline table, the patch
// writes that whole pair again).
bool holds(const Path& path, const std::vector<Path>& patched) {
  for (const auto& p : patched) {
    if (path.size() < p.size() && std::equal(path.begin(), path.end(), p.begin())) return true;
  }
  return false;
}

// The bytes of the lines that hold a patched key, a patched table's header or one of its pairs,
// or an inline table that holds a patched key.
std::vector<bool> touched_bytes(const Document& doc, const std::vector<Path>& patched) {
  std::vector<bool> touched(doc.text.size(), false);
  const auto mark_lines = [&](std::size_t begin, std::size_t end) {
    while (begin > 0 && doc.text[begin - 1] != '\n') --begin;
    while (end < doc.text.size() && doc.text[end] != '\n') ++end;
    if (end < doc.text.size()) ++end;
    for (std::size_t i = begin; i < end; ++i) touched[i] = true;
  };
  const auto& sts = doc.statements;
  for (std::size_t i = 0; i < sts.size(); ++i) {
    const bool inline_holder = (sts[i].kind == Statement::Kind::KeyValue ||
                                sts[i].kind == Statement::Kind::InlineKeyValue) &&
                               holds(sts[i].path, patched);
    if (!under(sts[i].path, patched) && !inline_holder) continue;
    std::size_t end = sts[i].span.end;
    if (sts[i].kind == Statement::Kind::Table || sts[i].kind == Statement::Kind::ArrayTable) {
      for (std::size_t j = i + 1; j < sts.size(); ++j) {
        if (sts[j].kind == Statement::Kind::Table || sts[j].kind == Statement::Kind::ArrayTable)
          break;
        end = std::max(end, sts[j].span.end);
      }
    }
    mark_lines(sts[i].span.begin, end);
  }
  return touched;
}

void erase_patched(zv::toml::Table& root, const std::vector<Path>& patched) {
  for (const auto& p : patched) {
    auto* section = root.find(p[0]);
    if (section && section->is_table()) section->as_table().erase(p[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::settings;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  (void)client_settings_values(text);

  SettingsPatch patch;
  if (nul != std::string_view::npos) {
    auto json = zv::control::Json::parse(input.substr(nul + 1), nullptr, false);
    if (json.is_discarded()) return 0;
    auto p = deserialize_settings_patch(json);
    if (!p) return 0;
    patch = std::move(*p);
  }
  auto patched = patch_client_toml(text, patch);
  if (!patched) return 0;
  auto before = zv::toml::parse(text);
  auto after = zv::toml::parse(*patched);
  check(before.has_value() && after.has_value());

  const auto paths = patched_paths(patch);
  const auto touched = touched_bytes(*before, paths);
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (touched[i]) continue;
    at = patched->find(text[i], at);
    check(at != std::string::npos);
    ++at;
  }

  zv::toml::Table old_root = before->root;
  zv::toml::Table new_root = after->root;
  erase_patched(old_root, paths);
  erase_patched(new_root, paths);
  std::set<std::string> added;
  for (const auto& e : new_root.entries()) {
    if (!old_root.find(e.key) && e.value.is_table() && e.value.as_table().empty())
      added.insert(e.key);
  }
  for (const auto& k : added) new_root.erase(k);
  check(zv::toml::to_tagged_json(old_root) == zv::toml::to_tagged_json(new_root));
  return 0;
}

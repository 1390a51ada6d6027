// libFuzzer target: the host configuration from the bytes of its file (or of its ZV_*
// variables) to the resolved configuration or its error. The first byte picks the input:
//   0  the configuration file's text, loaded as the host loads it;
//   1  environment entries, one "NAME=value" a line, over the defaults;
//   2  the value readers shared by file, environment and command line.
// What must hold: a loaded configuration validates, applying its own layer again changes
// nothing, and its key table can be sent as JSON; an error has a display text, and a PIN or
// PIN hash written once in the file never appears in it (bytes of the message's own text
// that a secret happens to repeat do not count).

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "secret_check.hpp"
#include "zv/app/config.hpp"
#include "zv/toml/toml.hpp"

namespace {

using namespace zv::app;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_loaded(const ResolvedConfig& config, const PartialConfig* layer) {
  check(validate_config(config).has_value());
  if (layer != nullptr) {
    ResolvedConfig again = config;
    check(apply_config_layer(again, *layer).has_value());
    check(again == config);
  }
  for (const auto& [key, value] : config_key_table(config)) {
    check(!key.empty());
    (void)value.dump();  // throws (and so aborts) on text that is not UTF-8
  }
}

// The PIN and PIN hash as the file writes them, when each is written exactly once.
std::vector<std::string> secrets_of(std::string_view text) {
  std::vector<std::string> out;
  auto doc = zv::toml::parse(text);
  if (!doc) return out;
  const zv::toml::Value* auth = doc->root.find("auth");
  if (auth == nullptr || !auth->is_table()) return out;
  for (const char* key : {"pin", "pin_hash"}) {
    const zv::toml::Value* v = auth->as_table().find(key);
    if (v == nullptr || !v->is_string() || v->as_string().size() < 6) continue;
    const std::string& s = v->as_string();
    const std::size_t first = text.find(s);
    if (first != std::string_view::npos && text.find(s, first + 1) == std::string_view::npos)
      out.push_back(s);
  }
  return out;
}

void check_error(const AppError& e) {
  check(!e.display().empty());
  (void)e.debug(false);
  (void)e.debug(true);
}

// The error of a file must not show a PIN or PIN hash the file holds, unless the same bytes
// stand in the error of the file with that value replaced (then they are the message's own
// text).
void check_no_secret(std::string_view text, const AppError& e) {
  const std::string shown = e.display();
  for (const std::string& s : secrets_of(text)) {
    if (shown.find(s) == std::string::npos) continue;
    auto other = validate_candidate_config(LoadArgs{}, fuzzing::without_secret(text, s));
    const std::string shown_without = other ? std::string() : other.error().display();
    check(!fuzzing::shows_secret(shown, shown_without, s));
  }
}

void load_file(std::string_view text) {
  const LoadArgs args;
  auto loaded = validate_candidate_config(args, text);
  if (!loaded) {
    check_error(loaded.error());
    check_no_secret(text, loaded.error());
    return;
  }
  auto layer = parse_config_text(text);
  check(layer.has_value());
  check_loaded(*loaded, &*layer);
}

void load_env(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size() && lines.size() < 64) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(at, nl - at));
    if (line.find('\0') == std::string::npos) lines.push_back("ZV_" + line);
    at = nl + 1;
  }
  std::vector<const char*> entries;
  for (const auto& l : lines) entries.push_back(l.c_str());
  entries.push_back(nullptr);
  LoadArgs args;
  args.env = snapshot_from_entries(entries.data());
  auto loaded = validate_candidate_config(args, std::nullopt);
  if (!loaded) {
    check_error(loaded.error());
    return;
  }
  auto layer = read_env_overrides(args.env);
  check(layer.has_value());
  check_loaded(*loaded, &*layer);
}

void read_values(std::string_view text) {
  if (auto a = parse_socket_address(text)) {
    auto again = parse_socket_address(a->to_string());
    check(again.has_value() && *again == *a);
  }
  if (auto r = parse_resolution(text)) {
    if (r->kind == ClientResolution::Kind::FixedSize) check(r->width > 0 && r->height > 0);
  } else {
    check(!r.error().empty());
  }
  if (auto relay = parse_relay_override(text); !relay) check(!relay.error().display().empty());
  auto w = parse_config_word(text, words::backend);
  check(w ? *w < words::backend.size() : !w.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      load_file(in);
      break;
    case 1:
      load_env(in);
      break;
    default:
      read_values(in);
      break;
  }
  return 0;
}

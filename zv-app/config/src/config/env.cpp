// The environment layer: the ZV_* snapshot and the reading of each variable by its
// key's kind.

#include <fmt/format.h>

#include <locale.h>
#include <cmath>
#include <cstdlib>

#include "config/schema.hpp"

extern char** environ;

namespace zv::app {
namespace config {
namespace {

std::expected<std::uint64_t, std::string> read_number(std::string_view raw, std::uint64_t max) {
  std::string_view t = trim_unicode(raw);
  auto refuse = [&](std::string_view why) {
    return std::unexpected(quote_text(raw) + ": " + std::string(why));
  };
  if (t.empty()) return refuse("cannot parse integer from empty string");
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return refuse("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return refuse("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal float syntax: [sign] (digits [. digits] | . digits) [e [sign] digits], or
// inf / infinity / nan in any letter case.
std::expected<float, std::string> read_float(std::string_view raw) {
  std::string_view t = trim_unicode(raw);
  if (t.empty()) return std::unexpected(quote_text(raw) + ": cannot parse float from empty string");
  auto refuse = [&] { return std::unexpected(quote_text(raw) + ": invalid float literal"); };
  std::string_view body = t;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity"))
    return negative ? -HUGE_VALF : HUGE_VALF;
  if (ascii_iequal(body, "nan")) return negative ? -std::nanf("") : std::nanf("");
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return refuse();
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return refuse();
  }
  if (i != body.size()) return refuse();
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string z(t);
  return strtof_l(z.c_str(), nullptr, c_locale);
}

std::expected<bool, std::string> read_bool(std::string_view raw) {
  std::string v(trim_unicode(raw));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::unexpected(quote_text(v) + " — допустимы 1/0, true/false, yes/no, on/off");
}

// Wraps a reader's value into a Parsed value, keeping its refusal.
template <class T>
std::expected<Parsed, std::string> lift(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Parsed{std::move(*r)};
}

std::expected<Parsed, std::string> read_variable(const KeyInfo& key, const std::string& raw) {
  switch (key.kind) {
    case ValueKind::Str:
    case ValueKind::Trimmed:
    case ValueKind::Listen:
      return Parsed{raw};
    case ValueKind::Path:
      return Parsed{std::filesystem::path(raw)};
    case ValueKind::U8:
      return lift(read_number(raw, UINT8_MAX));
    case ValueKind::U32:
      return lift(read_number(raw, UINT32_MAX));
    case ValueKind::U64:
    case ValueKind::Usize:
      return lift(read_number(raw, UINT64_MAX));
    case ValueKind::F32:
      return lift(read_float(raw));
    case ValueKind::Bool:
      return lift(read_bool(raw));
    case ValueKind::Word:
      return lift(parse_config_word(raw, key.words));
    case ValueKind::Direction: {
      auto d = read_direction(trim_unicode(raw));
      if (!d) return std::unexpected(quote_text(raw) + ": " + std::string(direction_refusal(key)));
      return Parsed{*d};
    }
    case ValueKind::Resolution:
      return lift(parse_resolution(raw));
  }
  return std::unexpected(std::string("unreachable"));
}

}  // namespace
}  // namespace config

EnvSnapshot snapshot_from_entries(const char* const* entries) {
  EnvSnapshot snap;
  for (const char* const* p = entries; p && *p; ++p) {
    std::string_view entry(*p);
    if (!entry.starts_with("ZV_")) continue;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    // Text that is not UTF-8 cannot be a setting; it is left out rather than guessed at.
    if (!config::valid_utf8(name) || !config::valid_utf8(value)) continue;
    snap.emplace(std::string(name), std::string(value));
  }
  return snap;
}

EnvSnapshot snapshot_environment() {
  return snapshot_from_entries(environ);
}

std::expected<PartialConfig, AppError> read_env_overrides(const EnvSnapshot& env) {
  PartialConfig layer;
  for (const auto& [name, raw] : env) {
    const config::KeyInfo* key = config::key_by_env_name(name);
    if (!key) continue;
    auto parsed = config::read_variable(*key, raw);
    if (!parsed)
      return std::unexpected(
          AppError::value(key->env_named ? key->env_name : "ZV_*", parsed.error()));
    key->set(layer, std::move(*parsed));
  }
  return layer;
}

}  // namespace zv::app

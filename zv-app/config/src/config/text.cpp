// Reading a configuration text into a layer: the TOML tree is visited in byte order of
// the key names, at the root and within each section, and every value is read by its
// key's value kind.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "config/schema.hpp"
#include "zv/toml/toml.hpp"

namespace zv::app {
namespace config {
namespace {

struct Fault {
  std::string message;
  std::optional<toml::Span> span;
  bool secret = false;  // about a PIN value: the message and the line must not show it
};

using toml::Integer;
using toml::Value;

std::string integer_text(const Integer& n) {
  std::string s = "integer `" + n.to_string() + "`";
  if (n.width() == Integer::Width::I128) s += " as i128";
  if (n.width() == Integer::Width::U128) s += " as u128";
  return s;
}

// The value part of the invalid-type message.
std::string unexpected_text(const Value& v) {
  switch (v.kind()) {
    case toml::Kind::Boolean:
      return v.as_boolean() ? "boolean `true`" : "boolean `false`";
    case toml::Kind::Integer:
      return integer_text(v.as_integer());
    case toml::Kind::Float: {
      std::string x = plain_decimal(v.as_float(), false);
      if (std::isfinite(v.as_float()) && x.find('.') == std::string::npos) x += ".0";
      return "floating point `" + x + "`";
    }
    case toml::Kind::String:
      return "string " + quote_text(v.as_string());
    case toml::Kind::Array:
      return "sequence";
    default:
      return "map";  // tables and dates
  }
}

Fault invalid_type(const Value& v, std::string_view expected) {
  return Fault{fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected),
               std::nullopt};
}

std::string unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string s = fmt::format("unknown field `{}`, expected ", name);
  if (expected.size() == 1) return s + fmt::format("`{}`", expected[0]);
  s += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", expected[i]);
  }
  return s;
}

std::vector<std::string_view> key_names(const SectionInfo& s) {
  std::vector<std::string_view> names;
  for (const KeyInfo* k : s.keys) names.push_back(k->name);
  return names;
}

std::expected<Parsed, Fault> read_unsigned(const Value& v, std::uint64_t max,
                                           std::string_view expected) {
  if (!v.is_integer()) return std::unexpected(invalid_type(v, expected));
  const Integer& n = v.as_integer();
  if (n.width() == Integer::Width::I128 || n.width() == Integer::Width::U128) {
    return std::unexpected(invalid_type(v, expected));
  }
  if (n.negative || n.magnitude > max) {
    return std::unexpected(Fault{
        fmt::format("invalid value: integer `{}`, expected {}", n.to_string(), expected), {}});
  }
  return Parsed{static_cast<std::uint64_t>(n.magnitude)};
}

std::expected<Parsed, Fault> read_value(const KeyInfo& key, const Value& v) {
  const std::string_view expected = expected_text(key.kind);
  switch (key.kind) {
    case ValueKind::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, expected));
      return Parsed{v.as_boolean()};
    case ValueKind::U8:
      return read_unsigned(v, UINT8_MAX, expected);
    case ValueKind::U32:
      return read_unsigned(v, UINT32_MAX, expected);
    case ValueKind::U64:
    case ValueKind::Usize:
      return read_unsigned(v, UINT64_MAX, expected);
    case ValueKind::F32:
      if (v.is_float()) return Parsed{static_cast<float>(v.as_float())};
      if (v.is_integer()) {
        const Integer& n = v.as_integer();
        if (n.width() == Integer::Width::I128 || n.width() == Integer::Width::U128) {
          return std::unexpected(invalid_type(v, expected));
        }
        auto f = static_cast<float>(n.magnitude);
        return Parsed{n.negative ? -f : f};
      }
      return std::unexpected(invalid_type(v, expected));
    default:
      break;
  }
  if (!v.is_string()) return std::unexpected(invalid_type(v, expected));
  const std::string& s = v.as_string();
  switch (key.kind) {
    case ValueKind::Path:
      return Parsed{std::filesystem::path(s)};
    case ValueKind::Word: {
      auto w = parse_config_word(s, key.words);
      if (!w) return std::unexpected(Fault{std::move(w.error()), {}});
      return Parsed{*w};
    }
    case ValueKind::Direction: {
      auto d = read_direction(s);
      if (!d) return std::unexpected(Fault{std::string(direction_refusal(key)), {}});
      return Parsed{*d};
    }
    case ValueKind::Resolution: {
      auto r = parse_resolution(s);
      if (!r) return std::unexpected(Fault{std::move(r.error()), {}});
      return Parsed{*r};
    }
    default:
      return Parsed{s};
  }
}

std::vector<const toml::Entry*> sorted_entries(const toml::Table& t) {
  std::vector<const toml::Entry*> out;
  out.reserve(t.size());
  for (const toml::Entry& e : t.entries()) out.push_back(&e);
  std::sort(out.begin(), out.end(),
            [](const toml::Entry* a, const toml::Entry* b) { return a->key < b->key; });
  return out;
}

// Sets one key; a fault without a position takes `at`.
std::optional<Fault> read_key(PartialConfig& layer, const KeyInfo& key, const Value& v,
                              toml::Span at) {
  auto parsed = read_value(key, v);
  if (!parsed) {
    Fault f = std::move(parsed.error());
    if (!f.span) f.span = at;
    if (key.section == "auth" && (key.name == "pin" || key.name == "pin_hash")) {
      f.message = fmt::format("invalid type: <скрыто>, expected {}", expected_text(key.kind));
      f.secret = true;
    }
    return f;
  }
  key.set(layer, std::move(*parsed));
  return std::nullopt;
}

std::optional<Fault> read_section(PartialConfig& layer, const SectionInfo& section,
                                  const Value& v) {
  if (v.is_table()) {
    for (const toml::Entry* e : sorted_entries(v.as_table())) {
      auto it = std::find_if(section.keys.begin(), section.keys.end(),
                             [&](const KeyInfo* k) { return k->name == e->key; });
      if (it == section.keys.end())
        return Fault{unknown_field(e->key, key_names(section)), e->key_span};
      if (auto f = read_key(layer, **it, e->value, e->value.span())) return f;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    const auto& items = v.as_array().items;
    for (std::size_t i = 0; i < items.size() && i < section.keys.size(); ++i) {
      if (auto f = read_key(layer, *section.keys[i], items[i], items[i].span())) return f;
    }
    return std::nullopt;
  }
  if (v.is_datetime())
    return Fault{unknown_field("$__toml_private_datetime", key_names(section)), std::nullopt};
  return invalid_type(v, fmt::format("struct {}", section.record));
}

// Whether the line holding `offset` assigns one of the secret keys.
bool secret_line(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t begin = offset == 0 ? 0 : text.rfind('\n', offset - 1);
  begin = begin == std::string_view::npos || offset == 0 ? 0 : begin + 1;
  std::size_t end = text.find('\n', offset);
  std::string_view line =
      text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  for (std::string_view key : {std::string_view("pin_hash"), std::string_view("pin")}) {
    for (std::size_t at = line.find(key); at != std::string_view::npos;
         at = line.find(key, at + 1)) {
      bool starts =
          at == 0 || std::string_view(" \t{,.\"'").find(line[at - 1]) != std::string_view::npos;
      std::size_t after = at + key.size();
      if (after < line.size() && (line[after] == '"' || line[after] == '\'')) ++after;
      while (after < line.size() && (line[after] == ' ' || line[after] == '\t')) ++after;
      if (starts && after < line.size() && line[after] == '=') return true;
    }
  }
  return false;
}

// True when `offset` lies inside a multi-line string ("""…""" or '''…''') that opened on a
// secret line: a fault on a later line of a multi-line PIN would otherwise show part of it.
bool inside_secret_multiline(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  for (std::size_t line = 0; line < offset;) {
    std::size_t line_end = text.find('\n', line);
    if (line_end == std::string_view::npos) line_end = text.size();
    if (secret_line(text, line)) {
      const std::size_t eq = text.find('=', line);
      for (std::string_view delim : {std::string_view("\"\"\""), std::string_view("'''")}) {
        const std::size_t open = eq < line_end ? text.find(delim, eq) : std::string_view::npos;
        if (open == std::string_view::npos || open >= line_end) continue;
        const std::size_t close = text.find(delim, open + delim.size());
        if (close == std::string_view::npos || close >= offset) return true;
      }
    }
    line = line_end + 1;
  }
  return false;
}

}  // namespace
}  // namespace config

std::expected<PartialConfig, ConfigTextError> parse_config_text(std::string_view text) {
  using namespace config;
  auto fail = [&](std::string message, toml::Span span, bool secret) {
    ConfigTextError e{std::move(message), span.begin, span.end, std::string(text), false};
    e.hide_line =
        secret || secret_line(text, span.begin) || inside_secret_multiline(text, span.begin);
    return std::unexpected(std::move(e));
  };
  auto doc = toml::parse(text);
  if (!doc) return fail(doc.error().message, doc.error().span, false);

  PartialConfig layer;
  std::vector<std::string_view> section_names;
  for (const SectionInfo& s : all_sections()) section_names.push_back(s.name);
  for (const toml::Entry* e : sorted_entries(doc->root)) {
    auto it = std::find_if(all_sections().begin(), all_sections().end(),
                           [&](const SectionInfo& s) { return s.name == e->key; });
    if (it == all_sections().end())
      return fail(unknown_field(e->key, section_names), e->key_span, false);
    if (auto f = read_section(layer, *it, e->value)) {
      toml::Span at = f->span.value_or(e->value.span());
      return fail(std::move(f->message), at, f->secret);
    }
  }
  return layer;
}

std::string ConfigTextError::display() const {
  if (!hide_line) return toml::render_error(text, {begin, end}, message);
  // Show the line with everything after its '=' hidden.
  std::size_t b = std::min(begin, text.size());
  std::size_t line_begin = b == 0 ? 0 : text.rfind('\n', b - 1);
  line_begin = line_begin == std::string::npos || b == 0 ? 0 : line_begin + 1;
  std::size_t line_end = text.find('\n', b);
  if (line_end == std::string::npos) line_end = text.size();
  std::string shown = text.substr(0, line_end);
  std::size_t eq = shown.find('=', line_begin);
  std::size_t cut = eq == std::string::npos ? line_begin : eq + 1;
  shown.erase(cut);
  shown += " <скрыто>";
  // The carets point at the hidden value when the fault lies after the '='.
  if (b <= cut) {
    std::size_t se = std::min(std::max(end, b), cut);
    return toml::render_error(shown, {b, se}, message);
  }
  return toml::render_error(shown, {cut + 1, shown.size()}, message);
}

}  // namespace zv::app

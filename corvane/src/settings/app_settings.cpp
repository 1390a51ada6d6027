#include "corvane/settings/app_settings.hpp"

#include <limits>

#include "zv/text/ascii.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

namespace {

using zv::toml::Array;
using zv::toml::Table;
using zv::toml::Value;

// The word as the file's readers compare it: trimmed, ASCII letters lowered.
std::string folded_word(std::string_view word) {
  return zv::text::ascii_lower(zv::text::trim_unicode_space(word));
}

std::string kind_name(const Value& v) {
  switch (v.kind()) {
    case zv::toml::Kind::String:
      return "string";
    case zv::toml::Kind::Integer:
      return "integer";
    case zv::toml::Kind::Float:
      return "float";
    case zv::toml::Kind::Boolean:
      return "boolean";
    case zv::toml::Kind::Datetime:
      return "datetime";
    case zv::toml::Kind::Array:
      return "array";
    case zv::toml::Kind::Table:
      return "table";
  }
  return "value";
}

// Readers of one key of a table: they leave the field as it is when the key is missing and fail
// with a text naming the key otherwise when the value does not fit.
class Fields {
 public:
  Fields(const Table& table, std::string where) : table_(table), where_(std::move(where)) {}

  std::optional<std::string> text(std::string_view key, std::string& out) const {
    const Value* v = table_.find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return wrong(key, *v, "string");
    out = v->as_string();
    return std::nullopt;
  }
  std::optional<std::string> flag(std::string_view key, bool& out) const {
    const Value* v = table_.find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return wrong(key, *v, "boolean");
    out = v->as_boolean();
    return std::nullopt;
  }
  template <typename T>
  std::optional<std::string> unsigned_number(std::string_view key, T& out) const {
    const Value* v = table_.find(key);
    if (!v) return std::nullopt;
    if (!v->is_integer()) return wrong(key, *v, "integer");
    const auto& n = v->as_integer();
    if (n.negative && n.magnitude != 0) return range(key, n);
    if (n.magnitude > static_cast<zv::toml::uint128>(std::numeric_limits<T>::max()))
      return range(key, n);
    out = static_cast<T>(n.magnitude);
    return std::nullopt;
  }
  // A word key: a string is required, its meaning never fails.
  template <typename F>
  std::optional<std::string> word(std::string_view key, F&& take) const {
    const Value* v = table_.find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return wrong(key, *v, "string");
    take(v->as_string());
    return std::nullopt;
  }
  const Value* find(std::string_view key) const { return table_.find(key); }
  std::string wrong(std::string_view key, const Value& v, std::string_view expected) const {
    return name(key) + ": " + std::string(expected) + " expected, found " + kind_name(v);
  }
  std::string name(std::string_view key) const { return where_ + "." + std::string(key); }

 private:
  std::string range(std::string_view key, const zv::toml::Integer& n) const {
    return name(key) + ": " + n.to_string() + " out of range";
  }
  const Table& table_;
  std::string where_;
};

#define ZV_TRY(expr)                                                      \
  do {                                                                    \
    if (auto failed = (expr)) return std::unexpected(std::move(*failed)); \
  } while (0)

std::expected<void, std::string> read_app(const Table& t, AppSection& app) {
  const Fields f(t, "app");
  ZV_TRY(f.word("theme",
                [&](std::string_view w) { app.theme = parse_theme_word(w).value_or(Theme::a); }));
  ZV_TRY(f.word("language", [&](std::string_view w) {
    app.language = parse_language_word(w).value_or(LanguageChoice::automatic);
  }));
  ZV_TRY(f.word("role", [&](std::string_view w) { app.role = parse_role_word(w); }));
  ZV_TRY(f.flag("show_advanced", app.show_advanced));
  ZV_TRY(f.flag("overlay_panel", app.overlay_panel));
  ZV_TRY(f.flag("overlay_autohide", app.overlay_autohide));
  ZV_TRY(f.unsigned_number("overlay_hide_delay_ms", app.overlay_hide_delay_ms));
  ZV_TRY(f.word("host_mode", [&](std::string_view w) { app.host_mode = parse_host_mode_word(w); }));
  return {};
}

template <typename Entry>
std::expected<void, std::string> read_target(const Fields& f, Entry& e) {
  ZV_TRY(f.word("mode", [&](std::string_view w) { e.mode = parse_connect_mode_word(w); }));
  ZV_TRY(f.text("address", e.address));
  ZV_TRY(f.text("server", e.server));
  ZV_TRY(f.text("id", e.id));
  ZV_TRY(f.text("fingerprint", e.fingerprint));
  return {};
}

// `recent` and `favorites`: arrays whose elements are tables, inline ones included.
template <typename Entry, typename Read>
std::expected<void, std::string> read_list(const Value& v, std::string_view key,
                                           std::vector<Entry>& out, Read&& read) {
  if (!v.is_array())
    return std::unexpected(std::string(key) + ": array of tables expected, found " + kind_name(v));
  const Array& items = v.as_array();
  for (std::size_t i = 0; i < items.items.size(); ++i) {
    const Value& item = items.items[i];
    const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    if (!item.is_table())
      return std::unexpected(where + ": table expected, found " + kind_name(item));
    Entry e;
    if (auto r = read(Fields(item.as_table(), where), e); !r) return std::unexpected(r.error());
    out.push_back(std::move(e));
  }
  return {};
}

std::expected<void, std::string> read_update(const Table& t, UpdateSection& u) {
  const Fields f(t, "update");
  ZV_TRY(f.flag("check", u.check));
  if (const Value* v = f.find("endpoints")) {
    if (!v->is_array()) return std::unexpected(f.wrong("endpoints", *v, "array"));
    for (const Value& item : v->as_array().items) {
      if (!item.is_string()) return std::unexpected(f.wrong("endpoints", item, "string"));
      u.endpoints.push_back(item.as_string());
    }
  }
  ZV_TRY(f.unsigned_number("salt", u.salt));
  ZV_TRY(f.text("notified", u.notified));
  return {};
}

#undef ZV_TRY

std::expected<const Table*, std::string> section_table(const Value& v, std::string_view key) {
  if (!v.is_table())
    return std::unexpected(std::string(key) + ": table expected, found " + kind_name(v));
  return &v.as_table();
}

void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}
void text_line(std::string& out, std::string_view key, std::string_view value) {
  line(out, key, zv::toml::basic_string_literal(value));
}
void text_line_if(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) text_line(out, key, value);
}
std::string_view bool_text(bool b) {
  return b ? "true" : "false";
}

template <typename Entry>
void target_lines(std::string& out, const Entry& e) {
  text_line(out, "mode", connect_mode_text(e.mode));
  text_line_if(out, "address", e.address);
  text_line_if(out, "server", e.server);
  text_line_if(out, "id", e.id);
  text_line_if(out, "fingerprint", e.fingerprint);
}

}  // namespace

std::expected<Settings, std::string> parse_app_settings(const zv::toml::Document& doc) {
  Settings s;
  for (const auto& entry : doc.root.entries()) {
    const std::string& key = entry.key;
    const Value& v = entry.value;
    if (key == "app") {
      auto t = section_table(v, key);
      if (!t) return std::unexpected(t.error());
      if (auto r = read_app(**t, s.app); !r) return std::unexpected(r.error());
    } else if (key == "recent") {
      auto r = read_list(v, key, s.recent, [](const Fields& f, RecentHost& e) {
        if (auto t = read_target(f, e); !t) return t;
        if (auto failed = f.flag("local_cursor", e.local_cursor))
          return std::expected<void, std::string>(std::unexpected(*failed));
        return std::expected<void, std::string>();
      });
      if (!r) return std::unexpected(r.error());
    } else if (key == "favorites") {
      auto r = read_list(v, key, s.favorites, [](const Fields& f, Favorite& e) {
        if (auto t = read_target(f, e); !t) return t;
        for (auto [name, field] :
             {std::pair{"name", &e.name}, std::pair{"pin_store", &e.pin_store}}) {
          if (auto failed = f.text(name, *field))
            return std::expected<void, std::string>(std::unexpected(*failed));
        }
        return std::expected<void, std::string>();
      });
      if (!r) return std::unexpected(r.error());
    } else if (key == "fingerprint_changed") {
      auto t = section_table(v, key);
      if (!t) return std::unexpected(t.error());
      for (const auto& e : (*t)->entries()) {
        if (!e.value.is_string())
          return std::unexpected(Fields(**t, key).wrong(e.key, e.value, "string"));
        s.fingerprint_changed[e.key] = e.value.as_string();
      }
    } else if (key == "update") {
      auto t = section_table(v, key);
      if (!t) return std::unexpected(t.error());
      if (auto r = read_update(**t, s.update); !r) return std::unexpected(r.error());
    }
  }
  return s;
}

std::expected<Settings, std::string> read_app_settings_text(std::string_view text) {
  auto doc = zv::toml::parse(text);
  if (!doc) return std::unexpected(doc.error().message);
  return parse_app_settings(*doc);
}

std::string app_settings_to_toml(const Settings& s) {
  std::string out = "[app]\n";
  text_line(out, "theme", theme_letter(s.app.theme));
  if (s.app.language != LanguageChoice::automatic)
    text_line(out, "language", language_choice_text(s.app.language));
  if (s.app.role != AppRole::none) text_line(out, "role", role_text(s.app.role));
  if (s.app.show_advanced) line(out, "show_advanced", "true");
  line(out, "overlay_panel", bool_text(s.app.overlay_panel));
  line(out, "overlay_autohide", bool_text(s.app.overlay_autohide));
  line(out, "overlay_hide_delay_ms", std::to_string(s.app.overlay_hide_delay_ms));
  if (s.app.host_mode == HostMode::app) text_line(out, "host_mode", "app");

  for (const auto& r : s.recent) {
    out += "\n[[recent]]\n";
    target_lines(out, r);
    if (r.local_cursor) line(out, "local_cursor", "true");
  }
  for (const auto& f : s.favorites) {
    out += "\n[[favorites]]\n";
    target_lines(out, f);
    text_line_if(out, "name", f.name);
    text_line_if(out, "pin_store", f.pin_store);
  }
  if (!s.fingerprint_changed.empty()) {
    out += "\n[fingerprint_changed]\n";
    for (const auto& [key, value] : s.fingerprint_changed)
      text_line(out, zv::toml::key_literal(key), value);
  }
  if (s.update != UpdateSection{}) {
    out += "\n[update]\n";
    line(out, "check", bool_text(s.update.check));
    const auto& ep = s.update.endpoints;
    if (ep.size() == 1) {
      line(out, "endpoints", "[" + zv::toml::basic_string_literal(ep.front()) + "]");
    } else if (ep.size() > 1) {
      out += "endpoints = [\n";
      for (const auto& e : ep) out += "    " + zv::toml::basic_string_literal(e) + ",\n";
      out += "]\n";
    }
    if (s.update.salt != 0) line(out, "salt", std::to_string(s.update.salt));
    text_line_if(out, "notified", s.update.notified);
  }
  return out;
}

std::optional<Theme> parse_theme_word(std::string_view word) {
  const std::string w = folded_word(word);
  if (w == "a") return Theme::a;
  if (w == "b") return Theme::b;
  if (w == "c") return Theme::c;
  return std::nullopt;
}

std::optional<LanguageChoice> parse_language_word(std::string_view word) {
  const std::string w = folded_word(word);
  if (w == "auto") return LanguageChoice::automatic;
  if (w == "ru") return LanguageChoice::ru;
  if (w == "en") return LanguageChoice::en;
  if (w == "de") return LanguageChoice::de;
  return std::nullopt;
}

AppRole parse_role_word(std::string_view word) {
  const std::string w = folded_word(word);
  if (w == "host") return AppRole::host;
  if (w == "client") return AppRole::client;
  return AppRole::none;
}

HostMode parse_host_mode_word(std::string_view word) {
  return folded_word(word) == "app" ? HostMode::app : HostMode::service;
}

ConnectMode parse_connect_mode_word(std::string_view word) {
  return folded_word(word) == "id" ? ConnectMode::id : ConnectMode::address;
}

std::string_view theme_letter(Theme theme) noexcept {
  switch (theme) {
    case Theme::a:
      return "a";
    case Theme::b:
      return "b";
    case Theme::c:
      return "c";
  }
  return "a";
}

std::string_view language_choice_text(LanguageChoice choice) noexcept {
  switch (choice) {
    case LanguageChoice::automatic:
      return "auto";
    case LanguageChoice::ru:
      return "ru";
    case LanguageChoice::en:
      return "en";
    case LanguageChoice::de:
      return "de";
  }
  return "auto";
}

std::string_view role_text(AppRole role) noexcept {
  switch (role) {
    case AppRole::client:
      return "client";
    case AppRole::host:
      return "host";
    case AppRole::none:
      break;
  }
  return {};
}

std::string_view host_mode_text(HostMode mode) noexcept {
  return mode == HostMode::app ? "app" : "service";
}

std::string_view connect_mode_text(ConnectMode mode) noexcept {
  return mode == ConnectMode::id ? "id" : "address";
}

}  // namespace corvane::settings

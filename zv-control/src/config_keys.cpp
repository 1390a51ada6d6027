#include "zv/control/config_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "zv/app/config.hpp"
#include "zv/app/log_filter.hpp"
#include "zv/rendezvous/defaults.hpp"
#include "zv/text/ascii.hpp"

namespace zv::control {
namespace {

enum class Rule : std::uint8_t { Bool, Range, Words, Listen, Filter, Servers, Fixed };
struct KeyRule {
  std::string_view key;
  Rule rule;
  std::uint64_t lo = 0, hi = 0;
  std::array<std::string_view, 4> words{};
};

constexpr std::array<KeyRule, 26> kKeys{{
    {"rendezvous.enabled", Rule::Bool},
    {"rendezvous.direct", Rule::Bool},
    {"rendezvous.server", Rule::Servers},
    {"host.listen", Rule::Listen},
    {"host.display", Rule::Range, 0, 15},
    {"video.codec", Rule::Words, 0, 0, {"hevc", "h264"}},
    {"video.chroma", Rule::Words, 0, 0, {"yuv420", "yuv444"}},
    {"video.fps", Rule::Range, 1, 480},
    {"video.warm", Rule::Words, 0, 0, {"activity", "off", "nvml"}},
    {"video.preset", Rule::Words, 0, 0, {"p4", "p5", "p6"}},
    {"video.ltr", Rule::Words, 0, 0, {"auto", "off"}},
    {"encoder.backend", Rule::Words, 0, 0, {"auto", "nvenc", "amf", "vpl"}},
    {"transport.cc", Rule::Words, 0, 0, {"gcc-min", "fixed"}},
    {"transport.fixed_bitrate_bps", Rule::Range, 100000, 1000000000},
    {"transport.nack", Rule::Bool},
    {"log.dir", Rule::Fixed},
    {"log.filter", Rule::Filter},
    {"clipboard.direction", Rule::Words, 0, 0, {"off", "to_host", "to_client", "both"}},
    {"audio.enabled", Rule::Bool},
    {"audio.bitrate_kbps", Rule::Range, 64, 192},
    {"nat.port_mapping", Rule::Bool},
    {"video.avc444_auto", Rule::Bool},
    {"host.resolution_switch", Rule::Bool},
    {"video.fec", Rule::Bool},
    {"files.direction", Rule::Words, 0, 0, {"off", "to_host", "to_client", "both"}},
    {"encoder.intel_avc444", Rule::Bool},
}};

const KeyRule* rule_of(std::string_view key) {
  for (const auto& k : kKeys)
    if (k.key == key) return &k;
  return nullptr;
}

std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_server_entry(std::string_view e) {
  if (e.size() > 260) return false;
  for (const char c : e)
    if (c < '!' || c > '~') return false;
  const auto colon = e.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = e.substr(colon + 1);
  if (port.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  const std::string_view host = e.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    // A bracketed IPv6 literal: the socket-address reader decides.
    return app::parse_socket_address(fmt::format("{}:1", host)).has_value();
  }
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

template <typename J>
std::string_view string_of(const J& v) {
  const auto& s = v.template get_ref<const typename J::string_t&>();
  return {s.data(), s.size()};
}

template <typename J>
std::optional<std::string_view> check_value(std::string_view key, const J& value) {
  if (!is_settable_config_key(key)) return kNotAllowed;
  const KeyRule& r = *rule_of(key);
  bool ok = false;
  switch (r.rule) {
    case Rule::Bool:
      ok = value.is_boolean();
      break;
    case Rule::Range:
      // Only a number written without a sign is an integer here ("-0" parses as a signed
      // integer and is refused).
      ok = value.is_number_unsigned() && value.template get<std::uint64_t>() >= r.lo &&
           value.template get<std::uint64_t>() <= r.hi;
      break;
    case Rule::Words:
      ok = value.is_string() && std::ranges::any_of(r.words, [&](std::string_view w) {
             return !w.empty() && w == string_of(value);
           });
      break;
    case Rule::Listen:
      ok = value.is_string() && app::parse_socket_address(string_of(value)).has_value();
      break;
    case Rule::Filter:
      ok = value.is_string() && utf8_length(string_of(value)) <= 256 &&
           app::log::Filter::parse(string_of(value)).has_value();
      break;
    case Rule::Servers:
      ok = value.is_string() && validate_rendezvous_server_list(string_of(value));
      break;
    case Rule::Fixed:
      break;
  }
  if (ok) return std::nullopt;
  return kInvalidValue;
}

}  // namespace

const std::vector<std::string_view>& control_config_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& k : kKeys) out.push_back(k.key);
    return out;
  }();
  return keys;
}

bool is_settable_config_key(std::string_view key) {
  const KeyRule* r = rule_of(key);
  return r != nullptr && r->rule != Rule::Fixed;
}

bool is_access_opening_key(std::string_view key) {
  const std::string lower = zv::text::ascii_lower(key);
  if (lower.starts_with("auth.")) return true;
  std::string_view rest = lower;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part == "pin" || part == "pin_hash" || part == "allow_no_pin" ||
        part.starts_with("allowlist") || part.starts_with("allow_list") || part.starts_with("totp"))
      return true;
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

std::string_view config_refusal_reason(std::string_view key, const nlohmann::json* value) {
  const KeyRule* r = rule_of(key);
  if (r == nullptr) return "неизвестный ключ";
  if (r->rule == Rule::Fixed) return "не задаётся";
  if (value != nullptr) {
    const bool type_fits = r->rule == Rule::Bool    ? value->is_boolean()
                           : r->rule == Rule::Range ? value->is_number()
                                                    : value->is_string();
    if (!type_fits) return "не тот тип";
  }
  return "вне допустимых значений";
}

bool is_builtin_server_entry(std::string_view entry, std::string_view host) {
  if (host.empty()) return false;  // a build without that server
  const std::string e = ascii_lower(entry);
  const std::string lower_host = ascii_lower(host);
  return e == lower_host || e == lower_host + ":7301";
}

bool validate_rendezvous_server_list(std::string_view text,
                                     const rendezvous::BuiltinServers& builtin) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    entries.push_back(trim_ascii(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const bool names_primary = std::ranges::any_of(entries, [&](std::string_view e) {
    return is_builtin_server_entry(e, builtin.primary_host);
  });
  const bool names_secondary = std::ranges::any_of(entries, [&](std::string_view e) {
    return is_builtin_server_entry(e, builtin.secondary_host);
  });
  const std::size_t extra =
      names_primary && !names_secondary && !builtin.secondary_host.empty() ? 1 : 0;
  if (entries.size() + extra > 4) return false;
  return std::ranges::all_of(entries, valid_server_entry);
}

std::optional<std::string_view> validate_config_value(std::string_view key, const Json& value) {
  return check_value(key, value);
}

std::optional<std::string_view> validate_config_value(std::string_view key,
                                                      const nlohmann::json& value) {
  return check_value(key, value);
}

}  // namespace zv::control

#include "zv/rendezvous/servers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include "internal.hpp"
#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"
#include "zv/transport/quic.hpp"

namespace zv::rendezvous {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<sockaddr_storage> parse_ip(std::string_view text, std::uint16_t port) {
  const std::string s(text);
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return ss;
  }
  ss = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return ss;
  }
  return std::nullopt;
}

struct FallbackNames {
  std::mutex mu;
  std::vector<std::string> names;
};
FallbackNames& fallback_names() {
  static FallbackNames set;
  return set;
}

}  // namespace

std::optional<sockaddr_storage> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1), false);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto a = parse_ip(host, *port);
    if (a && a->ss_family == AF_INET6) return a;
    return std::nullopt;
  }
  auto a = parse_ip(host, *port);
  if (a && a->ss_family == AF_INET) return a;
  return std::nullopt;
}

ServerEntry parse_server_entry(std::string_view text, std::uint16_t default_port) {
  if (auto a = parse_socket_address(text)) return ServerEntry{*a};
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && parse_port(text.substr(colon + 1), true) &&
      !text.ends_with("]") && std::ranges::count(text, ':') == 1)
    return ServerEntry{std::string(text)};
  std::string_view stripped = text;
  while (!stripped.empty() && (stripped.front() == '[' || stripped.front() == ']'))
    stripped.remove_prefix(1);
  while (!stripped.empty() && (stripped.back() == '[' || stripped.back() == ']'))
    stripped.remove_suffix(1);
  if (auto a = parse_ip(stripped, default_port)) return ServerEntry{*a};
  return ServerEntry{std::string(text) + ":" + std::to_string(default_port)};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string server_entry_key(std::string_view text) {
  const auto e = parse_server_entry(zv::text::trim_unicode_space(text), kDefaultServerPort);
  if (e.is_literal()) return transport::quic::address_text(e.literal());
  return ascii_lower(e.name());
}

std::string cache_name(std::string_view target) {
  return ascii_lower(zv::text::trim_unicode_space(target));
}

void push_server(std::vector<std::string>& list, std::string_view text) {
  const std::string key = server_entry_key(text);
  if (std::ranges::any_of(list, [&](const std::string& e) { return server_entry_key(e) == key; }))
    return;
  if (list.size() >= kMaxServers) {
    ZV_WARN(kClientLog, "rendezvous: серверов встречи больше предела — лишний не используется",
            app::log::text("server", text), app::log::field("limit", kMaxServers));
    return;
  }
  list.emplace_back(text);
}

std::vector<std::string> default_rendezvous_servers(std::string_view configured,
                                                    const BuiltinServers& builtin) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto comma = configured.find(',', start);
    const auto piece = zv::text::trim_unicode_space(configured.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A build without a primary (or secondary) server has no entry that names it.
  const std::string primary =
      builtin.primary_host.empty() ? std::string() : ascii_lower(builtin.primary_host) + ":7301";
  const std::string secondary = builtin.secondary_host.empty()
                                    ? std::string()
                                    : std::string(builtin.secondary_host) + ":7301";
  const std::string secondary_key = ascii_lower(secondary);
  const bool names_secondary = std::ranges::any_of(
      pieces, [&](std::string_view p) { return server_entry_key(p) == secondary_key; });
  std::vector<std::string> list;
  for (const auto piece : pieces) {
    if (!primary.empty() && !secondary.empty() && server_entry_key(piece) == primary &&
        !names_secondary && list.size() <= 2)
      push_server(list, secondary);
    push_server(list, piece);
  }
  return list;
}

std::vector<ServerDoor> server_doors(std::string_view entry, const BuiltinServers& builtin) {
  const std::string_view trimmed = zv::text::trim_unicode_space(entry);
  const auto parsed = parse_server_entry(trimmed, kDefaultServerPort);
  if (!parsed.is_literal()) {
    const std::string name = ascii_lower(parsed.name());
    if (!builtin.primary_host.empty() && !builtin.spare_host.empty() &&
        name == ascii_lower(builtin.primary_host) + ":7301") {
      return {ServerDoor{std::string(builtin.spare_host) + ":443",
                         parse_ip(builtin.spare_address, kSpareDoorPort)},
              ServerDoor{std::string(trimmed), std::nullopt}};
    }
    if (!builtin.secondary_host.empty() && name == ascii_lower(builtin.secondary_host) + ":7301")
      return {ServerDoor{std::string(trimmed),
                         parse_ip(builtin.secondary_address, kDefaultServerPort)}};
  }
  return {ServerDoor{std::string(trimmed), std::nullopt}};
}

bool note_fallback_name(std::string_view name) {
  auto& set = fallback_names();
  std::lock_guard lock(set.mu);
  if (std::ranges::find(set.names, name) != set.names.end()) return false;
  set.names.emplace_back(name);
  return true;
}

void clear_fallback_name(std::string_view name) {
  auto& set = fallback_names();
  std::lock_guard lock(set.mu);
  std::erase(set.names, name);
}

bool is_local_or_unspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    return ip == 0 || (ip >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&x) || IN6_IS_ADDR_LOOPBACK(&x);
  }
  return false;
}

}  // namespace zv::rendezvous

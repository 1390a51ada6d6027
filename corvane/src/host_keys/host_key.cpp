#include "corvane/settings/host_key.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "zv/text/ascii.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::settings {

namespace {

// An optional "+" and one or more decimal digits whose value is at most `max`.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

std::string without_spaces(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const long cp = zv::text::decode_utf8(s, i);
    if (cp >= 0 && zv::text::is_unicode_space(cp)) continue;
    out.append(s.substr(start, i - start));
  }
  return out;
}

// A host name as written (brackets kept), ASCII-lowered, without one trailing dot.
std::string lowered_name(std::string_view host) {
  std::string name = zv::text::ascii_lower(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

std::string canonical_host_part(std::string_view host) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  const std::string text(bare);
  if (text.find('\0') != std::string::npos) return lowered_name(host);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr v4{};
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return "[" + std::string(buf) + "]";
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  return lowered_name(host);
}

}  // namespace

std::string id_host_key(std::string_view id) {
  const std::string rest = without_spaces(id);
  if (const auto n = unsigned_decimal(rest, kU64Max)) return "id:" + std::to_string(*n);
  return "id:" + rest;
}

std::string target_host_key(ConnectMode mode, std::string_view address, std::string_view id) {
  if (mode == ConnectMode::id) return id_host_key(id);
  return std::string(zv::text::trim_unicode_space(address));
}

std::string known_host_key(const Favorite& f) {
  return target_host_key(f.mode, f.address, f.id);
}

std::string known_host_key(const RecentHost& r) {
  return target_host_key(r.mode, r.address, r.id);
}

std::string canonical_host_key(std::string_view key) {
  const std::string_view t = zv::text::trim_unicode_space(key);
  if (t.starts_with("id:") && t.size() > 3) {
    if (const auto n = unsigned_decimal(t.substr(3), kU64Max)) return "id:" + std::to_string(*n);
  }
  const std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(t);
  const auto port = unsigned_decimal(t.substr(colon + 1), 65535);
  if (!port) return std::string(t);
  return canonical_host_part(t.substr(0, colon)) + ":" + std::to_string(*port);
}

bool same_host_key(std::string_view a, std::string_view b) {
  return canonical_host_key(a) == canonical_host_key(b);
}

}  // namespace corvane::settings

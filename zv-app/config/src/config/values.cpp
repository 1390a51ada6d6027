// Value readers shared by the file and the environment: white space, words, directions,
// the viewer's resolution, socket addresses, quoting and number display.

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "config/schema.hpp"
#include "zv/text/quote.hpp"
#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace zv::app {
namespace config {
std::string_view trim_unicode(std::string_view text) {
  return zv::text::trim_unicode_space(text);
}

}  // namespace config

std::expected<std::uint8_t, std::string> parse_config_word(
    std::string_view text, std::span<const std::string_view> words) {
  std::string folded(zv::text::trim_unicode_space(text));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (folded == words[i]) return static_cast<std::uint8_t>(i);
  }
  std::string refusal = quote_text(folded) + " — допустимы ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) refusal += " | ";
    refusal += words[i];
  }
  return std::unexpected(std::move(refusal));
}

namespace config {

std::optional<ClipboardDirection> read_direction(std::string_view text) {
  for (std::size_t i = 0; i < words::direction.size(); ++i) {
    if (text == words::direction[i]) return static_cast<ClipboardDirection>(i);
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) {
  return toml::find_invalid_utf8(s) == std::string_view::npos;
}

std::string plain_decimal(double value, bool as_float32) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string shortest =
      as_float32 ? fmt::format("{}", static_cast<float>(value)) : fmt::format("{}", value);
  std::size_t e = shortest.find('e');
  if (e == std::string::npos) return shortest;
  // d.ddde±x → plain digits.
  std::string mantissa = shortest.substr(0, e);
  int exp = std::stoi(shortest.substr(e + 1));
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::size_t dot = mantissa.find('.');
  std::string digits = mantissa;
  int int_len = static_cast<int>(digits.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    int_len = static_cast<int>(dot);
  }
  int point = int_len + exp;  // position of the decimal point within digits
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

}  // namespace config

std::string quote_text(std::string_view text) {
  return zv::text::debug_quote(text);
}

std::string display_float(float value) {
  return config::plain_decimal(value, true);
}

namespace {

// Non-empty ASCII digits, value within 32 bits.
std::optional<std::uint32_t> read_u32_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<ClientResolution, std::string> parse_resolution(std::string_view text) {
  const std::unexpected<std::string> refuse(std::string(
      "resolution: ожидалось host, client или WxH[@Hz] (размеры 1–16384, частота > 0)"));
  if (text == "host") return ClientResolution{ClientResolution::Kind::MatchHost};
  if (text == "client") return ClientResolution{ClientResolution::Kind::MatchClient};
  std::string_view size = text, rate;
  bool has_rate = false;
  if (std::size_t at = text.find('@'); at != std::string_view::npos) {
    size = text.substr(0, at);
    rate = text.substr(at + 1);
    has_rate = true;
  }
  std::size_t x = size.find('x');
  if (x == std::string_view::npos) return refuse;
  auto w = read_u32_digits(size.substr(0, x));
  auto h = read_u32_digits(size.substr(x + 1));
  if (!w || !h || *w < 1 || *w > 16384 || *h < 1 || *h > 16384) return refuse;
  ClientResolution r{ClientResolution::Kind::FixedSize, *w, *h, 0};
  if (!has_rate) return r;
  std::string_view int_part = rate, frac;
  std::uint64_t scaled = 0;
  if (std::size_t dot = rate.find('.'); dot != std::string_view::npos) {
    int_part = rate.substr(0, dot);
    frac = rate.substr(dot + 1);
    if (frac.empty() || frac.size() > 3) return refuse;
    auto f = read_u32_digits(frac);
    if (!f) return refuse;
    scaled = *f * (frac.size() == 1 ? 100u : frac.size() == 2 ? 10u : 1u);
  }
  auto hz = read_u32_digits(int_part);
  if (!hz) return refuse;
  std::uint64_t milli = static_cast<std::uint64_t>(*hz) * 1000 + scaled;
  if (milli > UINT32_MAX || milli == 0) return refuse;
  r.refresh_millihertz = static_cast<std::uint32_t>(milli);
  return r;
}

namespace {

// Decimal number with any count of digits (leading zeros allowed), within `max`.
std::optional<std::uint64_t> read_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// Four decimal parts 0..255 without leading zeros.
bool parse_ipv4(std::string_view s, std::array<std::uint8_t, 16>& out) {
  for (int part = 0; part < 4; ++part) {
    std::size_t n = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    auto v = read_decimal(s.substr(0, n), 255);
    if (!v) return false;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(*v);
    s.remove_prefix(n);
    if (part < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

bool parse_ipv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  if (s.empty() || s.size() > 45) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ':' || c == '.';
    if (!ok) return false;
  }
  std::string z(s);
  in6_addr a{};
  if (inet_pton(AF_INET6, z.c_str(), &a) != 1) return false;
  std::memcpy(out.data(), &a, 16);
  return true;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress sa;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    if (std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
      auto zone = read_decimal(inside.substr(pct + 1), UINT32_MAX);
      if (!zone) return std::nullopt;
      sa.scope_id = static_cast<std::uint32_t>(*zone);
      inside = inside.substr(0, pct);
    }
    if (!parse_ipv6(inside, sa.addr)) return std::nullopt;
    sa.v6 = true;
    port_text = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !parse_ipv4(text.substr(0, colon), sa.addr))
      return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  auto port = read_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  sa.port = static_cast<std::uint16_t>(*port);
  return sa;
}

namespace {

std::string format_ipv6(const std::array<std::uint8_t, 16>& a) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  // The longest run of two or more zero groups is written "::" (the first of equals).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::string SocketAddress::to_string() const {
  if (!v6) return fmt::format("{}.{}.{}.{}:{}", addr[0], addr[1], addr[2], addr[3], port);
  std::string zone = scope_id ? fmt::format("%{}", scope_id) : std::string();
  return fmt::format("[{}{}]:{}", format_ipv6(addr), zone, port);
}

std::expected<std::optional<RelayOverride>, AppError> parse_relay_override(std::string_view text) {
  std::string_view t = config::trim_unicode(text);
  if (t.empty()) return std::optional<RelayOverride>{};
  auto refuse = [&] {
    return std::unexpected(
        AppError::value("rendezvous.relay_override",
                        quote_text(t) + ": нужен host:port с портом 1–65535 (IPv6: [::1]:7400)"));
  };
  std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return refuse();
  std::string_view host = t.substr(0, colon), port_text = t.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    std::array<std::uint8_t, 16> a{};
    if (!parse_ipv6(host.substr(1, host.size() - 2), a)) return refuse();
  } else {
    bool alnum = false;
    for (char c : host) {
      bool letter_digit =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!letter_digit && c != '-' && c != '.' && c != '_') return refuse();
      alnum = alnum || letter_digit;
    }
    if (!alnum) return refuse();
  }
  auto port = read_decimal(port_text, 65535);
  if (!port || *port == 0) return refuse();
  return std::optional<RelayOverride>{
      RelayOverride{std::string(host), static_cast<std::uint16_t>(*port)}};
}

}  // namespace zv::app

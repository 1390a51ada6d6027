// The value syntaxes of the viewer's output lines and the readers of one field from a line's
// pairs. Every syntax is checked by hand before anything is converted: the standard
// conversions accept more (a sign where none may stand, "nan(…)") or report less (an overflow
// where the line means infinity) than the lines allow.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "zv/client_shell/protocol.hpp"
#include "zv/text/utf8.hpp"

namespace zv::client_shell {

namespace {

// A plain range test, independent of the locale. A byte of a multi-byte character may be negative
// as a char and is then simply no digit, where std::isdigit would be undefined.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// The empty check is needed because all_of holds for an empty range. Without it "" and a lone "+"
// would get past the syntax check.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}
// -1 marks a character that is no hexadecimal digit, so callers test the sign before they use the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from_chars stops quietly at the first character it cannot use, so success needs both no error
// and an end at the last character. A value too large for T gives nullopt instead of wrapping:
// "4294967296" has no 32-bit result.
template <class T>
std::optional<T> digits_value(std::string_view s, int base = 10) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unsigned decimal: digits with at most one "+" in front; the value within T.
template <class T>
std::optional<T> unsigned_decimal(std::string_view s) {
  // from_chars takes no "+", so it is removed here, and just once: "++1" becomes "+1", which
  // all_digits refuses.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  return digits_value<T>(s);
}

// The prefix is required, as "31" would otherwise be read as hexadecimal. It is cut off before the
// conversion because from_chars does not know it in base 16.
template <class T>
std::optional<T> hexadecimal(std::string_view s) {
  // The size test comes first: it makes s[0] and s[1] readable and leaves at least one character
  // after the prefix, so the all_of below never passes on an empty range.
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  s.remove_prefix(2);
  if (!std::all_of(s.begin(), s.end(), [](char c) { return hex_value(c) >= 0; }))
    return std::nullopt;
  return digits_value<T>(s, 16);
}

// Reads the magnitude in 64 bits and checks the range by sign, since the negative side reaches one
// further: "-2147483648" is accepted, "2147483648" is not.
std::optional<std::int32_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  const auto magnitude = digits_value<std::uint64_t>(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    if (*magnitude > 2147483648ull) return std::nullopt;
    // The negation happens in 64 bits because 2147483648 itself does not fit std::int32_t; just
    // the negated value does.
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  }
  if (*magnitude > 2147483647ull) return std::nullopt;
  return static_cast<std::int32_t>(*magnitude);
}

// Folds ASCII letters alone. The sizes are compared first because this form of std::equal reads as
// many characters from b as a has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The last pair with `key`, when its value is usable at all (not empty, not "-").
std::optional<std::string_view> last_value(const PairList& pairs, std::string_view key) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first != key) continue;
    // An unusable last pair ends the search instead of falling back to an earlier one: "width=800
    // width=-" has no width.
    if (it->second.empty() || it->second == "-") return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

bool is_bidi_format(long c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
bool is_control(long c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// Splits each item at its first "=", so "key=a=b" gives "a=b", and skips items without one.
// Duplicates stay in line order, which last_value relies on. The pairs refer to the text of
// `rest`, which must outlive them.
PairList pair_list(std::string_view rest) {
  PairList pairs;
  // Room for 16 pairs up front keeps an ordinary line at one allocation; a longer line makes the
  // list grow.
  pairs.reserve(16);
  const auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && separator(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !separator(rest[i])) ++i;
    if (i == start) break;
    const std::string_view item = rest.substr(start, i - start);
    const auto eq = item.find('=');
    // No reader asks for an empty key: such a pair is no pair at all.
    if (eq != std::string_view::npos && eq > 0)
      pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return pairs;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return unsigned_decimal<std::uint32_t>(text);
}
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return unsigned_decimal<std::uint64_t>(text);
}
std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
  return hexadecimal<std::uint32_t>(text);
}
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  return hexadecimal<std::uint64_t>(text);
}

// Walks the syntax by hand, then converts the text without its sign, which from_chars would refuse
// when it is "+". The sign is multiplied back in at the end, so infinities and zeros carry it too.
std::optional<double> parse_f64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // copysign sets the sign bit directly; multiplying a NaN by -1 is not sure to do so.
  if (equals_ignoring_case(s, "nan"))
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  // Digits with an optional fraction (".5", "5." and "5.25"), then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  // The index of the point, or the end of the integer digits when there is none. The out-of-range
  // branch measures digit positions from it.
  const std::size_t point = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side is enough, so ".5" and "5." pass while "." and "e5" end here.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) {
      // Stops adding digits once the value reaches 100000, so it stays at 999999 or below and
      // cannot overflow. The remaining digits are still consumed, as the whole text must match.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) return sign * v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: too large is infinite, too small is zero. The decimal exponent of the first
  // digit that is not zero tells which.
  long long magnitude = std::numeric_limits<long long>::min();
  for (std::size_t k = 0; k < mantissa_end; ++k) {
    if (s[k] == '.' || s[k] == '0') continue;
    // The power of ten of that digit: in "123e400" the point is at 3 and k is 0, giving 2; in
    // "0.001e-400" the point is at 1 and k is 4, giving -3.
    magnitude =
        k < point ? static_cast<long long>(point - k - 1) : -static_cast<long long>(k - point);
    break;
  }
  // No digit other than zero was found, so the value is zero whatever the exponent. Returning here
  // also keeps the minimum out of the addition below, which a negative exponent would overflow.
  if (magnitude == std::numeric_limits<long long>::min()) return sign * 0.0;
  // Range errors lie hundreds of powers away from 1, so the sign of the sum decides: "1e400" gives
  // 400 and infinity, "1e-400" gives -400 and zero.
  return magnitude + exponent > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
}

// A "+" stays a plus. UTF-8 is checked on the finished result, since one character can span
// several escapes, as in "caf%C3%A9".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two hexadecimal digits must follow.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The digit counts are checked before the conversion, which would also take an exponent: "6e1" and
// "60.0000" are refused although both mean 60. The accepted range is above 0 up to and including
// 1000.
std::optional<double> parse_rate(std::string_view text) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  if (whole.empty() || whole.size() > 4 || !all_digits(whole)) return std::nullopt;
  if (dot != std::string_view::npos) {
    const std::string_view frac = text.substr(dot + 1);
    if (frac.empty() || frac.size() > 3 || !all_digits(frac)) return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!(v > 0) || v > 1000) return std::nullopt;
  return v;
}

std::optional<HostMode> parse_host_mode(std::string_view text) {
  const auto at = text.find('@');
  const std::string_view size = text.substr(0, at);
  const auto x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  // The length limit applies before the value, so "016384" is refused for its six characters. A
  // second "x" ends up in the height and fails the digit check.
  const auto side = [](std::string_view s) -> std::optional<std::uint32_t> {
    if (s.empty() || s.size() > 5 || !all_digits(s)) return std::nullopt;
    const auto v = digits_value<std::uint32_t>(s);
    if (!v || *v < 1 || *v > 16384) return std::nullopt;
    return v;
  };
  const auto w = side(size.substr(0, x));
  const auto h = side(size.substr(x + 1));
  if (!w || !h) return std::nullopt;
  HostMode m{*w, *h, {}};
  if (at == std::string_view::npos) return m;
  std::string_view rates = text.substr(at + 1);
  for (;;) {
    const auto slash = rates.find('/');
    // With no slash left, substr takes the whole rest. A trailing or doubled slash leaves an empty
    // piece, which parse_rate refuses, and one bad rate refuses the whole mode.
    const auto r = parse_rate(rates.substr(0, slash));
    if (!r) return std::nullopt;
    m.rates.push_back(*r);
    if (slash == std::string_view::npos) break;
    rates.remove_prefix(slash + 1);
  }
  return m;
}

std::optional<HostMonitor> parse_host_monitor(std::string_view text) {
  std::string_view fields[4];
  std::size_t n = 0;
  for (std::size_t start = 0;;) {
    const auto colon = text.find(':', start);
    // Tested before the store, so a fifth field is refused instead of written past the array. A
    // colon inside the name must therefore arrive as "%3A".
    if (n == 4) return std::nullopt;
    fields[n++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (n != 4) return std::nullopt;
  const std::string_view id = fields[0];
  if (id.empty() || id.size() > 3 || !all_digits(id) || id.front() == '0') return std::nullopt;
  const auto id_value = digits_value<std::uint32_t>(id);
  if (!id_value || *id_value < 1 || *id_value > 255) return std::nullopt;
  // parse_host_mode would accept rates after the size, but a monitor entry carries a size alone.
  if (fields[1].find('@') != std::string_view::npos) return std::nullopt;
  const auto mode = parse_host_mode(fields[1]);
  if (!mode) return std::nullopt;
  HostMonitor m;
  m.id = *id_value;
  m.width = mode->width;
  m.height = mode->height;
  const std::string_view flags = fields[2];
  if (flags == "p") {
    m.primary = true;
  } else if (flags == "v") {
    m.virtual_display = true;
  } else if (flags == "pv") {
    m.primary = m.virtual_display = true;
  } else if (flags != "-") {
    return std::nullopt;
  }
  // Compared before decoding: a bare "-" means no name, while "%2D" gives a monitor really named
  // "-".
  if (fields[3] == "-") return m;
  auto decoded = percent_decode(fields[3]);
  if (!decoded) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = 0; i < decoded->size();) {
    const std::size_t at = i;
    // decode_utf8 moves i past the character, which is why the loop has no step of its own; i - at
    // is then its length in bytes.
    const long c = text::decode_utf8(*decoded, i);
    // Direction marks are dropped before the count, so they do not use up any of the 32 characters
    // a name may have.
    if (is_bidi_format(c)) continue;
    if (c < 0 || is_control(c) || ++count > 32) return std::nullopt;
    m.name.append(*decoded, at, i - at);
  }
  return m;
}

std::optional<std::uint32_t> pair_u32(const PairList& pairs, std::string_view key) {
  const auto v = last_value(pairs, key);
  return v ? parse_u32(*v) : std::nullopt;
}
std::optional<std::uint64_t> pair_u64(const PairList& pairs, std::string_view key) {
  const auto v = last_value(pairs, key);
  return v ? parse_u64(*v) : std::nullopt;
}
std::optional<std::string> pair_text(const PairList& pairs, std::string_view key) {
  const auto v = last_value(pairs, key);
  if (!v) return std::nullopt;
  return std::string(*v);
}
// An empty optional equals neither text, so a missing flag and one such as "yes" both give
// nullopt, never false.
std::optional<bool> pair_flag(const PairList& pairs, std::string_view key) {
  const auto v = last_value(pairs, key);
  if (v == "1") return true;
  if (v == "0") return false;
  return std::nullopt;
}
std::optional<double> pair_f64(const PairList& pairs, std::string_view key) {
  const auto v = last_value(pairs, key);
  return v ? parse_f64(*v) : std::nullopt;
}
// Needs exactly four comma-separated signed numbers. An empty part, as in "1,,3,4", fails in
// signed_decimal, and a fifth is refused before it could be stored.
std::optional<ViewerRect> pair_rect(const PairList& pairs, std::string_view key) {
  const auto v = last_value(pairs, key);
  if (!v) return std::nullopt;
  std::int32_t parts[4];
  std::size_t n = 0;
  std::string_view rest = *v;
  for (;;) {
    if (n == 4) return std::nullopt;
    const auto comma = rest.find(',');
    const auto part = signed_decimal(rest.substr(0, comma));
    if (!part) return std::nullopt;
    parts[n++] = *part;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (n != 4) return std::nullopt;
  return ViewerRect{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace zv::client_shell

#include "zv/text/utf8.hpp"

namespace zv::text {

namespace {

// The length of the sequence a lead byte begins: 1 for ASCII, 2 to 4, or 0 for a byte that
// begins none (a continuation byte, C0, C1, F5 and above).
std::size_t sequence_length(unsigned char b0) noexcept {
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) return 3;
  if (b0 >= 0xF0 && b0 <= 0xF4) return 4;
  return 0;
}

// How many bytes of the `len`-byte sequence at `s[i]` are well formed (1 to `len`): the second
// byte's range excludes overlong forms, surrogates and values above U+10FFFF, every later byte
// is 80..BF. Fewer than `len` ends at the first byte that does not fit or at the text's end.
std::size_t well_formed_part(std::string_view s, std::size_t i, std::size_t len) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const unsigned char lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  std::size_t taken = 1;
  while (taken < len && i + taken < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + taken]);
    const bool fits = taken == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
    ++taken;
  }
  return taken;
}

}  // namespace

long decode_utf8(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (s.size() - i < len) {
    ++i;
    return -1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode_utf8(s, i) < 0) return false;
  }
  return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Utf8Error> find_utf8_error(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[i]));
    if (len == 1) {
      ++i;
      continue;
    }
    if (len == 0) return Utf8Error{i, 1};
    const std::size_t taken = well_formed_part(s, i, len);
    if (taken == len) {
      i += len;
    } else if (i + taken == s.size()) {
      return Utf8Error{i, std::nullopt};
    } else {
      return Utf8Error{i, taken};
    }
  }
  return std::nullopt;
}

bool is_unicode_space(long c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    const long c = decode_utf8(s, next);
    if (c < 0 || !is_unicode_space(c)) break;
    start = next;
  }
  // Trailing: step back to the start of the last character and test it.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
           end - begin < 4)
      --begin;
    std::size_t probe = begin;
    const long c = decode_utf8(s, probe);
    if (c < 0 || probe != end || !is_unicode_space(c)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) {
  return std::string(trim_unicode_space(s));
}

std::string truncate_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  static constexpr std::string_view kEllipsis = "\u2026";
  std::size_t cut = max_bytes >= kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  // A continuation byte (10xxxxxx) never starts a character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  out.reserve(cut + kEllipsis.size());
  out.append(s.substr(0, cut));
  out.append(kEllipsis);
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\uFFFD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(b0);
    const std::size_t taken = len == 0 ? 1 : well_formed_part(s, i, len);
    if (len != 0 && taken == len) {
      out.append(s.substr(i, len));
    } else {
      out.append(kReplacement);  // one for the whole ill-formed part
    }
    i += taken;
  }
  return out;
}

}  // namespace zv::text

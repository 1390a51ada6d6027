/*
 * Walks the text one decoded character at a time, so C1 controls are recognised by code point and
 * a character that needs no escape is copied as its original bytes.
 */
#include "zv/text/quote.hpp"

#include <cstdio>

#include "zv/text/utf8.hpp"

namespace zv::text {

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const long c = decode_utf8(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "\\u{%lx}", c < 0 ? 0xFFFDL : c);
      out += buf;
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

}  // namespace zv::text

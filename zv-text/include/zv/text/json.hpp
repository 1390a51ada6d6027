#pragma once
// The JSON string form of a text, written one way for every writer of JSON text: the protocol's
// records (zv-control) and the desktop application's answers and page records.
//
//   std::string q = zv::text::json_quote("a\"b\n");        // "\"a\\\"b\\n\""
//   zv::text::write_json_string(secret, [&](std::string_view run) { sink.put(run); });

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::text {

// `text` in double quotes with '"', '\\' and the C0 controls escaped ("\b", "\f", "\n", "\r",
// "\t", the others as "\u00xx" in lower-case hex); every other byte as it is, so a text that is
// not UTF-8 stays so. The quoted form goes out through `put` in runs of the text itself, never
// through a copy (texts that must be wiped pass through here).
template <typename Put>
void write_json_string(std::string_view text, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  put(std::string_view("\""));
  std::size_t plain = 0;  // start of the run of bytes written as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (i > plain) put(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        put(std::string_view("\\\""));
        break;
      case '\\':
        put(std::string_view("\\\\"));
        break;
      case '\b':
        put(std::string_view("\\b"));
        break;
      case '\f':
        put(std::string_view("\\f"));
        break;
      case '\n':
        put(std::string_view("\\n"));
        break;
      case '\r':
        put(std::string_view("\\r"));
        break;
      case '\t':
        put(std::string_view("\\t"));
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(esc, sizeof esc));
      }
    }
  }
  if (text.size() > plain) put(text.substr(plain));
  put(std::string_view("\""));
}

// The same form as a string of its own, always valid UTF-8: each ill-formed part becomes U+FFFD
// first (to_valid_utf8).
std::string json_quote(std::string_view text);

}  // namespace zv::text

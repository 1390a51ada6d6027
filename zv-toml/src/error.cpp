// Display of reading errors: line and column of a byte offset and the five-line block.

#include <fmt/format.h>

#include <algorithm>

#include "zv/toml/toml.hpp"

namespace zv::toml {

namespace {
// True for bytes of the form 10xxxxxx, which continue a UTF-8 character; line_column skips them so
// that a two-byte é advances the column by one.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn lc;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lc.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    if (!is_continuation(text[i])) ++lc.column;
  }
  return lc;
}

std::string render_error(std::string_view text, Span span, std::string_view message) {
  std::size_t begin = std::min(span.begin, text.size());
  LineColumn lc = line_column(text, begin);
  // The search begins one byte back, so an error on a newline itself is shown on the line that
  // newline ends. Zero is handled apart because begin - 1 would wrap around.
  std::size_t nl = begin == 0 ? std::string_view::npos : text.rfind('\n', begin - 1);
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line_end = text.find('\n', begin);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  if (line.ends_with('\r')) line.remove_suffix(1);

  std::string number = std::to_string(lc.line);
  std::string pad(number.size() + 1, ' ');
  std::size_t end = std::max(span.end, span.begin);
  // A span that runs over several lines is underlined up to the end of its first line: bytes 4 to
  // 9 on a line ending at 6 give two carets.
  std::size_t stop = std::min(end, line_start + line.size());
  std::size_t carets = stop > begin ? stop - begin : 0;
  carets = std::max<std::size_t>(carets, 1);

  std::string out = fmt::format("TOML parse error at line {}, column {}\n", lc.line, lc.column);
  out += pad;
  out += "|\n";
  out += number;
  out += " | ";
  out += line;
  out += '\n';
  out += pad;
  out += '|';
  // The pad matches the width of the number and its blank, so column 1 puts the caret under the
  // first character.
  out.append(lc.column, ' ');
  out.append(carets, '^');
  out += '\n';
  out += message;
  out += '\n';
  return out;
}

}  // namespace zv::toml

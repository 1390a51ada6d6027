/*
 * Repairs ill-formed UTF-8 where needed, then collects the escaped runs in one string.
 */
#include "zv/text/json.hpp"

#include "zv/text/utf8.hpp"

namespace zv::text {

std::string json_quote(std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    // The view now points into repaired, which must outlive this block.
    text = repaired;
  }
  std::string out;
  out.reserve(text.size() + 2);
  write_json_string(text, [&out](std::string_view run) { out += run; });
  return out;
}

}  // namespace zv::text

#include "corvane/i18n/utf16_units.hpp"

#include "zv/text/unicode.hpp"
#include "zv/text/utf8.hpp"

namespace corvane {

std::string cut_to_utf16_units(std::string_view utf8, std::size_t max_units) {
  std::string out;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t at = i;
    const long cp = zv::text::decode_utf8(utf8, i);
    const std::size_t need = cp > 0xFFFF ? 2 : 1;
    if (units + need > max_units) break;
    units += need;
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(utf8.substr(at, i - at));
    }
  }
  return out;
}

}  // namespace corvane

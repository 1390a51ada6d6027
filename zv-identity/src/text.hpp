#pragma once
// Text helpers of the identity code, from the shared text library.

#include "zv/text/quote.hpp"
#include "zv/text/utf8.hpp"

namespace zv::identity::detail {

using zv::text::decode_utf8;
using zv::text::is_valid_utf8;
using zv::text::trim_unicode_space;
inline std::string quoted(std::string_view s) {
  return zv::text::debug_quote(s);
}

}  // namespace zv::identity::detail

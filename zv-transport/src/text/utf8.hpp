#pragma once
// UTF-8 validity of outside text (files, environment values).

#include <string_view>

#include "zv/text/utf8.hpp"

namespace zv::transport {

inline bool valid_utf8(std::string_view s) {
  return zv::text::is_valid_utf8(s);
}

}  // namespace zv::transport

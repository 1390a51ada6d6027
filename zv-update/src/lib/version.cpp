#include <fmt/format.h>

#include "zv/update/types.hpp"

namespace zv::update {

std::string version_text(const Version& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

}  // namespace zv::update

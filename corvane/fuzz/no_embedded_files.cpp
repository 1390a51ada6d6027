// The fuzz targets of the control client carry none of the pages: the catalogues are empty and
// a message renders as its key.
#include "corvane/context/embedded_files.hpp"

namespace corvane::context {

std::optional<std::string> embedded_file(std::string_view) {
  return std::nullopt;
}

}  // namespace corvane::context

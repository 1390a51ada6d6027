/*
 * Formats a failed call as one line, such as "open: 0x0000002A" for code 42, or "open: text
 * (0x0000002A)" with a description.
 */
#include "corvane/desktop/file_dialog_error.hpp"

#include <fmt/format.h>

namespace corvane {

std::string file_dialog_error_text(std::string_view call, std::uint32_t code,
                                   std::optional<std::string_view> description) {
  if (description) return fmt::format("{}: {} (0x{:08X})", call, *description, code);
  return fmt::format("{}: 0x{:08X}", call, code);
}

}  // namespace corvane

/*
 * Builds one error value from a failed system call or CSV step and renders it as a short sentence
 * or a structured debug form. An I/O error's detail text is composed once, at construction, while
 * a CSV error keeps the caller's text as it came. The kind then selects the wording and the nested
 * part.
 */
#include <fmt/format.h>

#include "zv/metrics/error.hpp"
#include "zv/text/quote.hpp"

namespace zv::metrics {

MetricsError MetricsError::io(std::error_code ec) {
  return MetricsError{Kind::Io, ec.value(), io_error_text(ec)};
}

std::string io_error_text(std::error_code ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

MetricsError MetricsError::csv(std::string detail, int os_code) {
  return MetricsError{Kind::Csv, os_code, std::move(detail)};
}

std::string MetricsError::text() const {
  return kind == Kind::Io ? fmt::format("ошибка ввода-вывода: {}", detail)
                          : fmt::format("ошибка CSV: {}", detail);
}

std::string MetricsError::debug(bool alternate) const {
  const std::string_view variant = kind == Kind::Io ? "Io" : "Csv";
  std::string nested;
  if (kind == Kind::Io) {
    // `detail` already ends in "(os error N)", so the bare message is looked up again from the
    // code; otherwise the code would appear twice.
    const std::string message = std::error_code(os_code, std::generic_category()).message();
    // The inner indents allow for the wrapper added at the end: fields at eight spaces, closing
    // brace at four.
    nested = alternate ? fmt::format("Os {{\n        code: {},\n        message: {},\n    }}",
                                     os_code, zv::text::debug_quote(message))
                       : fmt::format("Os {{ code: {}, message: {} }}", os_code,
                                     zv::text::debug_quote(message));
  } else {
    nested = alternate ? fmt::format("Error {{\n        code: {},\n        message: {},\n    }}",
                                     os_code, zv::text::debug_quote(detail))
                       : fmt::format("Error {{ code: {}, message: {} }}", os_code,
                                     zv::text::debug_quote(detail));
  }
  if (alternate) return fmt::format("{}(\n    {},\n)", variant, nested);
  return fmt::format("{}({})", variant, nested);
}

}  // namespace zv::metrics

#pragma once
// The error of the metrics file writer.
#include <string>
#include <system_error>

namespace zv::metrics {

struct MetricsError {
  enum class Kind { Io, Csv };
  Kind kind = Kind::Io;
  // The operating-system error behind the failure (0 when the CSV writer failed on its own).
  int os_code = 0;
  // The nested error's own text (the system's message, or the CSV writer's text).
  std::string detail;

  static MetricsError io(std::error_code ec);
  static MetricsError csv(std::string detail, int os_code = 0);

  // "ошибка ввода-вывода: …" / "ошибка CSV: …"
  std::string text() const;
  // Structured form: Io(Os { code: 2, message: "…" }) / Csv(Error { code: 0, message: "…" });
  // the alternate form puts the nested value on an indented line of its own.
  std::string debug(bool alternate = false) const;
};

// An operating-system error as the system renders it: "<message> (os error <code>)".
std::string io_error_text(std::error_code ec);

}  // namespace zv::metrics

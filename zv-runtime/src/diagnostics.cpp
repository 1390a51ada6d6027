/*
 * Passes log messages to one process-wide sink and words the error of a thread that failed to
 * start. While no sink is set, messages are dropped.
 */
#include "zv/runtime/diagnostics.hpp"

#include <atomic>

#include "zv/runtime/runtime_error.hpp"

namespace zv::runtime {
namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}  // namespace

void set_diagnostic_sink(DiagnosticSink sink) noexcept {
  g_sink.store(sink, std::memory_order_release);
}

void diagnostic(DiagnosticLevel level, std::string_view target, std::string_view message,
                std::string_view detail) noexcept {
  if (auto sink = g_sink.load(std::memory_order_acquire)) {
    try {
      sink(level, target, message, detail);
    } catch (...) {  // a failing log never takes the caller down
    }
  }
}

std::string RuntimeError::message() const {
  std::string text = "поток «" + thread + "» не запущен: " + call + ": ";
  // In these categories the value is an errno number, so it is shown too: 11 adds "(os error 11)".
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    text += code.message() + " (os error " + std::to_string(code.value()) + ")";
  else
    text += code.message();
  return text;
}

}  // namespace zv::runtime

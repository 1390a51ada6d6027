#pragma once
// Notes of the run time for the program's log: a thread priority the system refused, a task
// that ended with an unexpected exception. The run time sits below logging, so the program
// hands it a sink at start-up; without one the notes are dropped.
//
//   zv::runtime::set_diagnostic_sink([](auto level, auto target, auto message, auto detail) {
//     ... forward to the log at `level` with `detail` as a field ...
//   });
#include <cstdint>
#include <string_view>

namespace zv::runtime {

enum class DiagnosticLevel : std::uint8_t { debug, warn };

using DiagnosticSink = void (*)(DiagnosticLevel level, std::string_view target,
                                std::string_view message, std::string_view detail);

// Installs the sink (nullptr: none). Safe to call from any thread.
void set_diagnostic_sink(DiagnosticSink sink) noexcept;

// Hands a note to the installed sink.
void diagnostic(DiagnosticLevel level, std::string_view target, std::string_view message,
                std::string_view detail) noexcept;

}  // namespace zv::runtime

// libFuzzer target: the viewer's output as the desktop application reads it. The input is a
// run of lines (split at line feeds), each decoded and applied to one session model, every
// other one also kept as a standard-error line; the model's exit message is made at the end.
// What must hold: every line gives exactly one event of the known kinds, nothing crashes or
// reads out of bounds, the recent lines never pass their limit, and the exit resets the phase.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zv/client_shell/model.hpp"
#include "zv/client_shell/protocol.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::client_shell;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  SessionModel m = start_connecting(reset_idle(), size % 2 == 0);
  MonoTime now{};
  std::size_t start = 0, n = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    const std::string_view line = input.substr(start, end - start);
    const ViewerEvent e = decode_viewer_line(line);
    check(e.index() < std::variant_size_v<ViewerEvent>);
    apply(m, e, now);
    if (++n % 2 == 0) push_recent_line(m, line);
    check(m.recent_lines.size() <= kRecentLines);
    (void)status_message(m, now);
    now += std::chrono::milliseconds(700);
    if (n % 7 == 0) begin_closing(m);
    start = end + 1;
  }
  (void)viewer_exit_message(m, static_cast<std::int32_t>(size % 20) - 2);
  check(m.phase == SessionPhase::Idle && m.recent_lines.size() <= kRecentLines);
  return 0;
}

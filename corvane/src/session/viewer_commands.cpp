#include "corvane/session/viewer_commands.hpp"

#include "corvane/session/viewer_process.hpp"

namespace corvane::session {

void set_viewer_ui_text(Session& session, std::vector<std::string> lines) {
  auto rec = session.lock();
  if (rec->viewer) {
    for (const auto& line : lines) (void)write_viewer_line(*rec->viewer, line);
  }
  rec->ui_text_lines = std::move(lines);
}

}  // namespace corvane::session

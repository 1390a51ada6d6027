#pragma once
// Lines the application writes to the running viewer's standard input, each under the session
// lock (so lines of different threads never interleave).
#include <string>
#include <vector>

#include "corvane/session/session.hpp"

namespace corvane::session {

// Keeps the "ui_text" lines for every viewer started later (they are its first lines) and
// writes them to the running one, if any, whatever its contract or phase; failures are ignored.
void set_viewer_ui_text(Session& session, std::vector<std::string> lines);

}  // namespace corvane::session

#pragma once
// Folders of the application.
#include <filesystem>
#include <optional>

namespace corvane {

// The viewer's and the application's log folder: "$XDG_DATA_HOME/zv/client-logs", else
// "$HOME/.local/share/zv/client-logs"; nothing without either.
std::optional<std::filesystem::path> client_logs_dir();

}  // namespace corvane

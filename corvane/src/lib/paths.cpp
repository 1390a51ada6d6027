#include "corvane/core/paths.hpp"

#include <cstdlib>

namespace corvane {

std::optional<std::filesystem::path> client_logs_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::filesystem::path(data) / "zv" / "client-logs";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local/share/zv/client-logs";
  return std::nullopt;
}

}  // namespace corvane

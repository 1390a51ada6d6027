// zv-probe-viewer: a small viewer for the tests and for trying a host by hand.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/probe/viewer.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = zv::probe::parse_command_line(args, std::getenv("ZV_CLIENT_PIN"));
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return static_cast<int>(zv::probe::ProbeExit::Usage);
  }
  // The libraries' own records (the path layer's, for one) go to standard error when ZV_LOG
  // asks for them; by default only errors.
  zv::app::LogSettings log;
  log.filter = "error";
  auto guard = zv::app::init_logging(log, "zv-probe-viewer");
  if (!guard) std::fprintf(stderr, "%s\n", guard.error().display().c_str());
  const auto exit = zv::probe::run_probe(*options, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  return static_cast<int>(exit);
}

// zv-service-manager: the supervisor of the file-backed service table, for machines that
// systemd does not run.
//
//   zv-service-manager [--table DIR] [--run-dir DIR]
#include <cstdio>
#include <string_view>

#include "zv/platform/service_supervisor.hpp"

int main(int argc, char** argv) {
  zv::platform::SupervisorOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--table" || a == "--run-dir") && i + 1 < argc) {
      (a == "--table" ? options.table : options.run_dir) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "usage: zv-service-manager [--table DIR] [--run-dir DIR]\n");
    return 2;
  }
  return zv::platform::run_service_supervisor(options);
}

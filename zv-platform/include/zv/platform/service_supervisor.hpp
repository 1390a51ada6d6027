#pragma once
// The supervisor of the file-backed service table (the program `zv-service-manager`): it reads
// the entries "<table>/<name>.json", starts the automatic ones, serves start, stop, query,
// control, create and delete on "<run dir>/ZV-service-manager" (only root may change
// anything; anyone may query), runs each service in its own process group with its status
// channel, and restarts a failed service after the delays of its recovery.
//
// It trusts only what root alone could have written: the table folder and every folder above
// it, and each entry, must belong to root and be writable by neither group nor others, and a
// service's program must be a root-owned regular file given by an absolute path. Anything
// else is logged and left alone.
#include <filesystem>

#include "zv/platform/service_manager.hpp"

namespace zv::platform {

struct SupervisorOptions {
  std::filesystem::path table = service_table_dir();
  std::filesystem::path run_dir;  // empty: service_run_dir()
};

// Runs until SIGINT or SIGTERM; the process's exit code.
int run_service_supervisor(const SupervisorOptions& options);

}  // namespace zv::platform

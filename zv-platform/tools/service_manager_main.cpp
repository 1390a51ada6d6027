// zv-service-manager: the supervisor of the file-backed service table, for machines that
// systemd does not run, and its client.
//
//   zv-service-manager [--table DIR] [--run-dir DIR]     runs the supervisor
//   zv-service-manager start NAME [ARG…]                 starts a service, with arguments
//   zv-service-manager stop|query NAME                   asks the running supervisor
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zv/platform/local_pipe.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/service_supervisor.hpp"

namespace {

constexpr const char* kUsage =
    "usage: zv-service-manager [--table DIR] [--run-dir DIR]\n"
    "       zv-service-manager start NAME [ARG...]\n"
    "       zv-service-manager stop|query NAME\n";

int fail(const zv::platform::ServiceMgrError& e) {
  std::string text = e.message();
  if (e.kind == zv::platform::ServiceMgrError::Kind::Os)
    text += ": " + zv::platform::os_error_text(e.code);
  std::fprintf(stderr, "zv-service-manager: %s\n", text.c_str());
  return 1;
}

int client(std::string_view op, const std::string& name, const std::vector<std::string>& args) {
  auto mgr = zv::platform::file_service_manager(zv::platform::service_run_dir());
  if (op == "start") {
    // The arguments after the name replace the service's own command line for this start.
    if (auto r = mgr->start(name, args); !r) return fail(r.error());
    return 0;
  }
  if (op == "stop") {
    auto r = mgr->stop(name);
    if (!r) return fail(r.error());
    return *r == 0 ? 0 : 1;
  }
  auto q = mgr->query(name);
  if (!q) return fail(q.error());
  std::printf("state=%u controls=0x%x exit=%u/%u pid=%u\n", q->state, q->controls_accepted,
              q->exit_code, q->specific_exit_code, q->pid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3) {
    const std::string_view op = argv[1];
    if (op == "start") return client(op, argv[2], std::vector<std::string>(argv + 3, argv + argc));
    if (argc == 3 && (op == "stop" || op == "query")) return client(op, argv[2], {});
  }
  zv::platform::SupervisorOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--table" || a == "--run-dir") && i + 1 < argc) {
      (a == "--table" ? options.table : options.run_dir) = argv[++i];
      continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  return zv::platform::run_service_supervisor(options);
}

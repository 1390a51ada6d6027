// A service for the service-table tests, and a client that runs the table's requests under
// whatever identity it was started with.
//
//   zv-fake-service serve LOG [fail] [ignore-stop]
//       reports START_PENDING, RUNNING (accepting Stop, SessionChange and Preshutdown),
//       writes each control it gets to LOG ("control <code> <event> <session>"), and on Stop
//       reports STOP_PENDING and STOPPED (1066/1 and exit 1 with `fail`). With `ignore-stop`
//       it answers Stop and goes on running; with `start-only` it reports START_PENDING and
//       nothing more, accepting no control, until it is killed. With `linger` its process
//       ends two seconds after it reported STOPPED, as a service that still tears its work
//       down does. First of all it writes the
//       arguments it was started with to LOG ("args A|B|…", or "args-refused <why>").
//   zv-fake-service client RUN_DIR OP [NAME]
//       prints "ok" or the error's word and exits 0, or 10 for "access denied", 11 otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "zv/platform/service_manager.hpp"

namespace p = zv::platform;

namespace {

int serve(int argc, char** argv) {
  const std::string log = argv[2];
  bool fail = false;
  bool ignore_stop = false;
  bool start_only = false;
  bool linger = false;
  for (int i = 3; i < argc; ++i) {
    linger = linger || std::string_view(argv[i]) == "linger";
    start_only = start_only || std::string_view(argv[i]) == "start-only";
    fail = fail || std::string_view(argv[i]) == "fail";
    ignore_stop = ignore_stop || std::string_view(argv[i]) == "ignore-stop";
  }
  auto host = p::ServiceHost::attach("ZV-Test");
  if (!host) {
    std::fprintf(stderr, "fake service: %s\n", host.error().message().c_str());
    return 3;
  }
  {
    std::ofstream out(log, std::ios::app);
    if (!host->start_arguments_refused().empty()) {
      out << "args-refused " << host->start_arguments_refused() << '\n';
    } else {
      std::string joined;
      for (const auto& a : host->start_arguments()) (joined.empty() ? joined : joined += '|') += a;
      out << "args " << joined << '\n';
    }
  }
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  auto handler = [&](const p::ServiceControl& c) -> std::uint32_t {
    {
      std::ofstream out(log, std::ios::app);
      out << "control " << c.code << ' ' << c.event_type << ' ' << c.session_id << '\n';
    }
    if (c.code == p::service_control::kStop && !ignore_stop) {
      std::lock_guard lk(m);
      stop = true;
      cv.notify_all();
    }
    return c.code == p::service_control::kPause ? p::service_control::kNotImplemented
                                                : p::service_control::kNoError;
  };
  auto body = [&] {
    (void)host->report({.state = p::service_state::kStartPending, .wait_hint_ms = 30000});
    if (start_only) {
      std::unique_lock lk(m);
      cv.wait(lk, [] { return false; });
    }
    (void)host->report({.state = p::service_state::kRunning, .controls_accepted = 0x181});
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return stop; });
    }
    (void)host->report({.state = p::service_state::kStopPending, .wait_hint_ms = 10000});
    (void)host->report({.state = p::service_state::kStopped,
                        .exit_code = fail ? 1066u : 0u,
                        .specific_exit_code = fail ? 1u : 0u});
    if (linger) std::this_thread::sleep_for(std::chrono::seconds(2));
  };
  if (auto d = host->dispatch(handler, body); !d) return 4;
  return fail ? 1 : 0;
}

int client(int argc, char** argv) {
  if (argc < 4) return 2;
  auto mgr = p::file_service_manager(argv[2]);
  const std::string_view op = argv[3];
  const std::string name = argc > 4 ? argv[4] : "ZV-Test";
  std::expected<void, p::ServiceMgrError> r;
  if (op == "create") {
    r = mgr->create({.name = name, .display_name = "x", .argv = {"/bin/true"}});
  } else if (op == "delete") {
    r = mgr->remove(name);
  } else if (op == "start") {
    r = mgr->start(name);
  } else if (op == "stop" || op == "control") {
    auto c = op == "stop" ? mgr->stop(name) : mgr->control(name, {.code = 4});
    if (!c) r = std::unexpected(c.error());
  } else if (op == "query") {
    auto q = mgr->query(name);
    if (!q) r = std::unexpected(q.error());
  } else {
    return 2;
  }
  if (r) {
    std::puts("ok");
    return 0;
  }
  std::puts(r.error().message().c_str());
  return r.error().kind == p::ServiceMgrError::Kind::AccessDenied ? 10 : 11;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "serve") return serve(argc, argv);
  if (argc >= 3 && std::string_view(argv[1]) == "client") return client(argc, argv);
  return 2;
}

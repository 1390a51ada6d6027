// corvane-pipe-probe: Corvane's side of the control pipe in a process of its own, for the tests
// that run it as another user in another session than the test's. It opens the service's pipe
// as the application does and prints one line per outcome:
//
//   corvane-pipe-probe hello          "level t1", or "error <message JSON>"
//   corvane-pipe-probe status         the Hello, then GetStatus: "reply <reply JSON>"
//   corvane-pipe-probe set-pin PIN    the macOS host request SetPin: "reply <type>" or "error …"
//   corvane-pipe-probe t2-config      the administrator helper's configuration read, which
//                                     demands t2: "config <revision>" or "error <text>"
#include <cstdio>
#include <string>
#include <string_view>

#include "corvane/control/hello.hpp"
#include "corvane/control/mac_host.hpp"
#include "corvane/control/pipe.hpp"
#include "corvane/host_admin/t2_calls.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace {

namespace cc = corvane::control;
namespace ctl = zv::control;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string error_line(const corvane::i18n::UiMessage& m) {
  return "error " + corvane::i18n::message_json_text(m);
}

zv::runtime::Task<int> probe(std::string_view what, std::string pin) {
  auto clock = zv::runtime::steady_task_clock();
  if (what == "set-pin") {
    // A named request: g++ 12 destroys a temporary in the operand of co_await twice.
    ctl::Request set_pin = ctl::SetPin{2, ctl::SecretText(pin)};
    auto r = co_await cc::mac_host_request(*cc::control_pipe_opener(), std::move(set_pin), *clock);
    say(r ? "reply " + std::string(ctl::reply_name(*r)) : error_line(r.error()));
    co_return 0;
  }
  auto pipe = co_await cc::open_control_pipe();
  if (!pipe) {
    say(error_line(pipe.error()));
    co_return 0;
  }
  auto level = co_await cc::control_hello(*pipe, *clock);
  if (!level) {
    say(error_line(level.error()));
    co_return 0;
  }
  say("level " + std::string(ctl::wire_name(*level)));
  if (what == "status") {
    const ctl::Request get_status = ctl::GetStatus{2};
    auto r = co_await cc::control_call(pipe->stream, get_status, *clock);
    say(r ? "reply " + ctl::reply_text(*r) : error_line(r.error()));
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (!(what == "hello" || what == "status" || what == "t2-config" ||
        (what == "set-pin" && argc > 2))) {
    std::fputs("usage: corvane-pipe-probe hello|status|t2-config|set-pin PIN\n", stderr);
    return 2;
  }
  if (what == "t2-config") {
    // The helper's read runs on a private loop of the calling thread, as its platform does it.
    auto opener = corvane::control::control_pipe_opener();
    auto clock = zv::runtime::steady_task_clock();
    auto r = corvane::host_admin::run_on_private_runtime(
        corvane::host_admin::t2_get_config(*opener, *clock));
    say(r ? "config " + r->revision : "error " + r.error());
    return 0;
  }
  auto rt = zv::runtime::Runtime::start({.name = "pipe-probe-rt", .workers = 1});
  if (!rt) return 1;
  return zv::runtime::block_on(*rt, probe(what, argc > 2 ? argv[2] : ""));
}

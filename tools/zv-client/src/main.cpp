// zv-client, the viewer stand-in of the tests: the viewer program's contract with the desktop
// application (command line, PIN in the environment, commands on standard input, tagged lines
// on standard output, exit statuses) over a real session with a real host.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/standin/client.hpp"
#include "zv/standin/command_line.hpp"
#include "zv/standin/knobs.hpp"
#include "zv/standin/record.hpp"

namespace {

std::mutex g_out_mu;

void write_line(std::FILE* f, std::string_view line) {
  std::string l(line);
  l += '\n';
  std::lock_guard lock(g_out_mu);
  std::fwrite(l.data(), 1, l.size(), f);
  std::fflush(f);
}

// The PIN is taken once, and its bytes in the process's environment block are overwritten
// before the variable goes, so that the environment shown for the process holds no digit of it.
std::optional<std::string> take_pin() {
  char* value = std::getenv("ZV_CLIENT_PIN");
  if (value == nullptr) return std::nullopt;
  std::string pin(value);
  std::memset(value, 0, std::strlen(value));
  ::unsetenv("ZV_CLIENT_PIN");
  if (pin.empty()) return std::nullopt;
  return pin;
}

// A child that keeps standard output and error open `ms` after the viewer has ended.
void hold_pipes(std::uint32_t ms) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (::fork() != 0) return;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0) {
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto pin = take_pin();
  ::signal(SIGPIPE, SIG_IGN);
  const auto env = [](const char* name) -> const char* { return std::getenv(name); };
  const zv::standin::Knobs knobs = zv::standin::read_knobs(env);
  zv::standin::Record record(knobs.record);
  const std::vector<std::string> args(argv + 1, argv + argc);
  record.line("argv " + nlohmann::json(args).dump());
  record.line(pin ? "pin present" : "pin absent");
  const auto end = [&](int code) {
    record.line("exit " + std::to_string(code));
    if (knobs.hold_pipes_ms) hold_pipes(*knobs.hold_pipes_ms);
    return code;
  };
  auto parsed = zv::standin::parse_client_args(args, knobs.old);
  if (!parsed) {
    write_line(stderr, parsed.error().text);
    return end(2);
  }
  // The libraries' own records go to standard error when ZV_LOG asks for them; by default
  // only errors.
  zv::app::LogSettings log;
  log.filter = "error";
  auto guard = zv::app::init_logging(log, "zv-client");
  if (!guard) write_line(stderr, guard.error().display());
  const zv::standin::ClientOutput output{[](std::string_view l) { write_line(stdout, l); },
                                         [](std::string_view l) { write_line(stderr, l); }};
  const int code = zv::standin::run_client(*parsed, knobs, zv::standin::places_from(env),
                                           std::move(pin), record, output);
  return end(code);
}

// ccsim: judges the session's congestion controller on a simulated bottleneck.
//
//   ccsim --all            every scenario, as one table
//   ccsim NAME...          the named scenarios
//   ccsim --series NAME    one scenario second by second
//   ccsim --log NAME       one scenario with its controllers' log records
//   ccsim --list           the scenario names and what they are

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zv/ccsim/ccsim.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: ccsim --all | ccsim NAME... | ccsim --series NAME | ccsim --log NAME | ccsim "
      "--list\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv::ccsim;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "--list") {
    for (const auto& s : all_scenarios()) fmt::print("{:<18} {}\n", s.name, s.title);
    return 0;
  }
  if (args[0] == "--series" || args[0] == "--log") {
    if (args.size() != 2) return usage();
    const Scenario sc = find_scenario(args[1]);
    if (sc.name.empty()) {
      fmt::print(stderr, "ccsim: нет сценария «{}» (список: ccsim --list)\n", args[1]);
      return 2;
    }
    FlowLog log;
    if (args[0] == "--log")
      log = [](std::string_view flow, MonoNs now, zv::transport::cc::LogLevel, std::string_view msg,
               std::span<const zv::transport::cc::LogField> fields) {
        std::string line =
            fmt::format("{:>10.3f} {} {}", static_cast<double>(now) / 1e9, flow, msg);
        for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
        fmt::print("{}\n", line);
      };
    const Result r = run(sc, log);
    fmt::print("{}\n", format_table(std::span(&r, 1)));
    if (args[0] == "--series") fmt::print("{}", format_series(sc, r));
    return 0;
  }
  std::vector<Scenario> chosen;
  if (args[0] == "--all") {
    if (args.size() != 1) return usage();
    chosen = all_scenarios();
  } else {
    for (auto a : args) {
      Scenario sc = find_scenario(a);
      if (sc.name.empty()) {
        fmt::print(stderr, "ccsim: нет сценария «{}» (список: ccsim --list)\n", a);
        return 2;
      }
      chosen.push_back(std::move(sc));
    }
  }
  std::vector<Result> results;
  for (const auto& sc : chosen) results.push_back(run(sc));
  fmt::print("{}", format_table(results));
  return 0;
}

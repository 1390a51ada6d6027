// ccsim: runs the standard bottleneck scenarios against the delay-based estimator and
// prints the figures of each.

#include <cstdio>

#include <fmt/format.h>

#include "zv/ccsim/ccsim.hpp"

int main() {
  for (const auto& sc : zv::ccsim::standard_scenarios())
    fmt::print("{}\n", zv::ccsim::format(zv::ccsim::run(sc)));
  return 0;
}

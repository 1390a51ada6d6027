#pragma once
// How busy the machine is, for tests whose timing limits grow on a loaded machine.
#include <algorithm>
#include <cstdio>
#include <thread>

namespace zv::testing {

// The machine's load over the last minute per processor (0 when it cannot be read).
inline double load_per_processor() {
  double one = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one / std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zv::testing

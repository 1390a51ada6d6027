#pragma once
// Reads back what limiters queued in a trace writer: one round written to a temporary file,
// the record lines split into their fields (the clock line left out).

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zv/testing/shared.hpp"
#include "zv/transport/scav_trace/trace_writer.hpp"

namespace zv::transport::testing {

struct TraceLine {
  char kind = 0;
  std::uint32_t conn = 0;
  std::vector<long long> f;  // f1 … f6
};

inline std::vector<TraceLine> take_trace(scav_trace::TraceWriter& w) {
  zv::testing::TempDir dir;
  const auto path = dir.path() / "trace.csv";
  std::FILE* out = std::fopen(path.c_str(), "w");
  w.write_round(out, w.started(), 0);
  std::fclose(out);
  std::ifstream in(path);
  std::vector<TraceLine> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == 'W' || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string cell;
    std::vector<std::string> cells;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    if (cells.size() != 9) continue;
    TraceLine t{cells[0][0], static_cast<std::uint32_t>(std::stoul(cells[2])), {}};
    for (std::size_t i = 3; i < 9; ++i) t.f.push_back(std::stoll(cells[i]));
    lines.push_back(t);
  }
  return lines;
}

inline std::size_t count_kind(const std::vector<TraceLine>& lines, char kind) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.kind == kind;
  return n;
}

}  // namespace zv::transport::testing

#pragma once
// The figures of a probe viewer run, the closing "итог:" line and the exit status the way
// the host ended the session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/probe/exit_codes.hpp"

namespace zv::probe {

// The exit status for the host's application close code and reason.
ProbeExit exit_for_host_close(std::uint64_t code, std::string_view reason);

struct Percentiles {
  double p50 = -1, p95 = -1, p99 = -1;
};
// Nearest-rank percentiles; all -1 for no samples.
Percentiles percentiles(std::vector<double> samples);

struct ProbeSummary {
  std::uint64_t frames = 0;  // frame ids from the first to the last decided
  std::uint64_t decoded = 0;
  std::uint64_t by_parity = 0;
  std::uint64_t resent = 0;
  std::uint64_t lost = 0;
  std::uint64_t skipped = 0;
  std::uint64_t idr_requests = 0;
  std::uint64_t decoder_errors = 0;
  std::uint64_t nacked = 0;           // packets asked for again
  std::uint64_t ltr_recoveries = 0;   // frames decoded again from an acknowledged reference
  std::uint64_t dropped_packets = 0;  // thrown away by --drop-frame
  std::uint64_t bytes = 0;            // video datagram bytes received
  double seconds = 0;                 // of video, first to last datagram
  std::vector<double> latency_ms;
  std::optional<std::uint64_t> close_code;  // the host's, when the host closed
};

// "итог: кадров=… декодировано=… …".
std::string summary_line(const ProbeSummary& s);

}  // namespace zv::probe

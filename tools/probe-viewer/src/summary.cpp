#include "zv/probe/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zv::probe {

ProbeExit exit_for_host_close(std::uint64_t code, std::string_view reason) {
  switch (code) {
    case 32:  // PIN refused
    case 34:  // PIN attempts rate-limited
      return ProbeExit::PinRefused;
    case 37:
      return ProbeExit::NoPin;
    case 66:
      return ProbeExit::Replaced;
    case 0:
      if (reason == "busy") return ProbeExit::Busy;
      return ProbeExit::ClosedByHost;
    default:
      return ProbeExit::ClosedByHost;
  }
}

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto rank = [&](double p) {
    const auto n = static_cast<double>(v.size());
    const auto i = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * n)));
    return v[std::min(i, v.size()) - 1];
  };
  return {rank(50), rank(95), rank(99)};
}

std::string summary_line(const ProbeSummary& s) {
  const auto p = percentiles(s.latency_ms);
  const double mbit = s.seconds > 0 ? static_cast<double>(s.bytes) * 8 / s.seconds / 1e6 : 0;
  return fmt::format(
      "итог: кадров={} декодировано={} по_чётности={} переслано={} потеряно={} пропущено={} "
      "запросов_idr={} ошибок_декодера={} запрошено_пакетов={} задержка_p50_мс={:.3f} "
      "задержка_p95_мс={:.3f} задержка_p99_мс={:.3f} мбит_с={:.3f} код_закрытия={} "
      "восстановлений_ltr={} выброшено_пакетов={}",
      s.frames, s.decoded, s.by_parity, s.resent, s.lost, s.skipped, s.idr_requests,
      s.decoder_errors, s.nacked, p.p50, p.p95, p.p99, mbit,
      s.close_code ? static_cast<std::int64_t>(*s.close_code) : -1, s.ltr_recoveries,
      s.dropped_packets);
}

}  // namespace zv::probe

/*
 * Sizes FEC blocks. From k data packets and a loss estimate it finds the least recovery count that
 * keeps the binomial chance of losing too many packets within a threshold, then bounds it by 2 and
 * half the block. A second function shrinks the data payload so that the longer parity datagrams
 * still fit.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "zv/transport/fec/sender.hpp"

namespace zv::transport::fec {

namespace {

constexpr std::size_t kLogFactorialEntries = 6145;  // k + l <= 4096 + 2048
constexpr double kStep = 0.005;
constexpr double kMaxLoss = 0.3;
// The accepted chance of an unrecoverable block, as the double nearest 1 - 0.97.
constexpr double kThreshold = 1.0 - 0.97;

const std::vector<double>& log_factorial() {
  static const std::vector<double> table = [] {
    std::vector<double> t(kLogFactorialEntries);
    t[0] = 0.0;
    for (std::size_t n = 1; n < t.size(); ++n) t[n] = t[n - 1] + std::log(static_cast<double>(n));
    return t;
  }();
  return table;
}

// Probability that more than l of k + l packets are lost.
double tail(std::size_t k, std::size_t l, double p, const std::vector<double>& lf) {
  const std::size_t n = k + l;
  const double lp = std::log(p);
  const double lq = std::log1p(-p);
  const double mean = static_cast<double>(n) * p;
  double sum = 0.0;
  for (std::size_t i = l + 1; i <= n; ++i) {
    // Logs are used because a factorial above 170 overflows a double.
    const double term = std::exp(lf[n] - lf[i] - lf[n - i] + static_cast<double>(i) * lp +
                                 static_cast<double>(n - i) * lq);
    sum += term;
    // Terms shrink only past the mean. Before it a tiny term can still precede larger ones, so the
    // loop must not stop there.
    if (static_cast<double>(i) > mean && term < sum * 1e-17) break;
  }
  return std::min(sum, 1.0);
}

}  // namespace

std::size_t fec_recovery_count(std::size_t k, double x) {
  if (k == 0 || k > kMaxBlockPackets) return 0;
  double p = std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0;
  p = std::min(p, kMaxLoss);
  // Rounds the loss up to the 0.005 grid: 0.012 becomes 0.015. The small subtraction keeps an
  // exact multiple from rounding noise that would lift it one step.
  p = std::max(0.0, std::ceil(p / kStep - 0.000000001)) * kStep;
  if (p == 0.0) return 2;

  const auto& lf = log_factorial();
  const std::size_t h = (k + 1) / 2;
  const auto good = [&](std::size_t l) { return tail(k, l, p, lf) <= kThreshold; };
  const auto expected =
      static_cast<std::size_t>(std::floor(static_cast<double>(k) * p / (1.0 - p)));
  // The search starts near the expected loss and walks down while the count is good, or up until
  // it is. For k = 10, p = 0.1 it starts at 1; counts 1 to 3 leave over 3 %, 4 leaves about 0.9 %,
  // so 4 is returned.
  std::size_t l = std::min(h, expected);
  if (good(l)) {
    while (l > 0 && good(l - 1)) --l;
    if (l == 0) return 2;
  } else if (expected >= h) {
    l = h;
  } else {
    std::size_t found = h;
    for (std::size_t c = l + 1; c < h; ++c) {
      if (good(c)) {
        found = c;
        break;
      }
    }
    l = found;
  }
  // The floor of 2 wins over h, so k = 1 still gets two.
  return std::max<std::size_t>(2, std::min(h, l));
}

std::size_t fec_payload_max(std::size_t payload_max) {
  // Reserves the 8-byte shard prefix and the 8 extension bytes: 1200 becomes 1184, the shard is
  // 1192, and with its extension the parity body is 1200 again.
  const std::size_t v = payload_max < 16 ? 0 : (payload_max - 16) & ~std::size_t{1};
  return std::max<std::size_t>(2, v);
}

}  // namespace zv::transport::fec

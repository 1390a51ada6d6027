// The sliding-window limiter on explicit instants.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "service/hub/rate_window.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t ms(std::uint64_t v) {
  return v * 1'000'000;
}

TEST(RateWindow, AdmitsAtMostTheLimitInAnyWindow) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::chrono::nanoseconds window;
    std::vector<std::uint64_t> at_ms;
    std::vector<bool> admitted;
  };
  const Case cases[] = {
      {"2 per second", 2, 1s, {0, 100, 200, 1050}, {true, true, false, true}},
      {"5 per minute",
       5,
       60s,
       {0, 100, 200, 300, 400, 500, 59'999, 60'000},
       {true, true, true, true, true, false, false, true}},
      // A refusal records nothing: the next admission comes exactly one window after the
      // oldest admitted one, not after the refusal.
      {"refusals do not push back",
       1,
       1s,
       {0, 900, 999, 1000, 1500, 2000},
       {true, false, false, true, false, true}},
      {"limit 0", 0, 1s, {0, 5000, 100'000}, {false, false, false}},
      // An instant earlier than the stored ones (a clock that stepped back) is age zero:
      // nothing expires and the limit still holds.
      {"clock steps back",
       2,
       1s,
       {10'000, 10'100, 5'000, 5'500, 11'000},
       {true, true, false, false, true}},
      {"zero window", 1, 0s, {0, 0, 0}, {true, true, true}},
  };
  for (const auto& c : cases) {
    RateWindow w;
    for (std::size_t i = 0; i < c.at_ms.size(); ++i)
      EXPECT_EQ(w.admit_at(ms(c.at_ms[i]), c.limit, c.window), c.admitted[i])
          << c.name << " at " << c.at_ms[i] << " ms";
  }
}

TEST(RateWindow, TheAdmitReadsItsOwnClock) {
  std::uint64_t now = ms(0);
  RateWindow w([&] { return now; });
  EXPECT_TRUE(rate_window_admit(w, 2, 1s));
  now = ms(100);
  EXPECT_TRUE(rate_window_admit(w, 2, 1s));
  now = ms(200);
  EXPECT_FALSE(rate_window_admit(w, 2, 1s));
  now = ms(1050);
  EXPECT_TRUE(rate_window_admit(w, 2, 1s));
}

}  // namespace
}  // namespace zv::host::service

// The memory of the agent's "no encoder came up" notices: what is new is a warning, what
// repeats the last notice is a debug line.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "service/encoder_guard.hpp"

namespace zv::host::service {
namespace {

TEST(EncoderGuard, NewNoticesWarnAndRepeatsAreDebug) {
  struct Row {
    bool permanent;
    std::string_view detail;
    bool fresh;
  };
  // Each row is compared with the one before it.
  const Row rows[] = {
      {false, "nvenc: no device", true},   // the first notice
      {false, "nvenc: no device", false},  // the same again
      {true, "nvenc: no device", true},    // only `permanent` changed
      {true, "nvenc: no device", false},
      {true, "", true},  // an empty detail after a non-empty one
      {true, "", false},
      {true, "nvenc: no devic", true},  // a shorter text
  };
  EncoderUnavailableMemo memo;
  testing::LogCapture log;
  for (const auto& r : rows) {
    log.clear();
    EXPECT_EQ(handle_encoder_unavailable(memo, r.permanent, r.detail), r.fresh) << r.detail;
    EXPECT_EQ(log.count("WARN"), r.fresh ? 1u : 0u) << log.all();
    EXPECT_EQ(log.count("DEBUG"), r.fresh ? 0u : 1u) << log.all();
    EXPECT_EQ(
        log.count(r.fresh ? "ни один бэкенд энкодера не поднялся" : "энкодер снова не поднялся"),
        1u);
  }
  ASSERT_TRUE(memo.last);
  EXPECT_EQ(memo.last->detail, "nvenc: no devic");
}

}  // namespace
}  // namespace zv::host::service

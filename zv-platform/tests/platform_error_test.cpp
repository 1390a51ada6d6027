/*
 * Checks the two texts a PlatformError gives, message() with a Russian sentence before the detail
 * and debug() with the kind's name around the escaped detail, against literal strings. The same
 * table drives both, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "zv/platform/platform_error.hpp"

namespace zv::platform {
namespace {

TEST(PlatformErrorTexts, EveryClass) {
  using K = PlatformError::Kind;
  struct Case {
    PlatformError error;
    const char* text;
    const char* diag;
  } cases[] = {
      {{K::Recoverable, "x"},
       "операция временно недоступна, можно повторить: x",
       "Recoverable(\"x\")"},
      {{K::SessionFatal, "GPU"}, "сессия должна быть закрыта: GPU", "SessionFatal(\"GPU\")"},
      {{K::ProcessFatal, "a\"b"},
       "процесс должен быть перезапущен: a\"b",
       "ProcessFatal(\"a\\\"b\")"},
      {PlatformError::timer_period_refused(1, 97),
       "операция временно недоступна, можно повторить: timeBeginPeriod(1) вернул MMRESULT 97: "
       "остаёмся на "
       "системном тике",
       "Recoverable(\"timeBeginPeriod(1) вернул MMRESULT 97: остаёмся на системном тике\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.diag);
  }
  EXPECT_EQ(PlatformError::timer_period_refused(1, 97).kind, K::Recoverable);
  // With true the debug text spreads over lines: the detail stands alone, indented by four blanks
  // and followed by a comma.
  EXPECT_EQ(PlatformError({K::SessionFatal, "d"}).debug(true), "SessionFatal(\n    \"d\",\n)");
}

}  // namespace
}  // namespace zv::platform

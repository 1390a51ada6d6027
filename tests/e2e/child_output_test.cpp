// The children of the end-to-end tests (the host, the probe viewer) print while the test is
// busy with something else; their output is taken as it comes, so a child never stops in a
// write to a full pipe (a host stopped so, in its pacing thread's log line, lets the viewer's
// idle timeout end the session).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zv/testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using zv::testing::ChildProcess;

TEST(ChildOutput, AChildPrintingMoreThanAPipeHoldsEndsWhileTheTestReadsNothing) {
  ChildProcess::Options opt;
  opt.pipes = true;
  opt.merge_stderr = true;
  // 1 MiB of lines on standard error, sixteen times what a pipe holds, then the last line.
  auto c = ChildProcess::spawn(
      {"sh", "-c", "yes 'строка журнала' | head -c 1048576 >&2; echo; echo конец"}, opt);
  ASSERT_TRUE(c);
  c->keep_reading();
  EXPECT_EQ(c->wait(20s), 0) << "the child is still writing";
  std::string last;
  while (auto l = c->read_line(2s)) last = *l;
  EXPECT_EQ(last, "конец");
  EXPECT_FALSE(c->read_line(100ms)) << "the end of the output is seen at once";
}

}  // namespace

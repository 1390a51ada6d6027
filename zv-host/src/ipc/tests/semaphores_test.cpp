#include "ipc/semaphores.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zv::host::ipc {
namespace {

TEST(Semaphores, DiagnosticFormShowsBothHandlesAndCloseClosesBoth) {
  const auto tag = std::to_string(::getpid());
  Semaphores s{platform::NamedSemaphore::create("ZV-data-t" + tag, 0).value(),
               platform::NamedSemaphore::create("ZV-space-t" + tag, 4).value()};
  EXPECT_EQ(to_string(s),
            fmt::format("Semaphores {{ data: {:#x}, space: {:#x} }}", s.data.raw(), s.space.raw()));
  s.close();
  EXPECT_FALSE(s.data.is_open());
  EXPECT_FALSE(s.space.is_open());
  EXPECT_EQ(to_string(s), "Semaphores { data: 0x0, space: 0x0 }");
}

}  // namespace
}  // namespace zv::host::ipc

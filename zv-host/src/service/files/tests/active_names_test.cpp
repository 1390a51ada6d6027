#include "service/files/active_names.hpp"

#include <gtest/gtest.h>

namespace zv::host {
namespace {

TEST(ActiveNames, ANameIsBusyUntilEveryEntryOfItIsRemoved) {
  // Names of this test only: the list is the process's.
  register_active_name("resume-a");
  register_active_name("resume-b");
  register_active_name("resume-a");
  EXPECT_TRUE(active_name_in_use("resume-a"));
  EXPECT_FALSE(active_name_in_use("resume-"));  // whole names only
  unregister_active_name("resume-absent");      // not there: nothing changes
  EXPECT_TRUE(active_name_in_use("resume-b"));
  unregister_active_name("resume-a");  // both entries go
  EXPECT_FALSE(active_name_in_use("resume-a"));
  EXPECT_TRUE(active_name_in_use("resume-b"));
  unregister_active_name("resume-b");
  EXPECT_FALSE(active_name_in_use("resume-b"));
}

}  // namespace
}  // namespace zv::host

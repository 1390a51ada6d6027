#include <gtest/gtest.h>

#include "zv/control/access_level.hpp"

namespace zv::control {
namespace {

TEST(AccessLevels, OrderedAndNamed) {
  EXPECT_LT(AccessLevel::T0, AccessLevel::T1);
  EXPECT_LT(AccessLevel::T1, AccessLevel::T2);
  EXPECT_EQ(to_diag(AccessLevel::T0).render(), "T0");
  EXPECT_EQ(to_diag(AccessLevel::T2).render(), "T2");
}

}  // namespace
}  // namespace zv::control

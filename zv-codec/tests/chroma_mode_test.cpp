/*
 * Checks the printed names of three chroma modes, and that the value 3 gets "?" instead of a name.
 */
#include <gtest/gtest.h>

#include "zv/codec/chroma_mode.hpp"

namespace zv::codec {
namespace {

TEST(ChromaModes, Names) {
  EXPECT_EQ(to_diag(ChromaMode::Yuv420).render(), "Yuv420");
  EXPECT_EQ(to_diag(ChromaMode::Yuv444).render(), "Yuv444");
  EXPECT_EQ(to_diag(ChromaMode::Avc444Packed).render(), "Avc444Packed");
  EXPECT_EQ(name_of(static_cast<ChromaMode>(3)), "?");
}

}  // namespace
}  // namespace zv::codec

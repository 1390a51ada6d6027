#include <gtest/gtest.h>

#include "zv/cursor/shape_cache.hpp"

namespace zv::cursor {
namespace {

CachedShape shape(std::uint64_t bytes) {
  CachedShape s;
  s.pixels = std::make_shared<const std::vector<std::uint8_t>>(4, 1);
  s.bytes = bytes;
  s.width = s.height = 1;
  return s;
}

TEST(CursorShapeCache, OversizedShapeIsNotStoredButReplacesItsKey) {
  CursorShapeCache c;
  EXPECT_TRUE(c.put(7, shape(100)).empty());
  EXPECT_TRUE(c.put(7, shape(9 * 1024 * 1024)).empty());
  EXPECT_EQ(c.find(7), nullptr);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.total_bytes(), 0u);
}

TEST(CursorShapeCache, EvictsTheLeastRecentlyUsed) {
  CursorShapeCache c;
  for (std::uint64_t k = 1; k <= 256; ++k) EXPECT_TRUE(c.put(k, shape(10)).empty());
  // Key 1 is the oldest, but a read makes it the newest: key 2 goes.
  auto hit = c.get(1);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->pixels, c.find(1)->pixels);  // the same buffer, not a copy
  EXPECT_EQ(c.put(1000, shape(10)), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(c.size(), 256u);
  EXPECT_EQ(c.total_bytes(), 2560u);

  // The byte budget evicts as many as needed, oldest first.
  EXPECT_EQ(c.put(2000, shape(CursorShapeCache::kBudgetBytes - 2540)),
            (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(c.total_bytes(), CursorShapeCache::kBudgetBytes);
}

TEST(CursorShapeCache, ReadsRemovalAndIds) {
  CursorShapeCache c;
  c.put(0xAAAA'0000'1234'5678ull, shape(10));
  const std::uint64_t counter = c.use_counter();
  EXPECT_FALSE(c.get(99).has_value());
  EXPECT_EQ(c.use_counter(), counter + 1);  // a miss still counts as a use
  ASSERT_NE(c.find(0xAAAA'0000'1234'5678ull), nullptr);
  EXPECT_EQ(c.use_counter(), counter + 1);  // find changes nothing
  EXPECT_EQ(c.find_id(0x1234'5678u), 0xAAAA'0000'1234'5678ull);
  EXPECT_FALSE(c.find_id(0xAAAA'0000u).has_value());
  EXPECT_TRUE(c.remove(0xAAAA'0000'1234'5678ull));
  EXPECT_FALSE(c.remove(0xAAAA'0000'1234'5678ull));
  EXPECT_EQ(c.total_bytes(), 0u);
}

}  // namespace
}  // namespace zv::cursor

// The pending slot of a channel: replacement, completion status and the replaced total.

#include <gtest/gtest.h>

#include <vector>

#include "zv/transport/path/pending_datagram.hpp"

namespace zv::transport::path {
namespace {

struct Waiter {
  std::vector<std::uint32_t> got;
  std::function<void(std::uint32_t)> fn() {
    return [this](std::uint32_t s) { got.push_back(s); };
  }
};

PendingItem item(std::size_t size, std::size_t written, std::uint32_t value, Waiter* w = nullptr) {
  PendingItem i;
  i.payload = SharedBytes(std::vector<std::uint8_t>(size, 1));
  i.size = size;
  i.written = written;
  i.value = value;
  if (w) i.completion = w->fn();
  return i;
}

TEST(PendingDatagram, ReplaceClearAndStatus) {
  PendingSlot slot;
  EXPECT_EQ(replace_pending_datagram(slot, std::nullopt, 5), std::pair(false, 5u));
  Waiter a, b, c;
  EXPECT_EQ(replace_pending_datagram(slot, item(100, 40, 11, &a), 7), std::pair(false, 7u));
  const auto payload = slot.item->payload;
  EXPECT_EQ(payload.use_count(), 2);
  // A partly written item is told the status of the call that replaces it.
  EXPECT_EQ(replace_pending_datagram(slot, item(50, 50, 12, &b), 9), std::pair(true, 11u));
  EXPECT_EQ(a.got, std::vector<std::uint32_t>{9});
  EXPECT_EQ(payload.use_count(), 1);  // released
  EXPECT_EQ(slot.replaced_bytes, 100u);
  // A completely written one is not; clearing the slot replaces it as well.
  EXPECT_EQ(replace_pending_datagram(slot, std::nullopt, 272), std::pair(true, 12u));
  EXPECT_TRUE(b.got.empty());
  EXPECT_FALSE(slot.item);
  EXPECT_EQ(slot.replaced_bytes, 150u);
  // Without a completion channel nothing is told.
  replace_pending_datagram(slot, item(10, 0, 13), 1);
  EXPECT_EQ(replace_pending_datagram(slot, item(10, 0, 14, &c), 2), std::pair(true, 13u));
  EXPECT_EQ(slot.replaced_bytes, 160u);
}

}  // namespace
}  // namespace zv::transport::path

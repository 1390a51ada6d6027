// Encoding allocates once: the exact size is computed before writing, so the buffer never
// grows. Counted with the counting allocation functions linked into this program.

#include <gtest/gtest.h>

#include "typical.hpp"
#include "zv/proto/control.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace {
using zv::testing::g_allocations;
using zv::testing::g_counting;

struct Counting {
  Counting() {
    g_allocations = 0;
    g_counting = true;
  }
  ~Counting() { g_counting = false; }
  long count() const { return static_cast<long>(g_allocations); }
};
}  // namespace

namespace zv::proto {
namespace {

TEST(EncodeAllocations, OneAllocationPerMessage) {
  const ControlMessage messages[] = {
      test::typical_capabilities(),
      test::typical_display_list(),
      test::typical_session_config(),
      FileDigest{
          .job_id = 1, .blake3_full = Bytes(32, 1), .blake3_blocks = {Bytes(32, 2), Bytes(32, 3)}},
  };
  for (const auto& m : messages) {
    {
      Counting c;
      auto env = encode_control_envelope(m);
      EXPECT_EQ(c.count(), 1) << msg_type_of(m);
      EXPECT_TRUE(env.has_value());
    }
    {
      Counting c;
      auto body = encode_control_body(m);
      EXPECT_EQ(c.count(), 1) << msg_type_of(m);
      EXPECT_EQ(body.capacity(), body.size());
    }
  }
}

TEST(EncodeAllocations, DisplayListIntoReservedBuffer) {
  auto list = test::typical_display_list();
  Bytes out;
  out.reserve(encoded_len(list) + 16);
  Counting c;
  ASSERT_TRUE(encode_display_list(list, out).has_value());
  EXPECT_EQ(c.count(), 0);
}

}  // namespace
}  // namespace zv::proto

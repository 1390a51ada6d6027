/*
 * Checks the bookkeeping that ties a capture loss notice to its stored record. An id is drawn from
 * a shared counter, travels inside the notice text, is parsed out again and then takes the record
 * from a bounded registry. A second registry links a capture's stats to its streaming flag without
 * keeping the flag alive, and the desktop name is remembered per thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zv/capture/capture_loss.hpp"

namespace zv::capture {
namespace {

// The text is split at white space and a word must match as a whole: "7a" and a prefixed key are
// refused. A malformed word does not end the search, so a later valid one is found. The largest
// accepted id is the 64-bit maximum; one more overflows and gives no id.
TEST(CaptureLossId, ParsesTheFirstWellFormedToken) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"захват потерял доступ к выводу (код 0x887a0026) в AcquireNextFrame: x capture_loss_id=42 "
       "capture_loss_streaming=true",
       42},
      {"capture_loss_id=+7", 7},
      {"capture_loss_id=-7", std::nullopt},
      {"capture_loss_id=", std::nullopt},
      {"capture_loss_id=+", std::nullopt},
      {"capture_loss_id=7a", std::nullopt},
      {"capture_loss_id=x capture_loss_id=9", 9},
      {"capture_loss_id=18446744073709551615", 18446744073709551615ull},
      {"capture_loss_id=18446744073709551616", std::nullopt},
      {"xcapture_loss_id=5", std::nullopt},
      {"a\tcapture_loss_id=5\n", 5},
      // Unicode white space separates tokens too (U+00A0, U+3000).
      {"a\u00a0capture_loss_id=6\u3000b", 6},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_capture_loss_id(c.text), c.id) << c.text;
}

TEST(CaptureLossId, CountsUpFromOneAcrossThreads) {
  const std::uint64_t first = next_capture_loss_id();
  // The exact value is not checked because other code in the same process may have drawn ids
  // before.
  EXPECT_GE(first, 1u);
  // Each thread fills its own vector, so the id counter is the only thing they share.
  std::vector<std::uint64_t> seen[4];
  {
    // The inner block ends before the vectors are read: the jthread destructors join there.
    std::vector<std::jthread> ts;
    for (auto& v : seen)
      ts.emplace_back([&v] {
        for (int i = 0; i < 1000; ++i) v.push_back(next_capture_loss_id());
      });
  }
  std::vector<std::uint64_t> all;
  for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal ids would be neighbours, so finding no equal pair proves that all 4000
  // are different.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(all.front(), first);
}

TEST(CaptureLossRegistry, KeepsTheNewest128AndTakesById) {
  CaptureLossRegistry r;
  // One more than the registry holds, so adding 129 pushes out record 1.
  for (std::uint64_t id = 1; id <= 129; ++id) r.add(CaptureLoss{.id = id, .attempts = 1});
  EXPECT_EQ(r.size(), 128u);
  EXPECT_FALSE(r.take(1).has_value());
  auto rec = r.take(64);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->id, 64u);
  // Taking removes the record: a second take with the same id finds nothing.
  EXPECT_FALSE(r.take(64).has_value());
  // The others keep their order: 2 is still the oldest, 129 the newest.
  r.add(CaptureLoss{.id = 130});
  EXPECT_EQ(r.size(), 128u);
  EXPECT_TRUE(r.take(2).has_value());
  EXPECT_TRUE(r.take(129).has_value());
}

TEST(CaptureRegistry, StreamingFlagThroughWeakReferences) {
  CaptureRegistry r;
  auto stats = std::make_shared<CaptureStats>();
  auto flag = std::make_shared<StreamingFlag>();
  EXPECT_EQ(r.generation(), 0u);
  EXPECT_EQ(read_streaming(r.lookup(stats.get()).flag), StreamingState::Unknown);

  r.add(stats, flag);
  // Registering again still raises the generation, although the number of pairs stays the same.
  r.add(stats, flag);  // the same capture again: still one pair
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.generation(), 2u);
  auto found = r.lookup(stats.get());
  EXPECT_EQ(found.generation, 2u);
  // The lookup result refers to the live flag and does not copy its value, so the change made
  // below is visible through it.
  EXPECT_EQ(read_streaming(found.flag), StreamingState::False);
  flag->streaming = true;
  EXPECT_EQ(read_streaming(found.flag), StreamingState::True);

  // The flag's owner ends: undetermined; the dead pair goes with the next registration.
  flag.reset();
  EXPECT_EQ(read_streaming(found.flag), StreamingState::Unknown);
  auto other = std::make_shared<CaptureStats>();
  auto other_flag = std::make_shared<StreamingFlag>();
  // The first pair is dropped even though its stats object is still alive; the dead flag alone is
  // enough.
  r.add(other, other_flag);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(read_streaming(r.lookup(stats.get()).flag), StreamingState::Unknown);
}

TEST(RememberedInputDesktop, IsPerThread) {
  remember_input_desktop_name("Default");
  std::string other;
  // The temporary thread is joined in the same statement, so other can be read right after it. The
  // name set inside must not reach the thread that started it.
  std::jthread([&] {
    other = remembered_input_desktop_name();
    remember_input_desktop_name("Winlogon");
  }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(remembered_input_desktop_name(), "Default");
}

}  // namespace
}  // namespace zv::capture

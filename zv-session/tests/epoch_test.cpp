// The session epoch: relative microseconds that wrap in 32 bits, the shared cell, and the
// test switch that moves every epoch back.

#include <gtest/gtest.h>

#include <thread>

#include "fsm_support.hpp"
#include "zv/session/epoch.hpp"

namespace zv::session {
namespace {

using testing::kSec;
using testing::LogCapture;

TEST(RelativeTime, WrapsInThirtyTwoBits) {
  struct Case {
    std::uint64_t t_ns;
    std::uint64_t epoch_ns;
    std::uint32_t us;
  };
  constexpr std::uint64_t wrap = kRelativeWrapNs;  // 2^32 us
  const std::vector<Case> cases = {
      {5 * kSec, 5 * kSec, 0},
      {5 * kSec + 999, 5 * kSec, 0},  // whole microseconds only
      {5 * kSec + 1000, 5 * kSec, 1},
      {4 * kSec, 5 * kSec, 0},  // before the epoch
      {5 * kSec + wrap - 1000, 5 * kSec, 0xFFFFFFFF},
      {5 * kSec + wrap, 5 * kSec, 0},  // 2^32 us after the epoch: 0 again
      {5 * kSec + wrap + 2000, 5 * kSec, 2},
      {3 * kSec, 0, 3'000'000},  // no epoch yet: counted from the clock origin
      {wrap + 7000, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t_ns << " - " << c.epoch_ns);
    EXPECT_EQ(relative_us(c.t_ns, c.epoch_ns), c.us);
  }
}

TEST(SessionEpochCell, HoldsZeroUntilStoredAndIsShared) {
  auto epoch = new_session_epoch();
  EXPECT_EQ(epoch->load(), 0u);
  auto reader = epoch;
  std::thread writer([epoch] { epoch->store(123456789); });
  writer.join();
  EXPECT_EQ(reader->load(), 123456789u);
  epoch->store(5);  // a later SessionConfig replaces it
  EXPECT_EQ(reader->load(), 5u);
}

TEST(EpochBackSwitch, AcceptedAndIgnoredValues) {
  struct Case {
    std::optional<std::string_view> raw;
    std::uint64_t shift_s;  // 0: ignored
    bool logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, false},
      {"60", 60, true},
      {" +60 ", 60, true},
      {"\t60\n", 60, true},
      {"\u00a060\u3000", 60, true},  // Unicode white space
      {"1", 1, true},
      {"4294", 4294, true},
      {"0060", 60, true},
      {"60s", 0, true},
      {"-60", 0, true},
      {"0", 0, true},
      {"4295", 0, true},
      {"+", 0, true},
      {"-", 0, true},
      {"", 0, true},
      {"   ", 0, true},
      {"6 0", 0, true},
      {"++60", 0, true},
      {"99999999999999999999999", 0, true},  // does not fit into 64 bits
      {"\xff"
       "60",
       0, false},  // not valid UTF-8: silently no shift
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? std::string(*c.raw) : std::string("<unset>"));
    LogCapture log("zv_session::epoch_back=warn");
    EXPECT_EQ(epoch_back_from_text(c.raw), c.shift_s * kSec);
    ASSERT_EQ(log.lines.size(), c.logged ? 1u : 0u);
    if (!c.logged) continue;
    const auto& line = log.lines[0];
    EXPECT_NE(line.find(" WARN zv_session::epoch_back: "), std::string::npos) << line;
    if (c.shift_s != 0) {
      EXPECT_NE(line.find(fmt::format(
                    "ТЕСТ: epoch сессии сдвигается назад на {} с (ZV_TEST_EPOCH_BACK_S); граница "
                    "2³² мкс — в журнале каждой сессии back_s={}",
                    c.shift_s, c.shift_s)),
                std::string::npos)
          << line;
    } else {
      // The value as it was read, before stripping.
      EXPECT_NE(
          line.find("ТЕСТ: ZV_TEST_EPOCH_BACK_S игнорируется (ожидается целое 1..=4294) value="),
          std::string::npos)
          << line;
      EXPECT_NE(line.find(std::string(*c.raw).substr(0, 2)), std::string::npos) << line;
    }
  }
}

TEST(EpochBackSwitch, ApplyingTheShift) {
  struct Case {
    std::uint64_t epoch_ns;
    std::uint64_t shift_ns;
    std::uint64_t announced;
    std::optional<std::uint64_t> boundary_after_s;  // the record; nothing: no record
  };
  const std::vector<Case> cases = {
      {5 * kSec, 0, 5 * kSec, std::nullopt},
      {5 * kSec, 60 * kSec, 1, 4289},             // clock younger than the shift
      {100 * kSec, 60 * kSec, 40 * kSec, 4234},   // 4294.967 - 60
      {5000 * kSec, 4294 * kSec, 706 * kSec, 0},  // less than a second remains
      {60 * kSec, 60 * kSec, 1, 4234},            // never 0
      {0, 60 * kSec, 1, 4294},                    // no clock yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.epoch_ns << " back " << c.shift_ns);
    LogCapture log("zv_session::epoch_back=warn");
    EXPECT_EQ(apply_epoch_back(c.epoch_ns, c.shift_ns), c.announced);
    ASSERT_EQ(log.lines.size(), c.boundary_after_s ? 1u : 0u);
    if (c.boundary_after_s) {
      EXPECT_NE(log.lines[0].find(fmt::format(
                    "ТЕСТ: граница 2³² мкс — через ~{} с этой сессии (ZV_TEST_EPOCH_BACK_S) "
                    "boundary_after_s={}",
                    *c.boundary_after_s, *c.boundary_after_s)),
                std::string::npos)
          << log.lines[0];
    }
  }
}

// The test program runs without the switch: the host announces its clock and says nothing.
TEST(EpochBackSwitch, UnsetInTheEnvironment) {
  ASSERT_EQ(std::getenv("ZV_TEST_EPOCH_BACK_S"), nullptr);
  LogCapture log("zv_session::epoch_back=trace");
  EXPECT_EQ(epoch_back_from_env(), 0u);
  EXPECT_EQ(apply_epoch_back(77 * kSec), 77 * kSec);
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace zv::session

// The wrong-PIN alerts' bookkeeping on explicit instants.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "service/hub/pin_failures.hpp"

namespace zv::host::service {
namespace {

constexpr std::uint64_t at_s(double v) {
  return static_cast<std::uint64_t>(v * 1e9);
}

const session::IpAddress kPeer = *session::IpAddress::parse("192.0.2.1");

session::IpAddress nth_address(std::uint32_t n) {
  return session::IpAddress::from_v4({10, static_cast<std::uint8_t>(n >> 16),
                                      static_cast<std::uint8_t>(n >> 8),
                                      static_cast<std::uint8_t>(n)});
}

// "event 10 unlocked", "event 0 locked", "warn all", "warn lock" for one decision.
std::vector<std::string> said(const PinFailureDecision& d) {
  std::vector<std::string> out;
  if (d.lockout_warning) out.push_back("warn lock");
  if (d.all_addresses_warning) out.push_back("warn all " + std::to_string(d.failed));
  if (d.event)
    out.push_back("event " + std::to_string(d.event->failed) +
                  (d.event->locked ? " locked" : " unlocked"));
  return out;
}

using Said = std::vector<std::string>;

TEST(PinFailureReport, TheTenthFailureInFiveMinutesWarnsOnceAMinute) {
  PinFailureReport r;
  for (int i = 1; i <= 9; ++i)
    EXPECT_EQ(said(r.note(false, false, kPeer, at_s(i * 10))), Said{}) << i;
  EXPECT_EQ(said(r.note(false, false, kPeer, at_s(100))),
            (Said{"warn all 10", "event 10 unlocked"}));
  EXPECT_EQ(said(r.note(false, false, kPeer, at_s(103))), Said{}) << "the eleventh, seconds later";
  EXPECT_EQ(said(r.note(false, false, kPeer, at_s(160))),
            (Said{"warn all 12", "event 12 unlocked"}))
      << "a minute after the warning";
}

TEST(PinFailureReport, AQuietWindowStartsTheCountAgain) {
  PinFailureReport r;
  for (int i = 0; i < 9; ++i) (void)r.note(false, false, kPeer, at_s(i));
  const auto after = r.note(false, false, kPeer, at_s(8 + 300));
  EXPECT_EQ(after.failed, 1u);
  EXPECT_EQ(said(after), Said{});
}

TEST(PinFailureReport, AReportedFailureSendsAtMostOneEventASecond) {
  struct Case {
    double gap;
    Said second;
  };
  const Case cases[] = {{0.5, {}}, {1.0, {"event 2 unlocked"}}, {1.5, {"event 2 unlocked"}}};
  for (const auto& c : cases) {
    PinFailureReport r;
    EXPECT_EQ(said(r.note(false, true, kPeer, at_s(50))), (Said{"event 1 unlocked"}));
    EXPECT_EQ(said(r.note(false, true, kPeer, at_s(50 + c.gap))), c.second) << c.gap;
  }
  PinFailureReport quiet;
  EXPECT_EQ(said(quiet.note(false, false, kPeer, at_s(1))), Said{}) << "not reported, below 10";
}

TEST(PinFailureReport, LockoutsEveryTenSecondsWarnOnceAMinuteAndSendEachTime) {
  PinFailureReport r;
  (void)r.note(false, false, kPeer, at_s(1));
  (void)r.note(false, false, kPeer, at_s(2));
  std::vector<Said> got;
  for (int i = 0; i < 13; ++i) got.push_back(said(r.note(true, false, kPeer, at_s(10 + i * 10))));
  for (int i = 0; i < 13; ++i) {
    Said want;
    if (i % 6 == 0) want.push_back("warn lock");
    want.push_back("event 2 locked");  // the count of the window, unchanged by lockouts
    EXPECT_EQ(got[i], want) << "lockout at " << 10 + i * 10 << " s";
  }
  // Within 5 s of the last lockout event no other one goes out, whatever the address.
  EXPECT_EQ(said(r.note(true, false, nth_address(1), at_s(132))), (Said{"warn lock"}));
  EXPECT_EQ(r.note(false, false, kPeer, at_s(200)).failed, 3u) << "lockouts are not counted";
}

TEST(PinFailureReport, SeventyLockedAddressesInAMinuteAreEachWarnedAndTheMapStaysAt64) {
  PinFailureReport r;
  for (std::uint32_t i = 0; i < 70; ++i) {
    const auto d = r.note(true, false, nth_address(i), at_s(100 + i * 0.5));
    EXPECT_TRUE(d.lockout_warning) << i;
    EXPECT_LE(r.warned_addresses(), PinFailureReport::kWarnedAddresses) << i;
  }
  EXPECT_EQ(r.warned_addresses(), 64u);
  for (std::uint32_t i = 0; i < 6; ++i)
    EXPECT_FALSE(r.warned(nth_address(i))) << "earliest go first";
  for (std::uint32_t i = 6; i < 70; ++i) EXPECT_TRUE(r.warned(nth_address(i)));
  // One still in the map within its minute is not warned again.
  EXPECT_FALSE(r.note(true, false, nth_address(69), at_s(140)).lockout_warning);
}

TEST(PinFailureReport, AClockThatStepsBackBreaksNoWindow) {
  PinFailureReport r;
  (void)r.note(true, false, kPeer, at_s(1000));
  EXPECT_EQ(said(r.note(false, true, kPeer, at_s(1000))), Said{});
  // Earlier instants count as recent: no new warning, event or window.
  EXPECT_EQ(said(r.note(true, false, kPeer, at_s(10))), Said{});
  EXPECT_EQ(said(r.note(false, true, kPeer, at_s(20))), Said{});
  EXPECT_EQ(r.note(false, false, kPeer, at_s(5)).failed, 3u) << "the window does not restart";
  // Once the clock passes the stored instants the limits apply from them again.
  EXPECT_EQ(said(r.note(true, false, kPeer, at_s(1060))), (Said{"warn lock", "event 3 locked"}));
}

TEST(PinFailureReport, TheCountSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(PinFailureReport::count_one_more(kMax - 1), kMax);
  EXPECT_EQ(PinFailureReport::count_one_more(kMax), kMax);
  PinFailureReport r;
  PinFailureDecision d;
  for (int i = 0; i < 20; ++i) d = r.note(false, false, kPeer, at_s(1));
  EXPECT_EQ(d.failed, 20u);
}

}  // namespace
}  // namespace zv::host::service

// The host settings commands' own decisions: which service-mode edit goes straight to the
// service, and the one administrator window at a time.
#include "corvane/bodies/host/host_settings_bodies.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace hs = host_settings;
using zv::control::AccessLevel;

TEST(HostSettingsBodies, OnlyTheFrameRateAloneAboveT0GoesStraightToTheService) {
  const hs::HostConfigEdit fps{.version = 1, .set = {{"video.fps", 30u}}, .unset = {}};
  const hs::HostConfigEdit fps_reset{.version = 1, .set = {}, .unset = {"video.fps"}};
  const hs::HostConfigEdit with_other{
      .version = 1, .set = {{"audio.enabled", false}, {"video.fps", 30u}}, .unset = {}};
  const hs::HostConfigEdit other_reset{
      .version = 1, .set = {{"video.fps", 30u}}, .unset = {"video.codec"}};
  const hs::HostConfigEdit nothing{};
  const struct {
    const hs::HostConfigEdit& edit;
    std::optional<AccessLevel> level;
    bool direct;
  } cases[] = {
      {fps, AccessLevel::T1, true},
      {fps, AccessLevel::T2, true},
      {fps, std::nullopt, true},
      {fps_reset, AccessLevel::T1, true},
      {fps, AccessLevel::T0, false},
      {with_other, AccessLevel::T2, false},
      {other_reset, AccessLevel::T1, false},
      {nothing, AccessLevel::T1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(direct_service_edit(c.edit, c.level), c.direct)
        << c.edit.set.size() << " set, " << c.edit.unset.size() << " unset";
}

TEST(HostSettingsBodies, OneAdministratorWindowAtATime) {
  InFlight flight;
  auto first = flight.try_take();
  ASSERT_TRUE(first);
  EXPECT_TRUE(flight.open());
  EXPECT_FALSE(flight.try_take()) << "the second is refused";
  {
    auto moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(flight.open()) << "a moved guard still holds it";
  }
  EXPECT_FALSE(flight.open());
  EXPECT_TRUE(flight.try_take()) << "after the first one ends a third works";
}

}  // namespace
}  // namespace corvane

#include "corvane/bodies/session/session_bodies.hpp"

#include <gtest/gtest.h>

#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

using session::ExitKind;
using session::SessionStatus;
using session::ViewerSessionState;

SessionStatus status_of(ViewerSessionState state, std::string key,
                        std::optional<ExitKind> exit = std::nullopt,
                        std::optional<std::string> observed = std::nullopt) {
  SessionStatus s;
  s.state = state;
  s.key = std::move(key);
  s.exit = exit;
  if (observed) s.fingerprint_changed = session::FingerprintChangeView{"ZV1-EXPECTED", *observed};
  return s;
}

TEST(TrackFingerprintChange, AChangedKeyMarksTheHostUntilItConnects) {
  zv::testing::TempDir dir;
  auto state = settings::load_app_settings(dir.path(), i18n::Lang::en);
  track_fingerprint_change(*state, status_of(ViewerSessionState::closed, "h:1",
                                             ExitKind::fingerprint_changed, "ZV1-OBSERVED"));
  EXPECT_EQ(settings::fingerprint_change_of(*state, "h:1"), "ZV1-OBSERVED");
  track_fingerprint_change(
      *state, status_of(ViewerSessionState::closed, "id:42", ExitKind::fingerprint_changed));
  EXPECT_EQ(settings::fingerprint_change_of(*state, "id:42"), "?") << "no observed key reported";

  // Other ends and states leave the mark; an empty key records nothing.
  track_fingerprint_change(*state, status_of(ViewerSessionState::closed, "h:1", ExitKind::bad_pin));
  track_fingerprint_change(*state, status_of(ViewerSessionState::stalled, "h:1"));
  track_fingerprint_change(
      *state, status_of(ViewerSessionState::closed, "", ExitKind::fingerprint_changed, "ZV1-X"));
  EXPECT_EQ(settings::fingerprint_change_of(*state, "h:1"), "ZV1-OBSERVED");
  EXPECT_EQ(settings::fingerprint_changes_snapshot(*state).size(), 2u);

  track_fingerprint_change(*state, status_of(ViewerSessionState::connected, "h:1"));
  EXPECT_FALSE(settings::fingerprint_change_of(*state, "h:1")) << "connected: the mark goes";
  // The marks are in app.toml, where the next start reads them.
  auto again = settings::load_app_settings(dir.path(), i18n::Lang::en);
  EXPECT_EQ(settings::fingerprint_change_of(*again, "id:42"), "?");
  EXPECT_FALSE(settings::fingerprint_change_of(*again, "h:1"));
}

}  // namespace
}  // namespace corvane

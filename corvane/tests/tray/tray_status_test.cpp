/*
 * Checks how the trackers of the two hosts, the service and the app, are summed up into one status
 * and how that status becomes a line of text. A table runs each mix of viewers and flags through
 * both steps. The last test takes the same path through the hub and tries a count too large for
 * the text, then the other languages.
 */
#include "corvane/tray/tray_status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvane::tray {
namespace {

using i18n::Lang;

// `count` is left at its default, so the totals expected below have to come from the `clients`
// sets.
TrayTrackers trackers(std::vector<std::uint64_t> service_clients, bool service_up,
                      std::vector<std::uint64_t> app_clients, bool app_up) {
  TrayTrackers t;
  t.of(HostSource::service).clients = {service_clients.begin(), service_clients.end()};
  t.of(HostSource::service).up = service_up;
  t.of(HostSource::app).clients = {app_clients.begin(), app_clients.end()};
  t.of(HostSource::app).up = app_up;
  return t;
}

TEST(TrayStatusTest, EveryMixOfSourcesHasItsLine) {
  struct Case {
    const char* what;
    TrayTrackers trackers;
    TrayStatus summary;
    std::string line;
  };
  // A status holds the viewers, the kind, and the up flags of service and app. The kind is 2 with
  // any viewer, else 1 if either host is up, else 0: one service viewer and two app viewers give 3
  // and kind 2.
  const std::vector<Case> cases = {
      {"clients on both sides",
       trackers({1}, true, {2, 3}, true),
       {3, 2, true, true},
       "Connected clients: 3"},
      // Viewers listed while neither flag is set still count: the kind is 2 whatever the flags.
      {"clients without flags",
       trackers({7}, false, {}, false),
       {1, 2, false, false},
       "Connected clients: 1"},
      {"both accept",
       trackers({}, true, {}, true),
       {0, 1, true, true},
       "The host accepts connections"},
      {"service only",
       trackers({}, true, {}, false),
       {0, 1, true, false},
       "Host: unattended access"},
      {"app only",
       trackers({}, false, {}, true),
       {0, 1, false, true},
       "Host: while the app is open"},
      {"neither",
       trackers({}, false, {}, false),
       {0, 0, false, false},
       "This computer does not accept connections"},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure, as the rows share the same two expectations.
    SCOPED_TRACE(c.what);
    const TrayStatus s = tray_status_summary(c.trackers);
    EXPECT_EQ(s, c.summary);
    EXPECT_EQ(tray_status_line(Lang::en, s), c.line);
  }
}

TEST(TrayStatusTest, TheHubIsReadUnderItsLockAndTheCountIsCapped) {
  TrayHub hub;
  hub.with_trackers([](TrayTrackers& t) { t = trackers({}, false, {4}, true); });
  EXPECT_EQ(tray_status_summary(hub), (TrayStatus{1, 2, false, true}));

  // The count is unsigned, but the text shows at most the largest signed 64-bit value, so a huge
  // count never turns into a negative number.
  TrayStatus many{std::numeric_limits<std::uint64_t>::max(), 2, true, true};
  EXPECT_EQ(tray_status_line(Lang::en, many),
            "Connected clients: " + std::to_string(std::numeric_limits<std::int64_t>::max()));
  // Every key is in the other catalogues too.
  for (const auto& s : {TrayStatus{0, 0, false, false}, TrayStatus{0, 1, true, true},
                        TrayStatus{2, 2, false, false}}) {
    // A line equal to its key would mean that the catalogue gave no words for it.
    EXPECT_NE(tray_status_line(Lang::ru, s), tray_status_key(s));
    EXPECT_NE(tray_status_line(Lang::de, s), tray_status_key(s));
  }
}

}  // namespace
}  // namespace corvane::tray

// The engine's log lines where they are the only trace of a decision: a dropped echo, a walk
// that ran out of time, content dropped after the secure desktop, a pause that changes
// nothing.
#include <gtest/gtest.h>

#include "clip_fixture.hpp"
#include "zv/app/log.hpp"

namespace zv::clipboard::test {
namespace {

// Captures the engine's log so that tests can search it for decisions that leave no other mark.
// The dispatcher's sink appends each line to a vector, and the scope member puts that dispatcher
// in force for the test's lifetime. Member order matters: the sink writes to the vector, so the
// vector is built first and destroyed last.
class ClipLog : public ::testing::Test {
 protected:
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d =
      app::log::make_dispatcher(*app::log::Filter::parse("zv_host::clipboard=debug"),
                                [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};

  // All parts must occur in one and the same line, in whatever order; parts spread over two lines
  // do not count.
  bool logged(std::initializer_list<std::string_view> parts) const {
    return std::ranges::any_of(lines, [&](const std::string& l) {
      return std::ranges::all_of(parts, [&](std::string_view p) { return l.find(p) != l.npos; });
    });
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

TEST_F(ClipLog, EchoIsDroppedAsStale) {
  Engine e;
  auto o = peer_offer(3, {entry(kind::kText, 4)});
  const auto m = owner_marker(kToken, 1);
  // Giving the peer's offer this engine's own marker is what makes it an echo.
  o.offer.owner_marker.assign(m.begin(), m.end());
  e.in(o, 0);
  EXPECT_TRUE(logged({"clipboard: list dropped", "tid=3", "outcome=\"stale\""})) << all();
  // The dropped echo still counted as the last tid, so an ordinary offer numbered 3 is now out of
  // order.
  e.in(peer_offer(3, {entry(kind::kText, 4)}), 1);
  EXPECT_TRUE(logged({"DEBUG", "clipboard: list out of order dropped", "last=3"})) << all();
}

TEST_F(ClipLog, WalkOutOfTimeInBothLines) {
  Engine e;
  ClipboardSnapshot s;
  s.files = {"/tmp/a"};
  e.cb.copy(s);
  e.update(0);
  e.tick(ms(100));
  e.tick(ms(100) + sec(5));
  EXPECT_TRUE(
      logged({"FILES job=0 state=failed source=clipboard tid=1 entries=0 bytes=0 "
              "code=0x0109"}))
      << all();
  EXPECT_TRUE(logged({"clipboard: files", "direction=\"to_client\"", "entries=0", "bytes=0",
                      "outcome=\"too_big\"", "reason=\"time\""}))
      << all();
}

TEST_F(ClipLog, SecureDesktopReportAndQuietPause) {
  Engine e;
  // Discards whatever building the engine logged, so that the emptiness check covers only the
  // pause.
  lines.clear();
  e.in(in::Pause{false}, 0);
  EXPECT_TRUE(lines.empty()) << all();
  e.in(in::SecureDesktop{true}, 0);
  e.in(peer_offer(1, {entry(kind::kText, 1)}), 1);
  EXPECT_TRUE(logged({"clipboard: list dropped", "outcome=\"secure_desktop\""})) << all();
  e.in(in::SecureDesktop{false}, 2);
  EXPECT_TRUE(logged({"clipboard: peer content dropped after secure desktop",
                      "direction=\"to_host\"", "outcome=\"stale\""}))
      << all();
}

}  // namespace
}  // namespace zv::clipboard::test

/*
 * Pins down how CaptureBacklog holds capture events while the consumer is behind: what a push may
 * evict once the bound is passed, and how flush and send_final empty the queue into a sender.
 * Events come from small factory functions, a scripted TestSender plays the channel, and describe
 * turns a whole backlog into one string, so a single comparison checks both contents and order.
 */
#include <gtest/gtest.h>

#include <string>

#include "zv/capture/backlog.hpp"

namespace zv::capture {
namespace {

using Ev = CaptureEvent;

// A channel stand-in: takes `room` more events, or none once the receiver has gone.
struct TestSender : CaptureSender {
  // Starts at zero, so a fresh sender is a full channel until a test grants room.
  std::size_t room = 0;
  bool gone = false;
  std::vector<Ev> sent;
  // Filled by send_until even when the send then fails, so its size counts the attempts.
  std::vector<MonoNs> deadlines;
  // Gone is tested before room, so it wins over a full channel. The event is moved from only on
  // success; after Full the caller still holds it intact and can retry it later.
  Result try_send(Ev& e) override {
    if (gone) return Result::Gone;
    if (room == 0) return Result::Full;
    --room;
    sent.push_back(std::move(e));
    return Result::Sent;
  }
  // Never waits: one attempt is made and a full channel counts as an expired deadline at once,
  // which keeps the tests free of real time.
  Result send_until(Ev& e, MonoNs deadline) override {
    deadlines.push_back(deadline);
    return try_send(e) == Result::Full ? Result::TimedOut : try_send_result_;
  }
  Result try_send_result_ = Result::Sent;
};

Ev frame(std::uint32_t seq) {
  Ev::Frame f;
  f.sequence = seq;
  f.dirty = {{0, 0, 1, 1}};
  return {std::move(f)};
}
Ev lost(std::string text) {
  return {Ev::Lost{LossKind::AccessLost, std::move(text)}};
}
Ev output(std::uint32_t w) {
  return {Ev::OutputChanged{CaptureGeometry{w, 1}}};
}
Ev idle() {
  return {Ev::Idle{}};
}
Ev position(std::int32_t x) {
  return {Ev::PointerPosition{x, 0, 0, true}};
}
Ev shape() {
  return {Ev::PointerShape{}};
}

// "Frame#1 Lost(a) ..." for comparing whole backlogs.
std::string describe(const Ev& e) {
  // Idle and PointerShape have no distinguishing number, so they show as the bare name.
  std::string s(e.name());
  if (e.is<Ev::Frame>()) s += "#" + std::to_string(e.as<Ev::Frame>().sequence);
  if (e.is<Ev::Lost>()) s += "(" + e.as<Ev::Lost>().text + ")";
  if (e.is<Ev::OutputChanged>())
    s += "(" + std::to_string(e.as<Ev::OutputChanged>().geometry.width) + ")";
  if (e.is<Ev::PointerPosition>()) s += "(" + std::to_string(e.as<Ev::PointerPosition>().x) + ")";
  return s;
}
std::string describe(const CaptureBacklog& b) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + describe(b.at(i));
  return s;
}

// A bound of 0 is raised to 1. The room exceeds the bound in both sizes checked (8 for 2, 21 for
// 20), which leaves space for events that no rule lets go.
TEST(CaptureBacklog, RoomAndBound) {
  EXPECT_EQ(CaptureBacklog(2).room(), 8u);
  EXPECT_EQ(CaptureBacklog(2).bound(), 2u);
  EXPECT_EQ(CaptureBacklog(0).bound(), 1u);
  EXPECT_EQ(CaptureBacklog(20).room(), 21u);
}

TEST(CaptureBacklog, EvictionRules) {
  struct Case {
    const char* name;
    // Makers rather than events, because an initializer list can only be copied from; each call
    // builds a fresh event that push can take by move.
    std::vector<Ev (*)()> before;
    Ev (*pushed)();
    // True also when the pushed event is itself the one dropped, as in the idle case.
    bool evicted;
    const char* after;
  };
  // Each case starts from a backlog of bound 2 filled without eviction.
  const Case cases[] = {
      {"oldest of three frames",
       {[] { return frame(1); }, [] { return frame(2); }},
       [] { return frame(3); },
       true,
       "Frame#2 Frame#3"},
      {"a frame separates the notices",
       {[] { return lost("a"); }, [] { return frame(1); }},
       [] { return lost("b"); },
       false,
       "Lost(a) Frame#1 Lost(b)"},
      {"two output notices with no frame between",
       {[] { return output(1); }, [] { return position(5); }},
       [] { return output(2); },
       true,
       "PointerPosition(5) OutputChanged(2)"},
      {"an older idle goes first",
       {[] { return idle(); }, [] { return frame(1); }},
       [] { return shape(); },
       true,
       "Frame#1 PointerShape"},
      {"the new idle itself",
       {[] { return frame(1); }, [] { return lost("a"); }},
       [] { return idle(); },
       true,
       "Frame#1 Lost(a)"},
      {"older pointer position",
       {[] { return position(1); }, [] { return frame(1); }},
       [] { return position(2); },
       true,
       "Frame#1 PointerPosition(2)"},
      {"older shape",
       {[] { return shape(); }, [] { return lost("a"); }},
       [] { return shape(); },
       true,
       "Lost(a) PointerShape"},
      {"two losses with no frame between",
       {[] { return lost("a"); }, [] { return output(1); }},
       [] { return lost("b"); },
       true,
       "OutputChanged(1) Lost(b)"},
      {"frames before positions",
       {[] { return position(1); }, [] { return frame(1); }},
       [] { return frame(2); },
       true,
       "PointerPosition(1) Frame#2"},
  };
  for (const Case& c : cases) {
    CaptureBacklog b(2);
    // Two events fit a bound of 2, so an eviction here means the setup is wrong; ASSERT then ends
    // the whole test, while the EXPECTs below let the other cases run.
    for (auto make : c.before) ASSERT_FALSE(b.push(make())) << c.name;
    EXPECT_EQ(b.push(c.pushed()), c.evicted) << c.name;
    EXPECT_EQ(describe(b), c.after) << c.name;
  }
}

// The last frame outlives later pushes: after position 1 evicts F2, the queue is F3 P1. Position 2
// then replaces position 1, the first shape evicts nothing although three events exceed the bound,
// and the second shape replaces the first.
TEST(CaptureBacklog, CountsEvictionsByKind) {
  CaptureBacklog b(2);
  for (std::uint32_t i = 1; i <= 3; ++i) b.push(frame(i));
  b.push(position(1));
  b.push(position(2));
  b.push(shape());
  b.push(shape());
  EXPECT_EQ(b.evicted_frames(), 2u);  // F1, then F2 when the first position came
  EXPECT_EQ(b.evicted_positions(), 1u);
  EXPECT_EQ(b.evicted_shapes(), 1u);
  EXPECT_EQ(describe(b), "Frame#3 PointerPosition(2) PointerShape");
}

// The three events stay above the bound because the frame separates the losses. With no room flush
// moves nothing; with room for two it sends the first two and keeps Lost(b) at the front. It
// returns true only once the receiver has gone, and then the remaining event is discarded too.
TEST(CaptureBacklog, FlushStopsAtAFullChannelAndKeepsTheOrder) {
  CaptureBacklog b(2);
  TestSender s;
  b.push(lost("a"));
  b.push(frame(1));
  b.push(lost("b"));
  EXPECT_FALSE(b.flush(s));
  EXPECT_EQ(describe(b), "Lost(a) Frame#1 Lost(b)");
  s.room = 2;
  EXPECT_FALSE(b.flush(s));
  EXPECT_EQ(describe(b), "Lost(b)");
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(describe(s.sent[0]), "Lost(a)");
  s.gone = true;
  EXPECT_TRUE(b.flush(s));
  EXPECT_TRUE(b.empty());
}

// Lost(a) and the frame are dropped although the channel has room for ten, since a newer loss
// replaces the one and frames are not part of the final send. No value returned means that
// everything chosen was delivered.
TEST(CaptureBacklog, FinalSendCarriesTheNewestLossAndOutputOnly) {
  CaptureBacklog b(8);
  b.push(lost("a"));
  b.push(frame(1));
  b.push(lost("b"));
  b.push(output(7));
  TestSender s;
  s.room = 10;
  EXPECT_FALSE(b.send_final(s, 1000).has_value());
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(describe(s.sent[0]), "Lost(b)");
  EXPECT_EQ(describe(s.sent[1]), "OutputChanged(7)");
  // Both sends share one deadline, 1000 + 200'000'000, so a second event does not lengthen the
  // total wait.
  EXPECT_EQ(s.deadlines, (std::vector<MonoNs>{200'001'000, 200'001'000}));
  EXPECT_TRUE(b.empty());

  // A consumer that stopped reading: the first send times out and the rest is dropped.
  b.push(lost("c"));
  b.push(output(8));
  TestSender full;
  EXPECT_EQ(b.send_final(full, 0), CaptureSender::Result::TimedOut);
  // One recorded deadline shows that the output notice was not even tried after the time-out.
  EXPECT_EQ(full.deadlines.size(), 1u);
  EXPECT_TRUE(b.empty());
}

TEST(CaptureBacklog, KeepsWhatNoRuleMayEvict) {
  // Notices on both sides of the one frame, one position and one shape: nothing may go, and
  // the backlog stays above its bound (within its room).
  CaptureBacklog b(2);
  // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
  // its own type and the braced list has no common element type to deduce.
  for (auto make : {+[] { return output(1); }, +[] { return lost("a"); }, +[] { return frame(1); },
                    +[] { return output(2); }, +[] { return lost("b"); },
                    +[] { return position(3); }, +[] { return shape(); }})
    EXPECT_FALSE(b.push(make()));
  // The idle is the only event that may go, so push reports an eviction while the seven older
  // events remain, one below the room of 8.
  EXPECT_TRUE(b.push(idle()));
  EXPECT_EQ(describe(b),
            "OutputChanged(1) Lost(a) Frame#1 OutputChanged(2) Lost(b) PointerPosition(3) "
            "PointerShape");
  EXPECT_EQ(b.room(), 8u);
}

}  // namespace
}  // namespace zv::capture

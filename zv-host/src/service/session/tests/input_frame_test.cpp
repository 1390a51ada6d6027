#include "service/session/input_frame.hpp"

#include <gtest/gtest.h>

#include "input_bytes.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using Kind = ChunkVerdict::Kind;

constexpr InputFlags kActive{true, true};
constexpr InputFlags kAuthenticated{true, false};
constexpr InputFlags kNeither{false, false};

ChunkResult feed(InputFramer& f, const Bytes& chunk, InputFlags flags = kActive,
                 std::uint64_t arrival = 1000) {
  return f.take_chunk(chunk, arrival, [flags] { return flags; });
}

TEST(InputFramer, TheStreamsLimitsAndViolations) {
  std::vector<input::InjectEvent> full(kInputTickMaxEvents, key());
  std::vector<input::InjectEvent> over(kInputTickMaxEvents + 1, key());
  struct Case {
    const char* name;
    Bytes chunk;
    InputFlags flags;
    Kind kind;
    std::string_view reason;
    std::size_t ticks;
  };
  const Case cases[] = {
      {"a message of exactly 4096 bytes", cat({key_text_of_size(4096), tick_end(1)}), kActive,
       Kind::None, "", 1},
      {"a complete message of 4097 bytes", cat({key_text_of_size(4097), tick_end(1)}), kActive,
       Kind::Violation, "input message too large", 0},
      {"a message that needs more than 4096 bytes", cat({envelope_head(5000), Bytes(100, 0)}),
       kActive, Kind::Violation, "input buffer overflow", 0},
      {"128 events in one tick", tick(full), kActive, Kind::None, "", 1},
      {"a 129th event", tick(over), kActive, Kind::Violation, "input tick has no end", 0},
      {"a tick before authentication", tick({key()}), kNeither, Kind::Violation,
       "input tick before AuthResult", 0},
      {"a tick before activation is dropped", tick({key()}), kAuthenticated, Kind::None, "", 0},
      {"messages that are not input are skipped",
       cat({Bytes{32, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0},
            tick({key()})}),
       kActive, Kind::None, "", 1},
  };
  for (const auto& c : cases) {
    InputFramer f;
    const auto r = feed(f, c.chunk, c.flags);
    EXPECT_EQ(r.verdict.kind, c.kind) << c.name;
    EXPECT_EQ(r.verdict.reason, c.reason) << c.name;
    EXPECT_EQ(r.ticks.size(), c.ticks) << c.name;
  }
}

TEST(InputFramer, AViolationDiscardsTheTicksOfItsChunk) {
  InputFramer f;
  const auto r = feed(f, cat({tick({key()}), tick({key()}), key_text_of_size(4097)}));
  EXPECT_EQ(r.verdict.reason, "input message too large");
  EXPECT_TRUE(r.ticks.empty());
}

TEST(InputFramer, APartialMessageWaitsForTheNextChunk) {
  InputFramer f;
  const Bytes second = tick({click(), click(false)}, 77);
  const std::size_t half = second.size() - 3;  // inside its tick end
  auto r =
      feed(f, cat({tick({key()}, 5), Bytes(second.begin(), second.begin() + half)}), kActive, 100);
  ASSERT_EQ(r.ticks.size(), 1u);
  EXPECT_EQ(r.ticks[0].t_client_us, 5u);
  EXPECT_EQ(r.ticks[0].arrival_ns, 100u);
  EXPECT_EQ(f.buffered(), 5u) << "the tick end waits; the two button events are taken";

  r = feed(f, Bytes(second.begin() + half, second.end()), kActive, 200);
  ASSERT_EQ(r.ticks.size(), 1u);
  EXPECT_EQ(r.ticks[0].events, (std::vector<input::InjectEvent>{click(), click(false)}));
  EXPECT_EQ(r.ticks[0].t_client_us, 77u);
  EXPECT_EQ(r.ticks[0].arrival_ns, 200u) << "the time of the chunk that completed it";
  EXPECT_EQ(f.buffered(), 0u);
  EXPECT_EQ(f.ticks(), 2u);
}

TEST(InputFramer, MoveOnlyTicksOfOneChunkCollapseButClicksStay) {
  InputFramer f;
  Bytes burst;
  for (int i = 0; i < 20; ++i) burst = cat({burst, tick({move_to(i, i)}, i)});
  auto r = feed(f, burst);
  ASSERT_EQ(r.ticks.size(), 1u);
  EXPECT_EQ(r.merged, 19u);
  EXPECT_EQ(r.ticks[0].events, std::vector<input::InjectEvent>{move_to(19, 19)});
  EXPECT_EQ(r.ticks[0].t_client_us, 19u);

  r = feed(f, cat({tick({move_to(1, 1)}), tick({move_to(2, 2)}), tick({move_to(3, 3), click()}),
                   tick({move_to(4, 4)}), tick({}), tick({move_to(5, 5)})}));
  ASSERT_EQ(r.ticks.size(), 5u);
  EXPECT_EQ(r.merged, 1u);
  EXPECT_EQ(r.ticks[0].events, std::vector<input::InjectEvent>{move_to(2, 2)});
  EXPECT_EQ(r.ticks[1].events.size(), 2u) << "a tick with a click is never merged";
  EXPECT_EQ(r.ticks[2].events, std::vector<input::InjectEvent>{move_to(4, 4)});
  EXPECT_TRUE(r.ticks[3].events.empty()) << "an empty tick is not a move tick";
  EXPECT_EQ(r.ticks[4].events, std::vector<input::InjectEvent>{move_to(5, 5)});

  // Collapsing stays within one chunk.
  EXPECT_EQ(feed(f, tick({move_to(6, 6)})).ticks.size(), 1u);
  EXPECT_EQ(feed(f, tick({move_to(7, 7)})).ticks.size(), 1u);
}

TEST(InputFramer, AWrongEventCountIsReportedAndTheTickKept) {
  InputFramer f;
  input::InjectEvent events[] = {key(), key()};
  Bytes b;
  for (const auto& e : events) {
    auto one = input::encode_input_batch({&e, 1}, 0, 0);
    b.insert(b.end(), one.begin(), one.end() - 8);  // the event without its tick end
  }
  const auto r = feed(f, cat({b, tick_end(5)}));
  ASSERT_EQ(r.ticks.size(), 1u);
  EXPECT_EQ(r.ticks[0].events.size(), 2u);
  ASSERT_EQ(r.mismatches.size(), 1u);
  EXPECT_EQ(r.mismatches[0].declared, 5u);
  EXPECT_EQ(r.mismatches[0].decoded, 2u);
}

TEST(InputFramer, AParseErrorKeepsTheTicksBeforeIt) {
  InputFramer f;
  const auto r = feed(f, cat({tick({key()}), Bytes{0, 1, 2}}));
  EXPECT_EQ(r.verdict.kind, Kind::Framing);
  EXPECT_EQ(r.verdict.framing, proto::HotpathError::reserved_tag(0));
  EXPECT_EQ(r.ticks.size(), 1u);
}

TEST(InputFramer, FlagsAreReadAtEveryTickEnd) {
  InputFramer f;
  int calls = 0;
  const auto r = f.take_chunk(cat({tick({key()}), tick({key(0x1F)})}), 1, [&] {
    return ++calls == 1 ? kAuthenticated : kActive;  // raised between the two tick ends
  });
  ASSERT_EQ(r.ticks.size(), 1u);
  EXPECT_EQ(r.ticks[0].events, std::vector<input::InjectEvent>{key(0x1F)});
}

}  // namespace
}  // namespace zv::host::service

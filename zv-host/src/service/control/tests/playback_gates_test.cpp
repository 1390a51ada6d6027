// VideoPlayback's pause and resume, the ceiling's log line, DisplayList and PlatformStatus only
// on change, and the display-switch and stream-resolution request gates.

#include <gtest/gtest.h>

#include "media_fakes.hpp"
#include "service/control/playback.hpp"
#include "service/control/request_gates.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;

TEST(VideoPlayback, PauseAndResumeOnlyOnAChange) {
  for (const bool agent_process : {true, false}) {
    SCOPED_TRACE(agent_process);
    MediaRig rig;
    rig.session.agent_process_link = agent_process;
    auto media = rig.media();
    LogCapture logs;
    handle_video_playback(media, true, true, false);  // already showing: nothing
    EXPECT_TRUE(rig.agent.sent.empty());
    EXPECT_TRUE(logs.lines().empty());

    handle_video_playback(media, true, false, false);
    EXPECT_TRUE(rig.video.video_paused.load());
    handle_video_playback(media, true, false, false);  // a repeat
    handle_video_playback(media, true, true, true);
    EXPECT_FALSE(rig.video.video_paused.load());
    handle_video_playback(media, true, false, false);
    handle_video_playback(media, true, true, false);
    if (agent_process) {
      EXPECT_EQ(rig.agent.sent,
                (std::vector<std::string>{"SetVideoPaused(true)", "ResumeVideo",
                                          "SetVideoPaused(false)", "SetVideoPaused(true)",
                                          "RequestIdr", "SetVideoPaused(false)"}));
    } else {
      EXPECT_EQ(rig.agent.sent, (std::vector<std::string>{"ResumeVideo", "RequestIdr"}));
    }
    EXPECT_EQ(logs.matching({"клиент снова показывает видео", "decoder_kept=true"}).size(), 1u);
  }
  MediaRig rig;
  auto media = rig.media();
  LogCapture logs;
  handle_video_playback(media, false, false, false);
  EXPECT_FALSE(rig.video.video_paused.load());
  EXPECT_EQ(logs.matching({"DEBUG", "вне активной сессии пропущен"}).size(), 1u);
}

TEST(SessionCeiling, AppliesTheSessionCapAndLogsAllCaps) {
  struct Bitrate final : SessionBitrate {
    void apply_bitrate_ceiling(std::uint32_t bps) override { applied.push_back(bps); }
    std::optional<std::uint32_t> session_bitrate_cap() override { return std::nullopt; }
    std::uint32_t ceiling() override { return 6'000'000; }
    std::vector<std::uint32_t> applied;
  } bitrate;
  LogCapture logs;
  apply_session_ceiling(bitrate, std::nullopt);
  EXPECT_TRUE(bitrate.applied.empty());
  apply_session_ceiling(bitrate, CeilingRequest{20'000'000, 8'000'000, 6'000'000});
  EXPECT_EQ(bitrate.applied, std::vector<std::uint32_t>{6'000'000});
  EXPECT_EQ(logs.matching({"потолок сеанса", "host_cap_bps=20000000", "client_cap_bps=8000000",
                           "session_bitrate_cap_bps=0", "ceiling_bps=6000000"})
                .size(),
            1u);
}

TEST(StatusMessages, DisplayListOnlyToMultiDisplayViewersAndOnlyWhenNewer) {
  AgentAnnouncements cache;
  const auto agent_sends = [&](std::uint32_t captured) {
    cache.display_table.with([&](display::AgentDisplayTable& t) {
      display::apply_agent_display_table(
          t, proto::DisplayList{{proto::DisplayInfo{.display_id = captured, .captured = true}}, 9});
    });
  };
  agent_sends(1);
  RecordingOutput out;
  std::uint32_t last = 0;
  send_display_list(cache, 0, out, last);
  EXPECT_TRUE(out.sent.empty());
  send_display_list(cache, kFeatMultiDisplay, out, last);
  send_display_list(cache, kFeatMultiDisplay, out, last);
  ASSERT_EQ(out.of<proto::DisplayList>().size(), 1u);
  EXPECT_EQ(out.of<proto::DisplayList>()[0].generation, 1u) << "the service's, not the agent's";
  agent_sends(2);
  send_display_list(cache, kFeatMultiDisplay, out, last);
  EXPECT_EQ(out.of<proto::DisplayList>().size(), 2u);
  EXPECT_EQ(last, 2u);
  EXPECT_EQ(lookup_idle_cache(cache), 2u);
  // The agent went away: its table is stashed and reads as none.
  cache.display_table.with(
      [](display::AgentDisplayTable& t) { display::stash_agent_display_table(t); });
  send_display_list(cache, kFeatMultiDisplay, out, last);
  EXPECT_EQ(out.of<proto::DisplayList>().size(), 2u);
  EXPECT_FALSE(lookup_idle_cache(cache).has_value());
}

TEST(StatusMessages, PlatformStatusOnlyOnAChangeOfTheSource) {
  struct Feed final : PlatformStatusFeed {
    std::uint64_t stamp() override { return stamp_value; }
    PlatformStatusSource read() override { return source; }
    std::uint64_t stamp_value = 1;
    PlatformStatusSource source{kPermGranted, kPermDenied};
  } feed;
  RecordingOutput out;
  std::optional<std::uint64_t> last;
  send_platform_status(out, nullptr, last);
  out.closed = true;
  send_platform_status(out, &feed, last);  // lost: nothing recorded
  EXPECT_FALSE(last.has_value());
  out.closed = false;
  LogCapture logs;
  send_platform_status(out, &feed, last);
  send_platform_status(out, &feed, last);
  EXPECT_EQ(out.of<proto::PlatformStatus>().size(), 1u);
  EXPECT_EQ(logs.matching({"PlatformStatus клиенту", "screen=3", "input=1"}).size(), 1u);
  feed.stamp_value = 2;
  send_platform_status(out, &feed, last);
  EXPECT_EQ(out.of<proto::PlatformStatus>().size(), 2u);
}

class RecordingForwarders final : public RequestForwarders {
 public:
  void forward_display_switch(const SwitchRequestIds& r) override {
    calls.push_back("switch " + std::to_string(r.request_id));
  }
  void forward_resolution(const proto::ResolutionRequest& r) override {
    calls.push_back("resolution " + std::to_string(r.id));
  }
  std::vector<std::string> calls;
};

constexpr std::uint64_t kBoth = kFeatMultiDisplay | kFeatStreamResolution;

TEST(RequestGates, SwitchDisplayChecksInOrder) {
  const proto::DisplayList displays{
      {proto::DisplayInfo{.display_id = 1}, proto::DisplayInfo{.display_id = 2}}, 1};
  struct Row {
    const char* name;
    std::uint64_t features;
    bool host_active;
    proto::SwitchDisplay request;
    bool detached;
    std::string refusal;  // empty: accepted
    std::optional<std::pair<std::uint32_t, std::string>> answer;
    bool forwarded;
  };
  const Row rows[] = {
      {"no feature",
       kFeatStreamResolution,
       true,
       {.display_id = 1},
       false,
       "SwitchDisplay без FEAT_MULTI_DISPLAY",
       {},
       false},
      {"before HostActive",
       kBoth,
       false,
       {.display_id = 1},
       false,
       "SwitchDisplay до HostActive",
       {},
       false},
      {"display 0", kBoth, true, {.display_id = 0}, false, "", std::pair{4u, "invalid"}, false},
      {"layout 3",
       kBoth,
       true,
       {.display_id = 1, .layout = 3},
       false,
       "",
       std::pair{4u, "invalid"},
       false},
      {"layout 1",
       kBoth,
       true,
       {.display_id = 1, .layout = 1},
       false,
       "",
       std::pair{1u, "layout"},
       false},
      {"unknown display",
       kBoth,
       true,
       {.display_id = 9},
       false,
       "",
       std::pair{5u, "not found"},
       false},
      {"agent detached",
       kBoth,
       true,
       {.display_id = 2},
       true,
       "",
       std::pair{2u, "agent detached"},
       false},
      {"forwarded", kBoth, true, {.display_id = 2, .request_id = 8}, false, "", {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    MediaRig rig;
    rig.display_switch.with([&](DisplaySwitchForward& d) { d.detached = r.detached; });
    RecordingForwarders fw;
    auto media = rig.media();
    const auto result =
        gate_switch_display(media, fw, r.features, r.host_active, r.request, displays);
    EXPECT_EQ(result.has_value() ? "" : result.error(), r.refusal);
    const auto answers = rig.output.of<proto::DisplaySwitchState>();
    ASSERT_EQ(answers.size(), r.answer ? 1u : 0u);
    if (r.answer) {
      EXPECT_EQ(answers[0].result, r.answer->first);
      EXPECT_EQ(answers[0].detail, r.answer->second);
    }
    EXPECT_EQ(fw.calls.size(), r.forwarded ? 1u : 0u);
  }
}

TEST(RequestGates, QueuedRequestsAreSupersededByNewerOnes) {
  MediaRig rig;
  RecordingForwarders fw;
  auto media = rig.media();
  const proto::DisplayList displays{
      {proto::DisplayInfo{.display_id = 1}, proto::DisplayInfo{.display_id = 4, .captured = true}},
      1};
  rig.cache.display_table.with(
      [&](display::AgentDisplayTable& t) { display::apply_agent_display_table(t, displays); });
  rig.display_switch.with([](DisplaySwitchForward& d) { d.in_flight = SwitchRequestIds{1, 1}; });
  ASSERT_TRUE(
      gate_switch_display(media, fw, kBoth, true, {.display_id = 1, .request_id = 2}, displays));
  ASSERT_TRUE(
      gate_switch_display(media, fw, kBoth, true, {.display_id = 1, .request_id = 3}, displays));
  const auto answers = rig.output.of<proto::DisplaySwitchState>();
  ASSERT_EQ(answers.size(), 1u);
  // The answer names the display captured now.
  EXPECT_EQ(answers[0], (proto::DisplaySwitchState{2, 4, 3, "superseded"}));
  EXPECT_EQ(rig.display_switch.get().queued, (SwitchRequestIds{3, 1}));
  EXPECT_TRUE(fw.calls.empty());

  rig.resolution.with(
      [](ResolutionForward& r) { r.in_flight = proto::ResolutionRequest{.id = 1}; });
  ASSERT_TRUE(gate_stream_resolution(media, fw, kBoth, true, {.request_id = 4}));
  ASSERT_TRUE(gate_stream_resolution(media, fw, kBoth, true, {.request_id = 5}));
  const auto res = rig.output.of<proto::StreamResolutionState>();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].request_id, 4u);
  EXPECT_EQ(res[0].result, 4u);
  EXPECT_EQ(rig.resolution.get().queued->id, 5u);
}

TEST(RequestGates, StreamResolutionChecksInOrder) {
  struct Row {
    const char* name;
    std::uint64_t features;
    bool host_active;
    proto::StreamResolutionRequest request;
    std::string refusal;
    std::optional<std::pair<std::uint32_t, std::string>> answer;
  };
  const Row rows[] = {
      {"no feature",
       kFeatMultiDisplay,
       true,
       {},
       "StreamResolutionRequest без FEAT_STREAM_RESOLUTION",
       {}},
      {"before HostActive", kBoth, false, {}, "StreamResolutionRequest до HostActive", {}},
      {"mode 3", kBoth, true, {.mode = 3}, "", std::pair{5u, "mode"}},
      {"mode 0 carries no size", kBoth, true, {.mode = 0, .width = 0}, "", {}},
      {"width 16,385",
       kBoth,
       true,
       {.mode = 1, .width = 16385, .height = 100},
       "",
       std::pair{5u, "size"}},
      {"height 0", kBoth, true, {.mode = 2, .width = 100, .height = 0}, "", std::pair{5u, "size"}},
      {"largest size", kBoth, true, {.mode = 2, .width = 16384, .height = 16384}, "", {}},
      {"display 2 while 1 is captured",
       kBoth,
       true,
       {.display_id = 2},
       "",
       std::pair{2u, "not captured"}},
      {"the captured display", kBoth, true, {.display_id = 1}, "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    MediaRig rig;
    rig.cache.display_table.with([](display::AgentDisplayTable& t) {
      display::apply_agent_display_table(
          t, proto::DisplayList{{proto::DisplayInfo{.display_id = 2},
                                 proto::DisplayInfo{.display_id = 1, .captured = true}},
                                1});
    });
    RecordingForwarders fw;
    auto media = rig.media();
    const auto result = gate_stream_resolution(media, fw, r.features, r.host_active, r.request);
    EXPECT_EQ(result.has_value() ? "" : result.error(), r.refusal);
    const auto answers = rig.output.of<proto::StreamResolutionState>();
    ASSERT_EQ(answers.size(), r.answer ? 1u : 0u);
    if (r.answer) {
      EXPECT_EQ(answers[0].result, r.answer->first);
      EXPECT_EQ(answers[0].detail, r.answer->second);
    }
    const bool forwarded = r.refusal.empty() && !r.answer;
    EXPECT_EQ(fw.calls.size(), forwarded ? 1u : 0u);
    EXPECT_EQ(rig.resolution.get().wants_state, r.features == kBoth && r.host_active);
  }
}

}  // namespace
}  // namespace zv::host::service::control

// The host's choices: the video profile, the session configuration, the Capabilities it
// announces, and the messages of the active states.

#include <gtest/gtest.h>

#include "fsm_support.hpp"

namespace zv::session {
namespace {

using namespace testing;

using Pairs = std::vector<std::pair<int, int>>;

// Turns codec/chroma pairs into profiles in the order given, which matters because the tests below
// depend on the position of entries in each list. The remaining profile fields keep their
// defaults, so two entries made from the same pair are equal.
std::vector<proto::CodecProfile> profiles(const Pairs& pairs) {
  std::vector<proto::CodecProfile> out;
  for (auto [c, h] : pairs) out.push_back(profile(c, h));
  return out;
}

TEST(ChooseCommonProfile, OrderOfPreference) {
  struct Case {
    Pairs host;
    Pairs viewer;
    std::optional<std::pair<int, int>> chosen;
  };
  // Lists are deliberately ordered so that position cannot explain the result. In the third row
  // both sides start with 1/1, yet 2/2 wins although it comes second for the host and last for the
  // viewer. Together the rows rank 2/2 above 2/1, 2/1 above 1/1, 2/3 above 1/3, 1/3 above 1/1 and
  // 3/1 above 2/1. An empty list on either side, or no shared pair, gives no profile.
  const std::vector<Case> cases = {
      {{{1, 1}, {2, 1}}, {{2, 1}, {1, 1}}, std::pair{2, 1}},
      {{{1, 1}}, {{2, 1}}, std::nullopt},
      {{{1, 1}, {2, 2}, {2, 1}}, {{1, 1}, {2, 1}, {2, 2}}, std::pair{2, 2}},
      {{{2, 3}, {1, 3}}, {{1, 3}, {2, 3}}, std::pair{2, 3}},
      {{{1, 3}, {1, 1}}, {{1, 1}, {1, 3}}, std::pair{1, 3}},
      {{{3, 1}, {2, 1}}, {{2, 1}, {3, 1}}, std::pair{3, 1}},
      {{{1, 2}, {4, 1}},
       {{1, 2}, {4, 1}},
       std::nullopt},  // pairs outside the order are never chosen
      {{}, {{1, 1}}, std::nullopt},
      {{{1, 1}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto host = profiles(c.host);
    const auto viewer = profiles(c.viewer);
    SCOPED_TRACE(format_profile_list(host) + " vs " + format_profile_list(viewer));
    const auto got = choose_common_profile(host, viewer);
    if (!c.chosen) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the optional; a missing result
    // has to stop the test here.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, profile(c.chosen->first, c.chosen->second));
  }
}

// Matching looks at codec and chroma, but what comes back is the host's complete entry. All three
// profiles here are 2/1, so the width tells them apart: 3840 must come back, not 1280 from the
// host's duplicate or 640 from the viewer. The formatted list prints just the pair, which is why
// the two host entries look identical in it.
TEST(ChooseCommonProfile, TakesTheHostsFirstFullEntry) {
  auto first = profile(2, 1);
  first.max_width = 3840;
  first.hardware = true;
  auto second = profile(2, 1);
  second.max_width = 1280;
  auto viewer = profile(2, 1);
  viewer.max_width = 640;
  const std::vector<proto::CodecProfile> host = {first, second};
  EXPECT_EQ(choose_common_profile(host, std::vector{viewer}), first);
  EXPECT_EQ(format_profile_list(host), "2/1,2/1");
  EXPECT_EQ(format_profile_list({}), "");
}

// A host machine ready for its SessionConfigRequest.
SessionFsm host_awaiting_request(std::vector<proto::CodecProfile> encode,
                                 std::uint64_t client_features,
                                 std::uint16_t client_version = 0x0101) {
  // The given list replaces the two profiles of host_settings(), so the caller decides exactly
  // what the host can encode.
  auto settings = host_settings();
  settings.encode = std::move(encode);
  auto fsm = new_host_fsm(std::move(settings), std::make_unique<NoAuth>());
  // The clock is set before Start to a recognisable non-zero time. A test that needs a later epoch
  // sends another Tick before its request, since the machine takes time from these events and not
  // from the system clock.
  fsm.step(event::Tick{42 * kSec});
  fsm.step(event::Start{});
  fsm.step(event::Recv{
      proto::Hello{.proto_ver = client_version, .device_id = bytes("c"), .nonce_c = bytes("n")}});
  // These bits decide later choices such as the bitrate hint and long-term references, so they
  // have to arrive during the handshake, before the config request.
  fsm.step(event::Recv{proto::Capabilities{.features = client_features}});
  // NoAuth matches METHOD_NONE, which lets the handshake finish without a PIN exchange. The state
  // check after it is non-fatal: the machine is returned even when the handshake went wrong, and
  // the caller's own checks then fail too.
  fsm.step(event::Recv{proto::AuthResponse{.method = METHOD_NONE}});
  EXPECT_EQ(fsm.state(), SessionState::HostAwaitSessionConfigRequest);
  return fsm;
}

// Checks the complete reaction to an accepted request, including its order: the config is sent
// first, then stream 6 is opened, then activation is reported. A function that returns a value
// cannot use gtest's ASSERT macros, so an empty action list is handled by returning a default
// config instead of indexing into it.
proto::SessionConfig config_of(const FsmActions& out) {
  EXPECT_EQ(describe(out), (std::vector<std::string>{"Send:8", "OpenStream:6", "Activated"}));
  return out.empty() ? proto::SessionConfig{} : sent<proto::SessionConfig>(out[0]);
}

TEST(SessionConfigChoice, StreamSize) {
  struct Case {
    std::uint32_t profile_w, profile_h, request_w, request_h;
    std::uint32_t width, height;
    bool logged;
  };
  // A profile with both sizes set wins over the request: 2560x1440 against a requested 1280x720
  // gives 2560x1440. Otherwise each requested side is taken on its own and a zero becomes 1920 or
  // 1080, so 1600x0 gives 1600x1080. The log line is expected when the request named some size and
  // the result differs from it; a 0x0 request expresses no wish and logs nothing.
  const std::vector<Case> cases = {
      {0, 0, 1280, 720, 1280, 720, false},         {2560, 1440, 1280, 720, 2560, 1440, true},
      {2560, 1440, 2560, 1440, 2560, 1440, false}, {0, 0, 0, 0, 1920, 1080, false},
      {2560, 0, 0, 0, 1920, 1080, false},  // both profile sizes are needed
      {0, 0, 1600, 0, 1600, 1080, true},           {1920, 1080, 0, 0, 1920, 1080, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.profile_w << "x" << c.profile_h << " / " << c.request_w
                                      << "x" << c.request_h);
    auto p = profile(2, 1);
    p.max_width = c.profile_w;
    p.max_height = c.profile_h;
    auto fsm = host_awaiting_request({p}, kAllFeatures);
    // Created after the handshake, so the line count below covers just the config request. The
    // filter has to name the machine's log target at info level, or the expected line would not be
    // captured.
    LogCapture log("zv_session::fsm=info");
    const auto config = config_of(fsm.step(event::Recv{proto::SessionConfigRequest{
        .width = c.request_w, .height = c.request_h, .preferred = {profile(2, 1)}}}));
    EXPECT_EQ(config.width, c.width);
    EXPECT_EQ(config.height, c.height);
    // Fatal on purpose, as the block below reads lines[0]. The text is compared literally, so
    // rewording the message or renaming its fields in the machine means changing it here as well.
    ASSERT_EQ(log.lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_NE(log.lines[0].find(fmt::format(
                    "клиент просил другой размер потока: отдаю размер захвата (скейлера "
                    "нет) requested_width={} requested_height={} width={} height={}",
                    c.request_w, c.request_h, c.width, c.height)),
                std::string::npos)
          << log.lines[0];
    }
  }
}

TEST(SessionConfigChoice, Bitrate) {
  struct Case {
    std::uint64_t client_features;
    std::uint32_t hint;
    std::uint32_t max;
    BitrateChoice choice;
  };
  // Clears one bit and keeps the rest, so the handshake still succeeds and the difference in
  // outcome comes from the hint feature alone.
  const std::uint64_t no_hint = kAllFeatures & ~FEAT_BITRATE_HINT;
  // The last number of each choice is the resulting target. A hint of 500'000 is raised to
  // 1'000'000; 50'000'000 is kept as the hint but the target is cut to the 20'000'000 maximum;
  // 8'000'000 lies between and passes unchanged. A hint of 0 means no wish and yields the maximum.
  // Without the feature bit the sent 500'000 is treated as 0, so the target is again the maximum,
  // 20'000'000 or 7'000'000.
  const std::vector<Case> cases = {
      {kAllFeatures, 500'000, 20'000'000, {true, 20'000'000, 1'000'000, 1'000'000}},
      {kAllFeatures, 50'000'000, 20'000'000, {true, 20'000'000, 50'000'000, 20'000'000}},
      {kAllFeatures, 8'000'000, 20'000'000, {true, 20'000'000, 8'000'000, 8'000'000}},
      {kAllFeatures, 0, 20'000'000, {true, 20'000'000, 0, 20'000'000}},
      {no_hint, 500'000, 20'000'000, {true, 20'000'000, 0, 20'000'000}},
      {no_hint, 500'000, 7'000'000, {true, 7'000'000, 0, 7'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hint << " " << c.client_features);
    auto fsm = host_awaiting_request({profile(2, 1)}, c.client_features);
    // Changed after the handshake but before the request, which works because the maximum is read
    // when the config is chosen. Setting it after the step below would have no effect on that
    // config.
    fsm.limits().max_bitrate_bps = c.max;
    const auto config = config_of(fsm.step(event::Recv{
        proto::SessionConfigRequest{.preferred = {profile(2, 1)}, .bitrate_hint_bps = c.hint}}));
    EXPECT_EQ(config.target_bitrate_bps, c.choice.target);
    EXPECT_EQ(fsm.bitrate(), c.choice);
  }
}

TEST(SessionConfigChoice, SlicesIntraRefreshAndLongTermReferences) {
  struct Case {
    const char* name;
    int codec;
    std::uint32_t max_slices;
    bool intra_refresh;
    std::uint32_t host_ltr;    // field 10 of the host's profile
    std::uint32_t viewer_ltr;  // field 10 of the viewer's matching entry
    std::uint16_t client_version;
    std::uint64_t client_features;
    std::uint32_t slices, intra_ms, ltr;
  };
  // Slices default to 4 and the profile can just lower that: 0 and 8 both give 4, while 3 gives 3.
  // Intra refresh is 5000 ms when the profile supports it, else 0. Long-term references come as 2
  // slots or none. They need minor version 1 and FEAT_LTR; codec 2 then gets them even with zero
  // in both profiles, while codec 1 needs at least 2 on both sides, so host 1 with viewer 4 gives
  // 0.
  const std::vector<Case> cases = {
      {"hevc", 2, 0, false, 0, 0, 0x0101, kAllFeatures, 4, 0, 2},
      {"hevc slices 2", 2, 2, true, 0, 0, 0x0101, kAllFeatures, 2, 5000, 2},
      {"hevc slices 8", 2, 8, false, 0, 0, 0x0101, kAllFeatures, 4, 0, 2},
      {"hevc slices 3", 2, 3, false, 0, 0, 0x0101, kAllFeatures, 3, 0, 2},
      {"hevc minor 0", 2, 1, false, 0, 0, 0x0100, kAllFeatures, 1, 0, 0},
      {"hevc no ltr bit", 2, 1, false, 0, 0, 0x0101, kAllFeatures & ~FEAT_LTR, 1, 0, 0},
      {"h264 both 2", 1, 0, false, 2, 2, 0x0101, kAllFeatures, 4, 0, 2},
      {"h264 viewer 1", 1, 0, false, 2, 1, 0x0101, kAllFeatures, 4, 0, 0},
      {"h264 host 1", 1, 0, false, 1, 4, 0x0101, kAllFeatures, 4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = profile(c.codec, 1);
    p.max_slices = c.max_slices;
    p.intra_refresh = c.intra_refresh;
    p.ltr_slots = c.host_ltr;
    // The viewer's entry differs from the host's in its slot count and other limits, yet must
    // still match it, because matching goes by codec and chroma. Its slot count reaches the host
    // through the request's preferred list.
    auto v = profile(c.codec, 1);
    v.ltr_slots = c.viewer_ltr;
    auto fsm = host_awaiting_request({p}, c.client_features, c.client_version);
    const auto config =
        config_of(fsm.step(event::Recv{proto::SessionConfigRequest{.preferred = {v}}}));
    EXPECT_EQ(config.slices, c.slices);
    EXPECT_EQ(config.intra_refresh_ms, c.intra_ms);
    EXPECT_EQ(config.ltr_slots, c.ltr);
    EXPECT_EQ(fsm.ltr_slots(), c.ltr);
  }
}

TEST(SessionConfigChoice, FixedValuesAndEpoch) {
  auto fsm = host_awaiting_request({profile(2, 1)}, kAllFeatures);
  fsm.limits().max_fps = 144;
  // Moves the clock past the helper's 42 s, so the epoch checks below can tell the time of the
  // request from the time of the handshake.
  fsm.step(event::Tick{43 * kSec});
  const auto config =
      config_of(fsm.step(event::Recv{proto::SessionConfigRequest{.display_id = 3,
                                                                 .preferred = {profile(2, 1)},
                                                                 .channels_wanted = 0xf0f0,
                                                                 .relative_pointer = true,
                                                                 .client_width = 800,
                                                                 .client_height = 600,
                                                                 .client_scale = 1.5f,
                                                                 .cursor_mode_preference = 2}}));
  // Comparing the whole struct also catches fields that should have stayed at their defaults. The
  // display id and the channel mask are echoed from the request and fps comes from the limit. The
  // client's 800x600 window does not affect the stream size: width and height were left at zero in
  // the request, so 1920x1080 applies.
  proto::SessionConfig expected{.epoch_ns = 43 * kSec,
                                .display_id = 3,
                                .chosen = profile(2, 1),
                                .width = 1920,
                                .height = 1080,
                                .fps = 144,
                                .slices = 4,
                                .ltr_slots = 2,
                                .target_bitrate_bps = 20'000'000,
                                .mtu_hint = 1200,
                                .channels_enabled = 0xf0f0,
                                .assembly_deadline_ms = 10,
                                .keepalive_ms = 20000};
  EXPECT_EQ(config, expected);
  EXPECT_EQ(fsm.epoch_ns(), 43 * kSec);
  EXPECT_EQ(fsm.chosen_profile(), profile(2, 1));
  EXPECT_EQ(fsm.state(), SessionState::HostActive);
  EXPECT_EQ(fsm.timers().activated_at, 43 * kSec);
  // Pongs now carry the epoch.
  auto pong = fsm.step(event::RecvPing{.received_ns = 44 * kSec, .reply = true});
  EXPECT_EQ(decode_pong(std::get<action::Send>(pong[0]).bytes)->epoch_ns, 43 * kSec);
}

TEST(Capabilities, HostAndViewerDiffer) {
  // Both roles get identical limits, so any difference between the two announcements comes from
  // the role. The group size of 1 << 33 does not fit in 32 bits; a narrowing anywhere on the way
  // would turn it into 0 and fail the checks.
  const auto set_limits = [](SessionFsm& fsm) {
    auto& l = fsm.limits();
    l.clipboard_directions = 3;
    l.clipboard_max_inline_bytes = 1'048'576;
    l.clipboard_max_format_bytes = 67'108'864;
    l.clipboard_max_file_entries = 1000;
    l.clipboard_max_file_group_bytes = 1ull << 33;
    l.files_directions = 2;
    l.files_max_concurrent_jobs = 8;
    l.clipboard_sync_off = true;
  };
  // The viewer announces everything, with its own recombine bit and sync switch.
  auto client_settings_13 = client_settings();
  client_settings_13.features |= FEAT_AVC444_RECOMBINE;
  auto viewer = new_client_fsm(client_settings_13, nullptr);
  set_limits(viewer);
  // Start makes the viewer send Hello and then Capabilities in the same step, without waiting for
  // the host, hence the fixed indexes below.
  const auto start = viewer.step(event::Start{});
  const auto vc = sent<proto::Capabilities>(start[1]);
  EXPECT_EQ(vc.features, client_settings_13.features);
  EXPECT_EQ(vc.decode, client_settings_13.decode);
  EXPECT_TRUE(vc.avc444_recombine_shader);
  EXPECT_TRUE(vc.clipboard_sync_off);
  EXPECT_EQ(vc.clipboard_max_file_entries, 1000u);
  EXPECT_EQ(vc.clipboard_max_file_group_bytes, 1ull << 33);
  EXPECT_EQ(vc.files_max_concurrent_jobs, 8u);
  const auto hello = sent<proto::Hello>(start[0]);
  EXPECT_EQ(hello, (proto::Hello{.proto_ver = 0x0101,
                                 .device_id = bytes("viewer-device-key"),
                                 .nonce_c = bytes("viewer-nonce-987654321"),
                                 .client_name = "viewer",
                                 .client_version = "1.0.0",
                                 .os = "linux"}));

  // The host sends its full feature set, and the file-group limits only with bit 57 common.
  for (bool bit57 : {true, false}) {
    SCOPED_TRACE(bit57);
    auto host_s = host_settings();
    host_s.features |= FEAT_AVC444_RECOMBINE;
    // No authenticator is passed, and the challenge checked at the end equals the one NoAuth
    // produces, so null acts as no authentication here.
    auto host = new_host_fsm(host_s, nullptr);
    set_limits(host);
    host.step(event::Tick{5});
    host.step(event::Start{});
    // Hello alone does not release the answer. HelloAck, Capabilities and AuthChallenge come out
    // together once the viewer's Capabilities arrive, which is why the three actions are read from
    // the next Recv.
    host.step(event::Recv{proto::Hello{.proto_ver = 0x0101}});
    const std::uint64_t peer =
        bit57 ? kMandatoryFeatures | FEAT_CLIPBOARD_FILE_LIMITS : kMandatoryFeatures;
    const auto out = host.step(event::Recv{proto::Capabilities{.features = peer}});
    ASSERT_EQ(out.size(), 3u);
    const auto ack = sent<proto::HelloAck>(out[0]);
    // Receive and send stamps are both 5 because no Tick comes between them; the machine sees a
    // single clock reading for the whole exchange.
    EXPECT_EQ(ack, (proto::HelloAck{.proto_ver = 0x0101,
                                    .negotiated_minor = 1,
                                    .session_id = bytes("session-0001"),
                                    .host_device_id = bytes("host-device-key"),
                                    .nonce_h = bytes("host-nonce-0123456789"),
                                    .host_name = "host-pc",
                                    .host_version = "1.0.0",
                                    .t2_ns = 5,
                                    .t3_ns = 5}));
    const auto hc = sent<proto::Capabilities>(out[1]);
    // The host announces its own features, not the intersection with the peer's, so this holds in
    // both rounds.
    EXPECT_EQ(hc.features, host_s.features);
    // Both flags stay false although the host has the recombine bit and its limits switch sync
    // off. They are filled in for the viewer role alone.
    EXPECT_FALSE(hc.avc444_recombine_shader);
    EXPECT_FALSE(hc.clipboard_sync_off);
    EXPECT_EQ(hc.clipboard_max_inline_bytes, 1'048'576u);
    EXPECT_EQ(hc.clipboard_max_format_bytes, 67'108'864u);
    EXPECT_EQ(hc.clipboard_directions, 3u);
    EXPECT_EQ(hc.files_directions, 2u);
    // The limits are set on the host in both rounds; without the common bit they are sent as zero
    // instead of their real values.
    EXPECT_EQ(hc.clipboard_max_file_entries, bit57 ? 1000u : 0u);
    EXPECT_EQ(hc.clipboard_max_file_group_bytes, bit57 ? 1ull << 33 : 0u);
    EXPECT_EQ(sent<proto::AuthChallenge>(out[2]), NoAuth{}.challenge({}));
    EXPECT_EQ(host.peer_capabilities()->features, peer);
  }
}

// A machine in an active state of the given role with `common` as the peer's features.
SessionFsm active(SessionRole role, std::uint64_t peer_features) {
  // The host role reuses the handshake helper and adds the config request. The viewer role below
  // is fed each host message by hand, in the order the host would send them, with default contents
  // where the values do not matter.
  if (role == SessionRole::Host) {
    auto fsm = host_awaiting_request({profile(2, 1)}, peer_features);
    fsm.step(event::Recv{proto::SessionConfigRequest{.preferred = {profile(2, 1)}}});
    EXPECT_EQ(fsm.state(), SessionState::HostActive);
    return fsm;
  }
  auto fsm = new_client_fsm(client_settings(), std::make_unique<NoAuth>());
  fsm.step(event::Start{});
  fsm.step(event::Recv{proto::HelloAck{.proto_ver = 0x0101}});
  fsm.step(event::Recv{proto::Capabilities{.features = peer_features}});
  fsm.step(event::Recv{proto::AuthChallenge{}});
  fsm.step(event::Recv{proto::AuthResult{.ok = true}});
  // Generation 5 is the baseline for the DisplayList test, which sends 4, 5 and 6 against it.
  // Changing it here breaks that test.
  fsm.step(event::Recv{proto::DisplayList{.generation = 5}});
  fsm.step(event::Recv{proto::SessionConfig{}});
  EXPECT_EQ(fsm.state(), SessionState::ClientActive);
  return fsm;
}

TEST(ActiveMessages, AcceptedIgnoredOrViolations) {
  enum Outcome { Accept, Violation, End };
  struct Case {
    proto::ControlMessage message;
    SessionRole role;
    bool multi_display;
    Outcome outcome;
  };
  const auto H = SessionRole::Host;
  const auto C = SessionRole::Client;
  // Some messages depend on direction as well as type: SwitchDisplay is for the host and
  // DisplaySwitchState for the viewer, and the other way round is a violation even with the
  // feature on. SwitchDisplay and DisplayList also need the multi-display feature. Handshake
  // messages such as Hello or SessionConfig are violations once the session is active. An Error
  // ends the session at severity 2 but not at 0.
  const std::vector<Case> cases = {
      {proto::CursorShape{}, C, false, Accept},
      {proto::CodecSwitch{}, C, false, Accept},
      {proto::QualityHint{}, H, false, Accept},
      {proto::FrameMeta{}, C, false, Accept},
      {proto::ClipboardFileGroup{}, H, false, Accept},
      {proto::FileJobRequest{}, H, false, Accept},
      {proto::FileManifest{}, C, false, Accept},
      {proto::StreamResolutionState{}, C, false, Accept},
      {proto::PlatformStatus{}, C, false, Accept},
      {proto::SwitchDisplay{}, H, true, Accept},
      {proto::SwitchDisplay{}, H, false, Violation},
      {proto::SwitchDisplay{}, C, true, Violation},
      {proto::DisplaySwitchState{}, C, true, Accept},
      {proto::DisplaySwitchState{}, H, true, Violation},
      {proto::DisplayList{}, C, false, Violation},
      {proto::DisplayList{}, H, true, Violation},
      {proto::Error{.severity = 0}, H, false, Accept},
      {proto::Error{.severity = 2}, H, false, End},
      {proto::Bye{}, H, false, End},
      {proto::Bye{}, C, false, End},
      {proto::Hello{}, H, false, Violation},
      {proto::SessionConfig{}, C, false, Violation},
      {proto::PathCandidates{}, H, false, Violation},
      {proto::VideoPlayback{}, H, false, Violation},
      {proto::AudioStats{}, H, false, Violation},
      {proto::ClipboardFormatList{}, H, false, Violation},
      {proto::ClipboardSync{}, C, false, Violation},
      {proto::StreamResolutionRequest{}, H, false, Violation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << proto::msg_type_of(c.message) << " role "
                                      << static_cast<int>(c.role) << " multi " << c.multi_display);
    const std::uint64_t features =
        c.multi_display ? kAllFeatures : kAllFeatures & ~FEAT_MULTI_DISPLAY;
    // Each row needs a fresh machine, since End and Violation rows terminate the one they use.
    SessionFsm fsm = active(c.role, features);
    const SessionState before = fsm.state();
    // Later than any time used in the handshake, so finding 60 s in phase_at shows that this
    // message refreshed it.
    fsm.step(event::Tick{60 * kSec});
    const auto out = fsm.step(event::Recv{c.message});
    switch (c.outcome) {
      case Accept:
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(fsm.state(), before);
        EXPECT_EQ(fsm.timers().phase_at, 60 * kSec);  // any message is activity
        break;
      // An ordered end produces no reply and no Close action, unlike a violation, which sends a
      // message and closes with code 22 before terminating.
      case End:
        EXPECT_EQ(describe(out), std::vector<std::string>{"Terminated"});
        EXPECT_EQ(fsm.state(), SessionState::Closed);
        break;
      case Violation:
        EXPECT_EQ(describe(out),
                  (std::vector<std::string>{"Send:15", "Close:22:flow violation", "Terminated"}));
        break;
    }
  }
}

TEST(ActiveMessages, DisplayListUpdatesOnlyWithANewerGeneration) {
  SessionFsm fsm = active(SessionRole::Client, kAllFeatures);
  ASSERT_EQ(fsm.display_list().generation, 5u);
  // Carries a display while the current list has none, so wrongly applying it would be visible. An
  // equal or older generation is dropped silently: no action, no violation, and the session stays
  // active.
  proto::DisplayList same{.displays = {proto::DisplayInfo{.display_id = 9}}, .generation = 5};
  EXPECT_TRUE(fsm.step(event::Recv{same}).empty());
  EXPECT_TRUE(fsm.display_list().displays.empty());
  proto::DisplayList older{.displays = {proto::DisplayInfo{.display_id = 9}}, .generation = 4};
  EXPECT_TRUE(fsm.step(event::Recv{older}).empty());
  EXPECT_TRUE(fsm.display_list().displays.empty());
  proto::DisplayList newer{.displays = {proto::DisplayInfo{.display_id = 9}}, .generation = 6};
  EXPECT_TRUE(fsm.step(event::Recv{newer}).empty());
  EXPECT_EQ(fsm.display_list(), newer);
  EXPECT_EQ(fsm.state(), SessionState::ClientActive);
}

TEST(Frames, PingPongLayoutsAndEvents) {
  const PingFrame ping{3, 0x1234, 0x0102030405060708, 0x1112131415161718};
  const Bytes pb = encode_ping(ping);
  // The frame is 24 bytes, little-endian: tag 32, flags, a 16-bit sequence number, four zero
  // bytes, then two 64-bit values at offsets 8 and 16. The inputs use distinct bytes so that a
  // swapped byte or field shows up; 0x1234, for instance, must appear as 0x34, 0x12.
  const Bytes expected_ping = {32, 3, 0x34, 0x12, 0,    0,    0,    0,    8,    7,    6,    5,
                               4,  3, 2,    1,    0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(pb, expected_ping);
  // The second argument is the receive time supplied by the caller; it is not part of the frame.
  auto ev = event_from_frame(pb, 99);
  ASSERT_TRUE(ev.has_value());
  const auto& rp = std::get<event::RecvPing>(*ev);
  EXPECT_EQ(rp.t1_ns, ping.t1_ns);
  EXPECT_EQ(rp.received_ns, 99u);
  EXPECT_EQ(rp.seq, 0x1234);
  EXPECT_TRUE(rp.reply);
  // The lowest flag bit asks for a reply: flags 3 has it set and flags 2 does not, although both
  // have the next bit.
  EXPECT_EQ(rp.flags, 3);
  EXPECT_FALSE(std::get<event::RecvPing>(*event_from_frame(encode_ping({.flags = 2}), 0)).reply);

  // The four times are small enough to fit in one byte, so checking a single low byte is enough to
  // locate a field: 30 at offset 24 and 40 at offset 32.
  const PongFrame pong{1, 7, 10, 20, 30, 40};
  const Bytes qb = encode_pong(pong);
  ASSERT_EQ(qb.size(), kPongLen);
  EXPECT_EQ(qb[0], 33);
  EXPECT_EQ(qb[24], 30);
  EXPECT_EQ(qb[32], 40);
  EXPECT_EQ(decode_pong(qb), pong);
  EXPECT_TRUE(std::holds_alternative<event::RecvPong>(*event_from_frame(qb, 0)));

  auto env = proto::encode_control_envelope(proto::Bye{.reason = 4});
  auto bye = event_from_frame(*env, 0);
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(std::get<proto::Bye>(std::get<event::Recv>(*bye).message).reason, 4u);

  // Frames that are none of these.
  Bytes short_ping(pb.begin(), pb.end() - 1);
  // Lengths are exact in both directions: a ping one byte short and a valid envelope with one
  // extra byte are both refused, as are an empty frame and one with an unknown start. The result
  // is an error value, not an exception or a partial event.
  Bytes trailing = *env;
  trailing.push_back(0);
  for (const Bytes& bad : {Bytes{}, short_ping, Bytes{0x05, 0, 0}, trailing}) {
    EXPECT_FALSE(event_from_frame(bad, 0).has_value());
  }
}

}  // namespace
}  // namespace zv::session

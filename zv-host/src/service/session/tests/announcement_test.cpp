// The host's announcement: the codec from the agent's parameter sets, the offers from the
// chroma mode, the long-term-reference and AVC444 bits, and the settings' feature bits.
#include "service/session/announcement.hpp"

#include <gtest/gtest.h>

#include "zv/app/log.hpp"

namespace zv::host::service {
namespace {

constexpr std::uint64_t bit(unsigned n) {
  return std::uint64_t{1} << n;
}

session::SessionSettings base(std::uint32_t codec, std::uint32_t chroma) {
  session::SessionSettings s;
  proto::CodecProfile p;
  p.codec = static_cast<proto::CodecKind>(codec);
  p.chroma = static_cast<proto::ChromaFormat>(chroma);
  p.ltr_slots = 7;
  s.encode = {p};
  s.features = bit(9) | 1;
  return s;
}

std::vector<std::pair<int, int>> offers(const session::SessionSettings& s) {
  std::vector<std::pair<int, int>> out;
  for (const auto& p : s.encode)
    out.emplace_back(static_cast<int>(p.codec), static_cast<int>(p.chroma));
  return out;
}

// An H.264 SPS (NAL type 7) and an HEVC VPS (NAL type 32), after a start code.
const std::vector<std::uint8_t> kH264Sps = {0, 0, 1, 0x67, 0x42};
const std::vector<std::uint8_t> kHevcVps = {0, 0, 1, 0x40, 0x01};
const std::vector<std::uint8_t> kHevcSlice = {0, 0, 1, 0x02, 0x01};

TEST(HostAnnouncement, WithoutAHeaderTheConfiguredCodecAndTheChromaModeDecide) {
  auto a = build_host_announcement(base(2, 1), std::nullopt);
  EXPECT_EQ(offers(a), (std::vector<std::pair<int, int>>{{2, 1}}));
  EXPECT_EQ(a.features & bit(9), 0u);  // no long-term references without a header
  EXPECT_EQ(a.encode[0].ltr_slots, 0u);
  // 4:4:4 without a header: only 4:2:0.
  EXPECT_EQ(offers(build_host_announcement(base(2, 2), std::nullopt)),
            (std::vector<std::pair<int, int>>{{2, 1}}));
}

TEST(HostAnnouncement, TheParameterSetsDecideTheCodecUnlessTheEncoderCanSwitch) {
  ipc::agent_event::SequenceHeader h;
  h.parameter_sets = kH264Sps;
  EXPECT_EQ(offers(build_host_announcement(base(2, 1), h)),
            (std::vector<std::pair<int, int>>{{1, 1}}));
  h.parameter_sets = kHevcSlice;  // no parameter set first: nothing changes
  EXPECT_EQ(offers(build_host_announcement(base(1, 1), h)),
            (std::vector<std::pair<int, int>>{{1, 1}}));
  // An HEVC stage that can switch keeps HEVC and offers H.264 4:2:0 after it.
  h.parameter_sets = kH264Sps;
  h.hevc_configured = true;
  EXPECT_EQ(offers(build_host_announcement(base(2, 1), h)),
            (std::vector<std::pair<int, int>>{{2, 1}, {1, 1}}));
  h.parameter_sets = kHevcVps;
  h.hevc_configured = false;
  EXPECT_EQ(offers(build_host_announcement(base(1, 1), h)),
            (std::vector<std::pair<int, int>>{{2, 1}}));
}

TEST(HostAnnouncement, FourFourFourOffersFollowTheEncodersAbilities) {
  struct Row {
    bool avc444_configured;
    bool not_nvenc;
    std::vector<std::pair<int, int>> expected;
    bool avc444_bits;
  };
  const Row rows[] = {
      {true, false, {{2, 2}, {2, 3}, {2, 1}}, true},
      {false, false, {{2, 2}}, false},
      {true, true, {{2, 3}, {2, 1}}, true},
      {false, true, {{2, 1}}, false},
  };
  for (const auto& r : rows) {
    ipc::agent_event::SequenceHeader h;
    h.avc444_configured = r.avc444_configured;
    h.not_nvenc = r.not_nvenc;
    const auto a = build_host_announcement(base(2, 2), h);
    EXPECT_EQ(offers(a), r.expected) << r.avc444_configured << r.not_nvenc;
    EXPECT_EQ((a.features & (bit(13) | bit(52))) != 0, r.avc444_bits);
  }
}

// An encoder that does not come up: whatever the viewer decodes, it is offered a codec, and so
// hears the host's real refusal at the activation instead of a codec mismatch.
TEST(HostAnnouncement, AHostWithoutAnEncoderOffersEveryCodecAtFourTwoZero) {
  struct Case {
    std::uint32_t codec, chroma;
    std::vector<std::pair<int, int>> want;
  };
  const Case cases[] = {
      {2, 1, {{2, 1}, {1, 1}}},  // HEVC configured: H.264 after it
      {1, 1, {{1, 1}, {2, 1}}},  // H.264 configured: HEVC after it
      {2, 2, {{2, 1}, {1, 1}}},  // 4:4:4 without a header is 4:2:0 already
  };
  for (const auto& c : cases) {
    auto a = build_host_announcement(base(c.codec, c.chroma), std::nullopt);
    offer_every_codec(a);
    EXPECT_EQ(offers(a), c.want) << c.codec << "/" << c.chroma;
    for (std::size_t i = 1; i < a.encode.size(); ++i) EXPECT_EQ(a.encode[i].ltr_slots, 0u);
  }
  // With AVC444 offered the 4:2:0 H.264 offer exists, and only HEVC is added.
  ipc::agent_event::SequenceHeader h;
  h.parameter_sets = kH264Sps;
  h.avc444_configured = true;
  auto a = build_host_announcement(base(1, 2), h);
  const auto before = offers(a);
  offer_every_codec(a);
  auto want = before;
  want.emplace_back(2, 1);
  EXPECT_EQ(offers(a), want);
  // Nothing configured to encode: nothing offered.
  session::SessionSettings none;
  offer_every_codec(none);
  EXPECT_TRUE(none.encode.empty());
}

TEST(HostAnnouncement, LongTermReferencesNeedMoreThanOneSlot) {
  ipc::agent_event::SequenceHeader h;
  h.hevc_configured = true;
  h.ltr_slots = 1;
  auto a = build_host_announcement(base(2, 1), h);
  EXPECT_EQ(a.features & bit(9), 0u);
  for (const auto& p : a.encode) EXPECT_EQ(p.ltr_slots, 0u);
  h.ltr_slots = 4;
  a = build_host_announcement(base(2, 1), h);
  EXPECT_NE(a.features & bit(9), 0u);
  ASSERT_EQ(a.encode.size(), 2u);
  EXPECT_EQ(a.encode[0].ltr_slots, 2u);  // HEVC, the first offer's codec
  EXPECT_EQ(a.encode[1].ltr_slots, 0u);  // the H.264 fallback
}

TEST(HostAnnouncement, TheSettingsAndTheTestSwitchesAdjustTheFeatures) {
  app::ResolvedConfig s;
  s.rendezvous.direct = false;
  s.host.resolution_switch = false;
  s.audio.enabled = false;
  s.video.fec = false;
  session::SessionSettings a;
  a.features = bit(50) | bit(51) | bit(53) | bit(55);
  const auto none = [](std::string_view) { return false; };
  adjust_host_announcement(a, s, false, false, none);
  EXPECT_EQ(a.features, bit(53) | bit(55) | bit(23));

  a.features = bit(53) | bit(55);
  s.audio.enabled = true;
  s.video.fec = true;
  adjust_host_announcement(a, s, true, true,
                           [](std::string_view n) { return n == "ZV_TEST_HOST_NO_NACK_DATAGRAM"; });
  EXPECT_EQ(a.features, bit(53) | bit(19) | bit(37) | bit(16) | bit(23) | bit(18) | bit(39) |
                            bit(17) | bit(57) | bit(8));
}

// What a continued session's viewer already holds against what the session would announce
// now: the handshake's fresh nonce and session id are no difference; each changed field is.
TEST(HostAnnouncement, AChangeDuringAPreauthenticationIsWarnedWithEachDifference) {
  std::vector<std::string> lines;
  app::log::ScopedDispatch capture(app::log::make_dispatcher(
      *app::log::Filter::parse("warn"), [&](std::string_view l) { lines.emplace_back(l); }));
  auto sent = base(1, 1);
  sent.nonce = {1, 2, 3};
  sent.session_id = {4};
  auto now = sent;
  now.nonce = {9};
  now.session_id = {8};
  EXPECT_TRUE(announcement_differences(sent, now).empty());
  warn_if_announcement_changed(sent, now);
  EXPECT_TRUE(lines.empty());

  now.encode[0].codec = static_cast<proto::CodecKind>(2);
  now.features |= bit(16);
  now.name = "другое имя";
  const auto diff = announcement_differences(sent, now);
  ASSERT_EQ(diff.size(), 3u);
  EXPECT_EQ(diff[0], "name:  → другое имя");
  EXPECT_TRUE(diff[1].starts_with("encode: [1/1/")) << diff[1];
  EXPECT_NE(diff[1].find("→ [2/1/"), std::string::npos) << diff[1];
  EXPECT_EQ(diff[2], "features: 0x201 → 0x10201");
  warn_if_announcement_changed(sent, now);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("объявление хоста изменилось за время ожидания (предаутентификация): "
                          "клиент уже получил прежнее"),
            std::string::npos);
  EXPECT_NE(lines[0].find(diff[0] + "; " + diff[1] + "; " + diff[2]), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace zv::host::service

// CodecSwitch contents and reasons, the parameter-set classification, the end of a session
// without an encoder, and SetStreaming on a full channel.

#include <gtest/gtest.h>

#include "media_fakes.hpp"
#include "service/control/codec_agreement.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;
using session::SessionState;

// Exercises the helpers that decide which codec a header holds, build and send CodecSwitch, close
// a session without an encoder, and pass SetStreaming to the agent. Classification looks at the
// first unit only, and its result decides whether a header overrides the configured codec in the
// announced profile. The tests of sending run on a MediaRig, where the stored header, the encoder
// status and the display-switch state are the inputs. Sending also changes state, so the order of
// the calls in the reason test matters.
TEST(ParameterSets, FirstUnitDecidesTheCodec) {
  struct Row {
    const char* name;
    Bytes bytes;
    ParameterSetClass cls;
    std::uint8_t header;  // header_codec with configured HEVC
  };
  // HEVC keeps the unit type in the six bits above the lowest bit of the first byte, hence 33 << 1
  // for an SPS and 34 << 1 for a PPS.
  const Row rows[] = {
      {"H.264 SPS", kH264Sps, {true, true, 1}, 1},
      {"HEVC VPS", kHevcVps, {true, true, 2}, 2},
      {"HEVC SPS after a 3-byte start code", {0, 0, 1, 33 << 1, 1}, {true, true, 2}, 2},
      {"HEVC PPS", annex_b(34 << 1), {true, true, 2}, 2},
      {"HEVC slice", kHevcSlice, {true, false, 2}, 2},
      {"top bit set", annex_b(0x80 | 0x07), {}, 2},
      {"no start code", {0x67, 0x42}, {}, 2},
      {"start code at the end", {0, 0, 1}, {}, 2},
      {"shorter than a start code", {0, 0}, {}, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty class means that no codec was recognised, as with a missing start code or a set top
    // bit.
    EXPECT_EQ(classify_parameter_sets(r.bytes), r.cls);
    EXPECT_EQ(header_codec(r.bytes, kCodecHevc), r.header);
    // Only real parameter sets override the configuration. The HEVC slice names codec 2 but holds
    // no sets, so with H.264 configured the answer is 1.
    EXPECT_EQ(header_codec(r.bytes, kCodecH264), r.cls.parameter_sets ? r.cls.codec : 1);
  }
}

TEST(ParameterSets, StoredHeaderReadsThePipeFlags) {
  ipc::agent_event::SequenceHeader h;
  h.width = 1280;
  h.height = 720;
  h.frame_id = 9;
  h.avc444_pair = true;
  h.yuv420_forced = true;
  h.hevc_configured = true;
  h.avc444_configured = true;  // configuration facts the control stream does not read
  h.not_nvenc = true;
  h.parameter_sets = kH264Sps;
  const auto s = StoredHeader::from(h);
  // Size, frame id, parameter sets and the three mode flags are carried over.
  EXPECT_EQ(s, (StoredHeader{kH264Sps, 1280, 720, 9, true, true, true}));
}

// Reason 4 marks a change of picture size or a display switch, and 3 is used otherwise, the first
// announcement included.
TEST(CodecSwitch, ReasonFollowsSizeAndDisplaySwitch) {
  MediaRig rig;
  auto media = rig.media();
  rig.cache.encoder_status.with([](auto& s) {
    s = ipc::agent_event::EncoderStatus{"openh264", "", ""};
  });
  rig.video.header.with([](auto& h) { h = stored_header(kH264Sps); });

  std::vector<std::uint32_t> reasons;
  // Every call really sends, so each reason depends on what the calls before it announced.
  const auto next = [&] {
    send_codec_switch(media);
    reasons.push_back(rig.output.of<proto::CodecSwitch>().back().reason);
  };
  next();
  next();
  // Only the stored size changes. The next switch gets reason 4, and the one after it gets 3
  // because 1920x1080 has then been announced.
  rig.video.header.with([](auto& h) { h->width = 1920, h->height = 1080; });
  next();
  next();
  // The mark is used up by one switch: the next reason is 4 and the one after it is 3 again.
  rig.display_switch.with([](auto& d) { d.display_switched = true; });
  next();
  next();
  EXPECT_EQ(reasons, (std::vector<std::uint32_t>{3, 3, 4, 3, 4, 3}));

  const auto last = rig.output.of<proto::CodecSwitch>().back();
  EXPECT_EQ(last.host_encoder, 4u);
  EXPECT_EQ(last.first_frame_id, 77u);
  EXPECT_EQ(last.fps, 60u);
  // The pixel rate matches the last announced size, not the 1280x720 sent at first.
  EXPECT_EQ(rig.pixel_rate, 1920ull * 1080 * 60);
}

TEST(CodecSwitch, ProfileOfTheAnnouncedStream) {
  struct Row {
    const char* name;
    std::optional<StoredHeader> header;
    bool avc444;
    proto::CodecKind codec;
    proto::ChromaFormat chroma;
  };
  // A 4:2:0 mark or HEVC parameter sets decide the chroma ahead of the AVC444 flag and the
  // configured 4:4:4. A header without usable sets leaves the configured profile in force.
  const Row rows[] = {
      {"no header, AVC444", std::nullopt, true, proto::CodecKind::H264,
       proto::ChromaFormat::Avc444Packed},
      {"no header", std::nullopt, false, proto::CodecKind::H264, proto::ChromaFormat::Yuv444},
      {"HEVC parameter sets", stored_header(kHevcVps), true, proto::CodecKind::Hevc,
       proto::ChromaFormat::Yuv420},
      {"HEVC slice keeps the configured codec", stored_header(kHevcSlice), false,
       proto::CodecKind::H264, proto::ChromaFormat::Yuv444},
      {"held at 4:2:0", stored_header(kH264Sps, true, false, true), false, proto::CodecKind::H264,
       proto::ChromaFormat::Yuv420},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    MediaRig rig;
    rig.config.profile = {
        .codec = proto::CodecKind::H264, .chroma = proto::ChromaFormat::Yuv444, .level_idc = 51};
    rig.video.avc444 = r.avc444;
    rig.video.header.with([&](auto& h) { h = r.header; });
    auto media = rig.media();
    const auto s = build_codec_switch(media);
    EXPECT_EQ(s.to->codec, r.codec);
    EXPECT_EQ(s.to->chroma, r.chroma);
    EXPECT_EQ(s.to->level_idc, 51u);  // the rest of the configured profile travels unchanged
    // A stored header supplies its own width of 1280; without one the width is the rig's 1920.
    EXPECT_EQ(s.width, r.header ? 1280u : 1920u);
    EXPECT_EQ(s.host_encoder, 0u);  // no encoder status yet
  }
}

// A closed channel is not an error for the caller; the message is lost and a warning is logged.
TEST(CodecSwitch, ClosedOutputDropsItWithAWarning) {
  MediaRig rig;
  rig.output.closed = true;
  auto media = rig.media();
  LogCapture logs;
  send_codec_switch(media);
  EXPECT_EQ(logs.matching({"WARN", "CodecSwitch не отправлен: канал закрыт"}).size(), 1u);
}

TEST(EncoderUnavailable, ViewerLearnsTheDetailOnlyOnceAuthenticated) {
  // One character over the limit. The viewer gets 197 characters and an ellipsis, which takes 3
  // bytes in UTF-8, so the text is 200 bytes long.
  const std::string detail(201, 'x');
  struct Row {
    SessionState state;
    bool detail_shown;
  };
  // Before authentication the viewer gets a general sentence, so details of the host do not reach
  // someone who has not proved who they are. A detached session has passed that point and gets the
  // detail.
  const Row rows[] = {{SessionState::HostActive, true},
                      {SessionState::HostAwaitSessionConfigRequest, true},
                      {SessionState::HostDetached, true},
                      {SessionState::HostAwaitAuthResponse, false},
                      {SessionState::HostAwaitHello, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.state));
    MediaRig rig;
    rig.session.agent_process_link = true;
    rig.session.session_active = true;
    rig.pacing.wake(1);
    auto media = rig.media();
    const auto out = close_for_encoder_unavailable(media, detail, r.state);
    const std::string expected =
        r.detail_shown ? std::string(197, 'x') + "…" : "на хосте не запускается видеокодер";
    // The outcome and the Error message carry the same text, already shortened or replaced.
    EXPECT_EQ(out, ControlOutcome(outcome::Closed{51, expected}));
    EXPECT_EQ(rig.output.of<proto::Error>().at(0).message, expected);
    EXPECT_FALSE(rig.session.session_active.load());
    EXPECT_FALSE(rig.pacing.session_running.load());
    // The agent gets one command, to stop streaming, in every state, even when the viewer was
    // never authenticated.
    EXPECT_EQ(rig.agent.sent, std::vector<std::string>{"SetStreaming(false)"});
  }
}

// The command is neither queued nor retried, and the warning with its value is the only trace of
// it.
TEST(EncoderUnavailable, SetStreamingOnAFullChannelIsLostWithAWarning) {
  RecordingAgent agent;
  agent.full = true;
  LogCapture logs;
  send_set_streaming(agent, true);
  EXPECT_TRUE(agent.sent.empty());
  EXPECT_EQ(logs.matching({"SetStreaming не ушёл агенту", "streaming=true"}).size(), 1u);
}

// Names are matched exactly and in lower case; an unknown or empty name gives 0, as when no
// encoder status has arrived.
TEST(HostEncoder, BackendNumbers) {
  EXPECT_EQ(host_encoder_number("nvenc"), 1u);
  EXPECT_EQ(host_encoder_number("amf"), 2u);
  EXPECT_EQ(host_encoder_number("vpl"), 3u);
  EXPECT_EQ(host_encoder_number("openh264"), 4u);
  EXPECT_EQ(host_encoder_number("videotoolbox"), 5u);
  EXPECT_EQ(host_encoder_number("NVENC"), 0u);
  EXPECT_EQ(host_encoder_number(""), 0u);
}

}  // namespace
}  // namespace zv::host::service::control

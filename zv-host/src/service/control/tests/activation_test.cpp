// Activation on recorders: the agent commands in their order, the video profile, the bit-rate
// split with audio, the codec agreement and the CodecSwitch at once or after parameter sets.

#include <gtest/gtest.h>

#include "media_fakes.hpp"
#include "service/control/activation.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;

// Runs activate_session against a MediaRig and a RecordingHooks and then reads three records: the
// commands sent to the agent, the hook calls in their order, and the messages sent to the viewer.
// Each case builds a fresh Activation, changes the configuration, the negotiated profile or the
// stored header, calls run() and compares. A run that returns no value leaves the session going,
// and a Closed outcome ends it. The time is always kNow, so the start of a wait and the last IDR
// time can be compared exactly.
constexpr MonoNs kNow = 20 * kSec;

// Writes one entry per hook into calls, and the order test compares that whole vector, so a new
// push_back here changes its expectation. rtt_us and count_initial_key_frame add no entry; the
// first shows up as an agent command and the second as a counter.
class RecordingHooks final : public ActivationHooks {
 public:
  void send_platform_status() override { calls.push_back("platform_status"); }
  // An empty drain_outcome lets activation go on, while a set one stands for a drained notice that
  // ends the session.
  std::optional<ControlOutcome> drain_agent_notices(std::size_t& drained) override {
    drained = queued_notices;
    calls.push_back("drain");
    return drain_outcome;
  }
  // The returned target is the total that activation splits between video and audio. With the
  // default 10,000,000 and 96,000 reserved for audio, the agent gets SetBitrate(8904000).
  std::uint64_t apply_session_ceiling(const NegotiatedVideo&) override {
    calls.push_back("ceiling");
    return target_bps;
  }
  void start_audio(const proto::AudioMode& mode) override {
    calls.push_back("audio");
    audio_mode = mode;
  }
  // In microseconds; the LTR test finds the same number in SetRtt(42000).
  std::uint64_t rtt_us() override { return 42'000; }
  void run_session_start_handlers(const NegotiatedVideo&) override {
    calls.push_back("session_start");
  }
  void send_stored_cursor_shape() override { calls.push_back("cursor"); }
  void mark_session_active() override { calls.push_back("registry"); }
  void count_initial_key_frame() override { ++initial_key_frames; }
  void publish_aux_pause(std::uint64_t pixel_rate, bool aux_stream) override {
    calls.push_back("aux_pause");
    aux_pause = {pixel_rate, aux_stream};
  }

  std::size_t queued_notices = 0;
  std::optional<ControlOutcome> drain_outcome;
  std::uint64_t target_bps = 10'000'000;
  proto::AudioMode audio_mode;
  std::uint64_t initial_key_frames = 0;
  std::vector<std::string> calls;
  // Stays empty until publish_aux_pause is called, so comparing it with a pair also proves that
  // the call took place.
  std::optional<std::pair<std::uint64_t, bool>> aux_pause;
};

proto::CodecProfile activation_profile(proto::CodecKind codec, proto::ChromaFormat chroma) {
  return proto::CodecProfile{.codec = codec, .chroma = chroma};
}

// One activation with its inputs and recorders. The defaults are an H.264 4:2:0 choice, an agent
// in another process and no stored header; a test changes what it needs before it calls run().
struct Activation {
  Activation() {
    // With this flag false the last agent command is a Wake, which would upset the exact command
    // lists below.
    rig.session.agent_process_link = true;
    negotiated.chosen = activation_profile(proto::CodecKind::H264, proto::ChromaFormat::Yuv420);
    // The optional must hold a value, because the agreement test writes through client->decode.
    negotiated.client = proto::Capabilities{};
  }
  std::optional<ControlOutcome> run(
      session::SessionState state = session::SessionState::HostActive) {
    // The view is built here, after the test has finished changing the rig.
    auto media = rig.media();
    // The two wait clocks belong to the fixture and are written by the activation, so a test can
    // see afterwards which waits were started and at what time.
    return activate_session(media, negotiated, state, hooks,
                            WaitClocks{header_wait, parameter_set_wait}, kNow);
  }
  MediaRig rig;
  RecordingHooks hooks;
  NegotiatedVideo negotiated;
  std::optional<MonoNs> header_wait;
  std::optional<MonoNs> parameter_set_wait;
};

// Checks the audio reservation and the video cap as separate functions. Of the target, 90 percent
// less the reservation is the usual cap: 10,000,000 gives 9,000,000 − 96,000 = 8,904,000.
TEST(Activation, VideoCapSplitsTheTargetWithAudio) {
  struct Row {
    std::uint64_t target;
    AudioSettings audio;
    std::uint64_t reservation;
    std::uint32_t cap;
  };
  const AudioSettings audio64{.on = true, .bitrate_bps = 64'000, .frame_ms = 10};
  // The edge rows matter most. A target of 60,000 is below the 96,000 reserved and must give 0,
  // not wrap around as an unsigned difference would. The largest target gives 90,000,000,000,
  // which does not fit in 32 bits and stops at the maximum. Audio of 32,000 with a frame length of
  // 0 reserves as much as 64,000 with 10 ms frames.
  const Row rows[] = {
      {50'000, {}, 0, 50'000},                   // max(50,000, 45,000)
      {10'000'000, audio64, 96'000, 8'904'000},  // max(64,000, 9,000,000 − 96,000)
      {60'000, audio64, 96'000, 0},              // less than the audio's share
      {100'000, audio64, 96'000, 4'000},         // T − A wins below 640,000
      {10'000'000, {.on = true, .bitrate_bps = 32'000, .frame_ms = 0}, 96'000, 8'904'000},
      {100'000'000'000, {}, 0, 0xFFFF'FFFFu},  // clamped
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(audio_reservation_bps(r.audio), r.reservation);
    // Takes the expected reservation from the row, not the computed one, so an error in the
    // reservation does not also show up as a wrong cap.
    EXPECT_EQ(video_bitrate_cap(r.target, r.reservation), r.cap);
  }
}

TEST(Activation, HevcHostAndAViewerWithoutHevcStreamH264InThisOrder) {
  Activation a;
  // The host is configured for HEVC while the fixture's choice stays H.264, and this difference is
  // what makes SetSessionCodec(H264) the first command.
  a.rig.config.profile = activation_profile(proto::CodecKind::Hevc, proto::ChromaFormat::Yuv420);
  a.rig.config.audio = {.on = true, .bitrate_bps = 64'000, .frame_ms = 10};
  a.rig.video.header.with([](auto& h) { h = stored_header(kHevcVps); });
  LogCapture logs;

  EXPECT_FALSE(a.run().has_value());

  // The order is part of the contract: codec, chroma, bit rate and LTR are set before the key
  // frame is requested, and streaming is switched on last, so the encoder settings precede the
  // first frames of the session.
  EXPECT_EQ(a.rig.agent.sent,
            (std::vector<std::string>{"SetSessionCodec(H264)", "SetSessionAvc444(false)",
                                      "SetBitrate(8904000)", "SetSessionLtr(false)", "RequestIdr",
                                      "SetStreaming(true)"}));
  // The notices are drained before anything is set up, since one of them may end the session. The
  // ceiling comes before audio, and the session is entered in the registry last.
  EXPECT_EQ(a.hooks.calls,
            (std::vector<std::string>{"platform_status", "drain", "aux_pause", "ceiling", "audio",
                                      "session_start", "cursor", "registry"}));
  EXPECT_EQ(a.rig.video.session_codec.load(), kCodecH264);
  EXPECT_EQ(a.rig.video.bitrate_cap_bps.load(), 8'904'000u);
  // The log uses the codec numbers, 1 for H.264 and 2 for HEVC.
  EXPECT_EQ(logs.matching({"клиент без HEVC", "chosen=1", "configured=2"}).size(), 1u);
  // The stored HEVC header does not fit the H.264 session: both waits run, no CodecSwitch.
  EXPECT_EQ(a.header_wait, kNow);
  EXPECT_EQ(a.parameter_set_wait, kNow);
  EXPECT_TRUE(a.rig.output.sent.empty());
  EXPECT_EQ(logs.matching({"CodecSwitch ждёт наборы параметров", "limit_ms=10000"}).size(), 1u);
  EXPECT_TRUE(a.rig.session.session_active && a.rig.session.streaming_allowed &&
              a.rig.session.fsm_active);
  EXPECT_TRUE(a.rig.pacing.session_running.load());
  // The activation's own RequestIdr counts as the latest key-frame request, so its time is stored
  // as the last IDR.
  EXPECT_EQ(a.rig.session.idr_main.get().last_idr_ns, kNow);
  EXPECT_EQ(a.hooks.initial_key_frames, 1u);  // the RequestIdr above
}

// With no stored header there is nothing that could contradict the chosen codec, so the switch
// goes out without waiting.
TEST(Activation, NoHeaderSendsCodecSwitchAtOnceAndTheInProcessLinkIsWoken) {
  Activation a;
  a.rig.session.agent_process_link = false;
  EXPECT_FALSE(a.run().has_value());
  // For an agent in the same process the Wake must follow the other commands.
  EXPECT_EQ(a.rig.agent.sent.back(), "Wake");
  const auto sw = a.rig.output.of<proto::CodecSwitch>();
  ASSERT_EQ(sw.size(), 1u);
  // Without a header the size is the rig's 1920x1080, the frame id is 0 and the parameter sets are
  // empty.
  EXPECT_EQ(sw[0].width, 1920u);
  EXPECT_EQ(sw[0].height, 1080u);
  EXPECT_EQ(sw[0].first_frame_id, 0u);
  EXPECT_TRUE(sw[0].sequence_header.empty());
  EXPECT_EQ(sw[0].to->codec, proto::CodecKind::H264);
  // The wait for parameter sets is for a delayed CodecSwitch, and here it has already been sent.
  EXPECT_FALSE(a.parameter_set_wait.has_value());
}

TEST(Activation, AHeaderWithoutSessionCodecLeavesCodecZeroAndChecksAgreementAtOnce) {
  // The agent streams HEVC where H.264 was chosen.
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared);
    Activation a;
    // The second argument is false, unlike in the HEVC host test above. Here session_codec stays
    // kCodecNone and no SetSessionCodec is sent, so the agent's actual codec has to be checked
    // against the viewer's decode list.
    a.rig.video.header.with([](auto& h) { h = stored_header(kHevcVps, false); });
    if (declared) {
      a.negotiated.client->decode = {
          activation_profile(proto::CodecKind::Hevc, proto::ChromaFormat::Yuv420)};
    } else {
      // HEVC only as a 4:4:4 pair does not count.
      a.negotiated.client->decode = {
          activation_profile(proto::CodecKind::Hevc, proto::ChromaFormat::Avc444Packed)};
    }
    LogCapture logs;
    const auto ended = a.run();
    EXPECT_EQ(a.rig.video.session_codec.load(), kCodecNone);
    EXPECT_TRUE(std::ranges::none_of(
        a.rig.agent.sent, [](const std::string& c) { return c.starts_with("SetSessionCodec"); }));
    if (declared) {
      EXPECT_FALSE(ended.has_value());
      // The numbers show the change of codec: H.264 was chosen (1) and HEVC is what arrives (2).
      EXPECT_EQ(logs.matching({"CodecSwitch переводит декодер", "chosen=1", "actual=2"}).size(),
                1u);
      const auto sw = a.rig.output.of<proto::CodecSwitch>();
      ASSERT_EQ(sw.size(), 1u);
      // The switch names the stream that the agent really sends, not the negotiated choice, and
      // carries the stored HEVC sets for the decoder.
      EXPECT_EQ(sw[0].to->codec, proto::CodecKind::Hevc);
      EXPECT_EQ(sw[0].to->chroma, proto::ChromaFormat::Yuv420);
      EXPECT_EQ(sw[0].sequence_header, kHevcVps);
    } else {
      ASSERT_TRUE(ended.has_value());
      // The outcome has a fixed English reason, while the viewer gets a message in its own wording
      // plus a detail key; both use code 48.
      EXPECT_EQ(*ended,
                ControlOutcome(outcome::Closed{48, "stream codec not decodable by client"}));
      const auto errors = a.rig.output.of<proto::Error>();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, 48u);
      EXPECT_EQ(errors[0].message, "хост кодирует HEVC, а клиент этот кодек не объявил");
      EXPECT_EQ(errors[0].detail_key, "host.codec_changed");
      // Ending at this point has to undo what activation had begun: both session flags are
      // cleared, the agent is told to stop streaming and pacing no longer runs.
      EXPECT_FALSE(a.rig.session.session_active || a.rig.session.streaming_allowed);
      EXPECT_EQ(a.rig.agent.sent.back(), "SetStreaming(false)");
      EXPECT_FALSE(a.rig.pacing.session_running.load());
    }
  }
}

TEST(Activation, ChromaArrangementOfTheChosenProfile) {
  struct Row {
    const char* name;
    proto::ChromaFormat configured;
    proto::CodecKind chosen_codec;
    proto::ChromaFormat chosen_chroma;
    const char* command;  // the chroma command
    bool avc444;
    bool yuv420;
    const char* info;
  };
  // A 4:2:0 choice gets SetSessionYuv420 when H.264 was chosen on this H.264 4:4:4 host. An HEVC
  // choice on the same host gets SetSessionAvc444(false), with neither flag set.
  const Row rows[] = {
      {"4:2:0 on a 4:4:4 host", proto::ChromaFormat::Yuv444, proto::CodecKind::H264,
       proto::ChromaFormat::Yuv420, "SetSessionYuv420", false, true,
       "профиль сессии YUV420 на хосте 4:4:4: энкодер — один поток 4:2:0"},
      {"4:2:0 of another codec", proto::ChromaFormat::Yuv444, proto::CodecKind::Hevc,
       proto::ChromaFormat::Yuv420, "SetSessionAvc444(false)", false, false, nullptr},
      {"AVC444 pair", proto::ChromaFormat::Yuv444, proto::CodecKind::H264,
       proto::ChromaFormat::Avc444Packed, "SetSessionAvc444(true)", true, false,
       "профиль сессии AVC444_PACKED: энкодер — пара main + aux"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Activation a;
    a.rig.config.profile = activation_profile(proto::CodecKind::H264, r.configured);
    a.negotiated.chosen = activation_profile(r.chosen_codec, r.chosen_chroma);
    LogCapture logs;
    a.run();
    // No header is stored in these rows and the chroma command comes first, even where the chosen
    // HEVC differs from the configured H.264.
    EXPECT_EQ(a.rig.agent.sent.at(0), r.command);
    EXPECT_EQ(a.rig.video.avc444.load(), r.avc444);
    EXPECT_EQ(a.rig.video.yuv420.load(), r.yuv420);
    if (r.info) {
      EXPECT_EQ(logs.matching({r.info}).size(), 1u);
    }
    // The viewer takes no aux stream here (bit 52 is not negotiated).
    EXPECT_EQ(a.hooks.aux_pause, (std::pair<std::uint64_t, bool>{1920ull * 1080 * 60, false}));
  }
}

// The aux-pause controller runs for an AVC444 pair only when the viewer takes the aux stream
// (feature bit 52) and the sender carries one.
TEST(Activation, TheAuxPauseControllerIsEnabledForAnAuxStreamTheSenderCarries) {
  // The first row meets all three conditions, and each of the others breaks exactly one: the
  // feature bit, the sender's ability or the packed chroma.
  struct Row {
    const char* name;
    proto::ChromaFormat chosen;
    bool bit52;
    bool aux_capable;
    bool want;
  } rows[] = {
      {"AVC444 with the aux stream", proto::ChromaFormat::Avc444Packed, true, true, true},
      {"without bit 52", proto::ChromaFormat::Avc444Packed, false, true, false},
      {"a sender without aux", proto::ChromaFormat::Avc444Packed, true, false, false},
      {"4:2:0", proto::ChromaFormat::Yuv420, true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Activation a;
    a.rig.config.profile = activation_profile(proto::CodecKind::H264, proto::ChromaFormat::Yuv444);
    a.negotiated.chosen = activation_profile(proto::CodecKind::H264, r.chosen);
    if (r.bit52) a.negotiated.features |= kFeatAuxStream;
    a.rig.pacing.aux_capable = r.aux_capable;
    a.run();
    // The hook is called in every row with the same pixel rate, 1920 x 1080 x 60 = 124,416,000;
    // only the flag differs.
    EXPECT_EQ(a.hooks.aux_pause, (std::pair<std::uint64_t, bool>{1920ull * 1080 * 60, r.want}));
  }
}

// A service on an HEVC 4:4:4 host whose agent fell back to OpenH264: its header is H.264 held
// at 4:2:0, the announcement offered H.264, and the viewer chose it. The session is the one
// 4:2:0 stream the header says, so the CodecSwitch goes out at once instead of waiting for a
// header that never comes.
TEST(Activation, AnHevcHostsAgentHeldAtH264In420IsTheSessionsOne420Stream) {
  Activation a;
  a.rig.config.profile = activation_profile(proto::CodecKind::Hevc, proto::ChromaFormat::Yuv444);
  // The last argument marks the header as held at 4:2:0. Without that mark the configured 4:4:4
  // host would not lead to a plain 4:2:0 session here.
  a.rig.video.header.with([](auto& h) { h = stored_header(kH264Sps, false, false, true); });
  LogCapture logs;
  EXPECT_FALSE(a.run().has_value());
  EXPECT_TRUE(a.rig.video.yuv420.load());
  EXPECT_TRUE(std::ranges::count(a.rig.agent.sent, std::string("SetSessionYuv420")) == 1);
  EXPECT_TRUE(logs.matching({"CodecSwitch ждёт наборы параметров"}).empty());
  const auto sw = a.rig.output.of<proto::CodecSwitch>();
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(sw[0].to->codec, proto::CodecKind::H264);
  EXPECT_EQ(sw[0].to->chroma, proto::ChromaFormat::Yuv420);
}

TEST(Activation, LongTermReferencesSendTheRttFirstAndTheLtrFlag) {
  Activation a;
  // A slot count above zero turns on both the SetRtt command and the LTR flag.
  a.negotiated.ltr_slots = 2;
  a.run();
  // The round-trip time must reach the agent ahead of every other command.
  EXPECT_EQ(a.rig.agent.sent.at(0), "SetRtt(42000)");
  EXPECT_TRUE(std::ranges::count(a.rig.agent.sent, std::string("SetSessionLtr(true)")) == 1);
  EXPECT_TRUE(a.rig.video.ltr.load());
  // Pacing also records that the value went out.
  EXPECT_TRUE(a.rig.pacing.state.get().set_rtt.sent);
}

TEST(Activation, EncoderFailuresEndTheSessionBeforeTheAgentIsTold) {
  // A permanent report that was already stored.
  Activation a;
  // The report is in place before run() is called, so activation has to look at the stored state
  // and not only at new notices.
  a.rig.video.encoder_unavailable.with([](auto& r) {
    r = EncoderUnavailableReport{"NVENC: нет устройства", true};
  });
  EXPECT_EQ(a.run(), ControlOutcome(outcome::Closed{51, "NVENC: нет устройства"}));
  // Both results are accepted: nothing sent at all, or only the command that stops streaming. No
  // codec, bit rate or IDR command may appear.
  EXPECT_TRUE(a.rig.agent.sent.empty() ||
              a.rig.agent.sent == std::vector<std::string>{"SetStreaming(false)"});
  EXPECT_EQ(a.rig.output.of<proto::Error>().at(0).code, 51u);

  // A notice drained at activation that ends the session.
  Activation b;
  b.hooks.drain_outcome = outcome::Closed{51, "x"};
  b.hooks.queued_notices = 3;
  EXPECT_EQ(b.run(), ControlOutcome(outcome::Closed{51, "x"}));
  // An outcome from the drain is returned as it is, before the first agent command.
  EXPECT_TRUE(b.rig.agent.sent.empty());
}

}  // namespace
}  // namespace zv::host::service::control

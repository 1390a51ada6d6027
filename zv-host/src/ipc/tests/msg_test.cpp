#include "ipc/msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.hpp"

namespace zv::host::ipc {
namespace {

using namespace test;
namespace cmd = proto::agent_cmd;
namespace ev = agent_event;

std::vector<std::uint8_t> encoded(const IpcMsg& m) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  encode_ipc_msg(m, out);
  return out;
}

std::vector<std::uint8_t> zeros(std::size_t n) {
  return std::vector<std::uint8_t>(n, 0);
}

struct Vector {
  const char* what;
  IpcMsg msg;
  std::uint16_t code;
  std::vector<std::uint8_t> payload;
};

void check_both_ways(const std::vector<Vector>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ipc_message_code(r.msg), r.code);
    EXPECT_EQ(hex_of(encoded(r.msg)), hex_of(frame(r.code, r.payload)));
    auto back = decode_ipc_msg(r.code, r.payload);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == r.msg);
  }
}

EncodedSlice slice_with_block() {
  EncodedSlice s;
  s.frame_id = 5;
  s.slice_index = 2;
  s.slice_count = 3;
  s.flags = slice_flag::kKey;
  FrameBlock b;
  b.t_capture = 1;
  b.t_ingest = 2;
  b.t_csc_done = 3;
  b.t_enc_submit = 4;
  b.t_enc_slice_done_last = 5;
  b.bytes_total = 0x1000;
  b.dirty_rect_cnt = 7;
  b.slice_count = 3;
  b.flags = frame_flag::kPresent | frame_flag::kKey | frame_flag::kLtrMark |
            frame_flag::kLtrMarkSlot | frame_flag::kLtrUse;
  b.ltr_use_frame_id = 0x20;
  s.block = b;
  return s;
}

TEST(IpcMessages, FixedLayoutPayloads) {
  EncodedSlice plain;
  plain.frame_id = 0x01020304;
  plain.stamp_ns = 9;
  plain.slice_index = 1;
  plain.slice_count = 3;
  plain.flags = slice_flag::kKey | slice_flag::kProtect;
  plain.data = shared(hex("de ad"));
  const auto plain_head = hex("04 03 02 01 02 00 00 00 09 00 00 00 00 00 00 00 01 03 11 00");

  check_both_ways({
      {"ChannelVersion", ChannelVersion{22}, 0xF086, hex("16 00 00 00")},
      {"RingSetup", RingSetup{8388608, 7, {1000000000, 5, 6}, "r", "d", "s"}, 0xF084,
       hex("00 00 80 00 07 00 00 00 00 ca 9a 3b 00 00 00 00 05 00 00 00 00 00 00 00"
           "06 00 00 00 00 00 00 00 72 0a 64 0a 73")},
      {"AgentHello", AgentHello{22, 4242, 1, 1920, 1080, 60, {1, 2, 3}, "x264"}, 0xF001,
       hex("16 00 00 00 92 10 00 00 01 00 00 00 80 07 00 00 38 04 00 00 3c 00 00 00"
           "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 78 32 36 34")},
      {"ServiceHello", ServiceHello{1, 0x0203}, 0xF081,
       hex("01 00 00 00 00 00 00 00 03 02 00 00 00 00 00 00")},
      {"AgentPong", AgentPong{1, 9}, 0xF002,
       hex("01 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00")},
      {"CursorSample", CursorSample{0x10, -5, 32767, true, false, true}, 0xF006,
       hex("10 00 00 00 00 00 00 00 fb ff ff 7f 01 00 01 00")},
      {"InjectorFlag", InjectorFlag{}, 0xF085, {}},
      {"Input", Input{0x1122, shared(hex("08 00 00 00 00 00 00 00"))}, 0xF083,
       hex("22 11 00 00 00 00 00 00 08 00 00 00 00 00 00 00")},
      {"AudioFrame", AudioFrame{5, 0x81, shared(hex("aa bb"))}, 0xF00C,
       hex("05 00 00 00 00 00 00 00 81 00 00 00 00 00 00 00 aa bb")},
      {"EncodedSlice without frame block", plain, 0xF00A,
       cat(cat(plain_head, zeros(52)), hex("de ad"))},
      {"EncodedSlice with frame block", slice_with_block(), 0xF00A,
       hex("05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 03 01 00"
           "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
           "04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 10 00 00 07 00 03 79 20 00 00 00")},
  });
  const FrameBlock block = *slice_with_block().block;
  EXPECT_EQ(block.ltr_mark(), 1);
  EXPECT_EQ(block.ltr_use(), 1);
  EXPECT_TRUE(block.is_key());
}

TEST(IpcMessages, AgentStatsIsExactly296BytesAtTheTablesOffsets) {
  AgentStats s;
  s.frames_encoded = 1;
  s.keepalive_frames = 2;
  s.skipped_backpressure = 3;
  s.idr_frames = 4;
  s.pool_misses = 5;
  s.dropped_fps = 6;
  for (std::size_t i = 0; i < 64; ++i) s.latency_buckets[i] = static_cast<std::uint16_t>(i + 1);
  s.latency_buckets[63] = 65535;
  s.latency_max_us = 0x01020304;
  s.latency_sum = 0xAABBCCDD;
  s.ltr_marks_total = 7;
  s.encode_ltr_ack_total = 8;
  s.ltr_ack_stale_total = 9;
  s.encode_ltr_miss_total = 10;
  s.recovery_p_frames_total = 11;
  s.ltr_slots_acked = 12;
  s.ack_latency_median_us = 13;
  s.ack_latency_samples = 14;
  s.ack_latency_p95_us = 15;
  s.ack_latency_p99_us = 16;
  s.ack_latency_max_us = 17;
  s.forced_idr_no_ltr = 18;
  s.forced_idr_refused = 19;
  s.forced_idr_unrecoverable = 20;

  std::vector<std::uint8_t> want(296, 0);
  auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) want[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  for (int i = 0; i < 6; ++i) put(8 * i, i + 1, 8);
  for (int i = 0; i < 63; ++i) put(48 + 2 * i, i + 1, 2);
  put(48 + 126, 65535, 2);
  put(176, 0x01020304, 4);
  put(180, 0xAABBCCDD, 4);
  for (int i = 0; i < 14; ++i) put(184 + 8 * i, 7 + i, 8);
  check_both_ways({{"AgentStats", s, 0xF009, want}});

  want.push_back(0xEE);  // one byte more is ignored
  auto longer = decode_ipc_msg(0xF009, want);
  ASSERT_TRUE(longer);
  EXPECT_TRUE(*longer == IpcMsg(s));
}

TEST(IpcMessages, EveryCommandOnTheWire) {
  proto::AudioMode audio;
  audio.bitrate_kbps = 128;
  audio.frame_ms = 10;
  audio.on = true;
  audio.mute_host = true;
  auto c = [](proto::AgentCommand x) { return IpcMsg(Command{std::move(x)}); };
  check_both_ways({
      {"SetBitrate", c(cmd::SetBitrate{10000000}), 0xF082, hex("80 96 98 00 01 00 00 00")},
      {"SetFps", c(cmd::SetFps{60}), 0xF082, hex("3c 00 00 00 02 00 00 00")},
      {"RequestIdr", c(cmd::RequestIdr{}), 0xF082, hex("00 00 00 00 03 00 00 00")},
      {"SkipFrame", c(cmd::SkipFrame{}), 0xF082, hex("00 00 00 00 04 00 00 00")},
      {"Stop", c(cmd::Stop{}), 0xF082, hex("00 00 00 00 05 00 00 00")},
      {"Gate", c(cmd::Gate{true, {}}), 0xF082, hex("01 00 00 00 06 00 00 00")},
      {"SetStreaming", c(cmd::SetStreaming{true}), 0xF082, hex("01 00 00 00 07 00 00 00")},
      {"LtrAck", c(cmd::LtrAck{proto::LtrSlot{1}, proto::FrameId{0x1234}}), 0xF082,
       hex("34 12 00 00 08 01 00 00")},
      {"LtrInvalidate", c(cmd::LtrInvalidate{proto::LtrSlot{0}, proto::FrameId{9}}), 0xF082,
       hex("09 00 00 00 09 00 00 00")},
      {"Recover", c(cmd::Recover{proto::FrameId{100}, proto::FrameId{98}, 2}), 0xF082,
       hex("64 00 00 00 0a 02 00 00 62 00 00 00")},
      {"FrameRefused", c(cmd::FrameRefused{proto::FrameId{77}}), 0xF082,
       hex("4d 00 00 00 0b 00 00 00")},
      {"SetRtt", c(cmd::SetRtt{1500000}), 0xF082, hex("60 e3 16 00 0c 00 00 00")},
      {"SetSessionLtr", c(cmd::SetSessionLtr{true}), 0xF082, hex("01 00 00 00 0d 00 00 00")},
      {"StreamResolution", c(cmd::StreamResolution{{3, 2, 1920, 1080, 60000}}), 0xF082,
       hex("03 00 00 00 0e 02 00 00 80 07 00 00 38 04 00 00 60 ea 00 00")},
      {"SetAudio", c(cmd::SetAudio{audio}), 0xF082, hex("05 0a 80 00 0f 00 00 00")},
      {"SetSessionAvc444", c(cmd::SetSessionAvc444{true}), 0xF082, hex("01 00 00 00 10 00 00 00")},
      {"SetSessionYuv420", c(cmd::SetSessionYuv420{}), 0xF082, hex("02 00 00 00 10 00 00 00")},
      {"RequestAuxIdr", c(cmd::RequestAuxIdr{}), 0xF082, hex("00 00 00 00 11 00 00 00")},
      {"SetAuxPaused", c(cmd::SetAuxPaused{true}), 0xF082, hex("01 00 00 00 12 00 00 00")},
      {"SetSessionCodec", c(cmd::SetSessionCodec{proto::VideoCodec::Hevc}), 0xF082,
       hex("02 00 00 00 13 00 00 00")},
      {"SetVideoPaused", c(cmd::SetVideoPaused{true}), 0xF082, hex("01 00 00 00 14 00 00 00")},
      {"FeedbackReturned", c(cmd::FeedbackReturned{250000}), 0xF082,
       hex("90 d0 03 00 15 00 00 00")},
      {"ResumeVideo", c(cmd::ResumeVideo{}), 0xF082, hex("00 00 00 00 16 00 00 00")},
      {"SwitchDisplay", c(cmd::SwitchDisplay{{9, 2}}), 0xF082,
       hex("02 00 00 00 17 00 00 00 09 00 00 00")},
  });
}

TEST(IpcMessages, CommandsWhoseWireFormKeepsLess) {
  struct Row {
    const char* what;
    proto::AgentCommand sent;
    std::vector<std::uint8_t> payload;
    proto::AgentCommand received;
  } rows[] = {
      // The mode goes into one byte.
      {"mode 300", cmd::StreamResolution{{3, 300, 1920, 1080, 60000}},
       hex("03 00 00 00 0e ff 00 00 80 07 00 00 38 04 00 00 60 ea 00 00"),
       cmd::StreamResolution{{3, 255, 1920, 1080, 60000}}},
      // The time of a gate change stays in the process that made it.
      {"gate time", cmd::Gate{false, proto::MonoNs{5}}, hex("00 00 00 00 06 00 00 00"),
       cmd::Gate{false, {}}},
      // Any value but 2 under kind 16 is the AVC444 switch.
      {"avc444 off", cmd::SetSessionAvc444{false}, hex("00 00 00 00 10 00 00 00"),
       cmd::SetSessionAvc444{false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(hex_of(encoded(Command{r.sent})), hex_of(frame(0xF082, r.payload)));
    auto back = decode_ipc_msg(0xF082, r.payload);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::get<Command>(*back).command == r.received);
  }
  auto value_7 = decode_ipc_msg(0xF082, hex("07 00 00 00 10 00 00 00"));
  ASSERT_TRUE(value_7);
  EXPECT_TRUE(std::get<Command>(*value_7).command ==
              proto::AgentCommand(cmd::SetSessionAvc444{true}));

  // A pass-through codec has no wire value: written as 0, which the reader refuses.
  EXPECT_EQ(hex_of(encoded(Command{cmd::SetSessionCodec{proto::VideoCodec::Passthrough}})),
            hex_of(frame(0xF082, hex("00 00 00 00 13 00 00 00"))));
  // Any other bits of the audio word are ignored.
  auto audio = decode_ipc_msg(0xF082, hex("fd 0a 80 00 0f 00 00 00"));
  ASSERT_TRUE(audio);
  const auto& mode = std::get<cmd::SetAudio>(std::get<Command>(*audio).command).mode;
  EXPECT_EQ(mode.bitrate_kbps, 128);
  EXPECT_EQ(mode.frame_ms, 10);
  EXPECT_TRUE(mode.on);
  EXPECT_FALSE(mode.keepalive);
  EXPECT_TRUE(mode.mute_host);
}

TEST(IpcMessagesDeathTest, WakeHasNoPipeForm) {
  EXPECT_DEATH(encoded(Command{cmd::Wake{}}), "локальная Wake не передаётся по пайпу");
}

TEST(IpcMessages, EveryEventOnTheWire) {
  ev::SequenceHeader seq;
  seq.width = 1920;
  seq.height = 1080;
  seq.frame_id = 42;
  seq.ltr_slots = 1;
  seq.avc444_configured = true;
  seq.avc444_pair = true;
  seq.not_nvenc = true;
  seq.parameter_sets = hex("00 00 00 01 67");
  ev::CapturedCursorShape shape;
  shape.width = 32;
  shape.height = 32;
  shape.hotspot_x = 3;
  shape.hotspot_y = 4;
  shape.pitch = 128;
  shape.type = ev::CapturedCursorShape::Type::MaskedColor;
  shape.pixels = hex("01 02");
  proto::DisplayList list;
  list.displays.resize(1);
  list.displays[0].display_id = 1;
  list.generation = 5;
  auto e = [](AgentEvent x) { return IpcMsg(std::move(x)); };
  check_both_ways({
      {"SequenceHeader", e(seq), 0xF003,
       hex("80 07 00 00 38 04 00 00 2a 00 00 00 01 0b 00 00 00 00 00 01 67")},
      {"DisplayModeChanged", e(ev::DisplayModeChanged{2560, 1440, 144}), 0xF004,
       hex("00 0a 00 00 a0 05 00 00 90 00 00 00 00 00 00 00")},
      {"CapturedCursorShape", e(shape), 0xF005,
       hex("20 00 00 00 20 00 00 00 03 00 00 00 04 00 00 00 80 00 00 00 02 00 00 00 01 02")},
      {"CaptureLost", e(ev::CaptureLost{"нет"}), 0xF007, hex("d0 bd d0 b5 d1 82")},
      {"AgentStopped", e(ev::AgentStopped{"stop"}), 0xF008, text_bytes("stop")},
      {"ResolutionResult", e(ev::ResolutionResult{1, 2, 1280, 720, 60000, 1, "near"}), 0xF00B,
       hex("01 00 00 00 02 00 00 00 00 05 00 00 d0 02 00 00 60 ea 00 00 01 00 00 00 6e 65 61 72")},
      {"EncoderUnavailable", e(ev::EncoderUnavailable{true, "no"}), 0xF00E, hex("01 6e 6f")},
      {"EncoderStatus", e(ev::EncoderStatus{"openh264", "cpu", "ok"}), 0xF00F,
       hex("6f 70 65 6e 68 32 36 34 1f 63 70 75 1f 6f 6b")},
      {"DisplayTable", e(ev::DisplayTable{list}), 0xF010, hex("0a 02 08 01 10 05")},
      {"DisplaySwitchResult", e(ev::DisplaySwitchResult{4, 2, 5, "x"}), 0xF011,
       hex("04 00 00 00 02 00 00 00 05 00 00 00 78")},
  });
}

TEST(IpcMessages, EventsWhoseWireFormKeepsLess) {
  // Events raised inside the service travel, if ever, as an empty AgentStopped.
  for (const AgentEvent& local :
       {AgentEvent(ev::AgentConnected{1, 2, 3, 4}), AgentEvent(ev::AgentDetached{"gone"})}) {
    EXPECT_EQ(hex_of(encoded(local)), hex_of(frame(0xF008, {})));
  }
  auto stopped = decode_ipc_msg(0xF008, {});
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped == IpcMsg(AgentEvent(ev::AgentStopped{})));

  // A hot spot travels as its magnitude and is read back as at most 0x7FFFFFFF.
  ev::CapturedCursorShape shape;
  shape.hotspot_x = -3;
  shape.hotspot_y = std::numeric_limits<std::int32_t>::min();
  const auto bytes = encoded(AgentEvent(shape));
  auto back = decode_ipc_msg(0xF005, std::span(bytes).subspan(7));
  ASSERT_TRUE(back);
  const auto& got = std::get<ev::CapturedCursorShape>(std::get<AgentEvent>(*back));
  EXPECT_EQ(got.hotspot_x, 3);
  EXPECT_EQ(got.hotspot_y, 0x7FFFFFFF);

  // The unit separator cannot appear inside the three texts.
  EXPECT_EQ(hex_of(encoded(AgentEvent(ev::EncoderStatus{"a\x1f"
                                                        "b",
                                                        "", "c"}))),
            hex_of(frame(0xF00F, hex("61 62 1f 1f 63"))));

  // The detail of EncoderUnavailable is cut to 200 bytes on a character boundary.
  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "ж";
  const auto cut = encoded(AgentEvent(ev::EncoderUnavailable{false, two_byte}));
  ASSERT_EQ(cut.size(), 7u + 1 + 199);
  EXPECT_EQ(std::string(cut.end() - 3, cut.end()), "\u2026");

  // Only the five defined bits of the header's flag byte are kept.
  auto flags = decode_ipc_msg(0xF003, hex("00 00 00 00 00 00 00 00 00 00 00 00 00 f4 00 00"));
  ASSERT_TRUE(flags);
  const auto& h = std::get<ev::SequenceHeader>(std::get<AgentEvent>(*flags));
  EXPECT_FALSE(h.avc444_configured);
  EXPECT_FALSE(h.avc444_pair);
  EXPECT_TRUE(h.yuv420_forced);
  EXPECT_FALSE(h.not_nvenc);
  EXPECT_TRUE(h.hevc_configured);
  EXPECT_EQ(h.flag_byte(), 0x14);
}

TEST(IpcMessages, ClipboardHelperPayloads) {
  proto::ClipboardFormatList formats;
  formats.transaction_id = 7;
  proto::ClipboardData data;
  data.transaction_id = 7;
  const auto head16 = [](const char* h) { return hex(h); };

  ClipRequest plain1{{1, 2, 3, 4, 5, 6}};
  ClipRequest extra1{{1, 0, 0, 0, 0, 0}, std::nullopt, 7, 8};
  ClipRequest fmt2{{2, 0, 0, 7, 0, 0}, ClipEnvelope(formats)};
  ClipRequest choice17{{17, 0, 0, 1, 2, 0}, std::nullopt, 0, 3};
  ClipRequest raw22{{22, 0, 0, 1, 2, 0}, std::nullopt, 0, 9, hex("aa")};
  ClipMessage items16{{16, 0, 0, 0, 0, 2}, std::nullopt, 0, {"a", "бв"}};
  ClipMessage data3{{3, 0, 0, 7, 0, 0}, ClipEnvelope(data)};
  ClipMessage extra25{{25, 0, 0, 1, 2, 3}, std::nullopt, 0x0102};
  check_both_ways({
      {"request 1", plain1, 0xF087, head16("01 02 03 00 04 00 00 00 05 00 00 00 06 00 00 00")},
      {"request 1 with extra", extra1, 0xF087,
       hex("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00 08 00 00 00 00 00 00 00")},
      {"request 2", fmt2, 0xF087,
       hex("02 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 c0 30 00 02 00 00 00 10 07")},
      {"request 17", choice17, 0xF087,
       hex("11 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00")},
      {"request 22", raw22, 0xF087,
       hex("16 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 aa")},
      {"message 16", items16, 0xF00D,
       hex("10 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 61 04 00 00 00 d0 b1 d0 "
           "b2")},
      {"message 3", data3, 0xF00D,
       hex("03 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 c0 32 00 02 00 00 00 08 07")},
      {"message 25", extra25, 0xF00D,
       hex("19 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 02 01 00 00 00 00 00 00")},
  });
}

TEST(IpcMessages, ClipboardTextItemsKeepTheirLimitsWhenWritten) {
  auto written = [](std::vector<std::string> items, std::uint16_t c = 0) {
    ClipMessage m{{16, 0, c, 0, 0, 0}, std::nullopt, 0, std::move(items)};
    const auto bytes = encoded(m);
    auto back = decode_ipc_msg(0xF00D, std::span(bytes).subspan(7));
    EXPECT_TRUE(back) << back.error().message();
    return std::get<ClipMessage>(*back);
  };
  // One text of 98,302 bytes: nothing is sent and the message is marked cut short.
  auto too_long = written({std::string(98302, 'a')});
  EXPECT_TRUE(too_long.items.empty());
  EXPECT_EQ(too_long.head.c & 1, 1);
  EXPECT_EQ(too_long.head.w3, 0u);
  // A text that is not UTF-8 is left out; the ones around it stay.
  auto invalid = written({"a", "\xff", "b"});
  EXPECT_EQ(invalid.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(invalid.head.c & 1, 1);
  // The total limit ends the list at the text that would pass it.
  std::vector<std::string> many(20, std::string(98301, 'x'));
  auto total = written(many);
  EXPECT_EQ(total.items.size(), 15u);  // 15 × 98,305 ≤ 1,572,864 < 16 × 98,305
  EXPECT_EQ(total.head.c & 1, 1);
  // A flag already set by the helper stays set.
  auto kept = written({"a"}, 1);
  EXPECT_EQ(kept.head.c & 1, 1);
  EXPECT_EQ(written({"a"}).head.c & 1, 0);
}

TEST(IpcMessages, TolerantReads) {
  struct Row {
    const char* what;
    std::uint16_t code;
    std::vector<std::uint8_t> payload;
    IpcMsg expected;
  };
  EncodedSlice fifty;
  fifty.frame_id = 1;
  std::vector<std::uint8_t> slice_payload(130, 0);
  slice_payload[0] = 1;
  slice_payload[4] = 50;
  for (std::size_t i = 72; i < 130; ++i) slice_payload[i] = static_cast<std::uint8_t>(i);
  fifty.data =
      shared(std::vector<std::uint8_t>(slice_payload.begin() + 72, slice_payload.begin() + 122));
  const Row rows[] = {
      {"ChannelVersion of 2 bytes", 0xF086, hex("16 00"), ChannelVersion{22}},
      {"InjectorFlag with bytes", 0xF085, hex("01 02 03"), InjectorFlag{}},
      {"slice bytes after the declared length", 0xF00A, slice_payload, fifty},
      {"ring names with an empty one", 0xF084, cat(zeros(32), text_bytes("a\n\nb")),
       RingSetup{0, 0, {0, 0, 0}, "a", "", "b"}},
      {"ring names after the third", 0xF084, cat(zeros(32), text_bytes("a\nb\nc\nd\xff")),
       RingSetup{0, 0, {0, 0, 0}, "a", "b", "c"}},
      {"cursor flag byte 5", 0xF006, hex("00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 00"),
       CursorSample{0, 0, 0, false, true, false}},
      {"input without hot-path messages", 0xF083, zeros(8), Input{0, {}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = decode_ipc_msg(r.code, r.payload);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == r.expected);
  }
}

TEST(IpcMessages, Refusals) {
  std::vector<std::uint8_t> short_slice(100, 0);
  short_slice[4] = 50;
  std::string two_pieces =
      "a\x1f"
      "b";
  std::string four_pieces =
      "a\x1f"
      "b\x1f"
      "c\x1f"
      "d";
  auto with = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Row {
    std::uint16_t code;
    std::vector<std::uint8_t> payload;
    const char* text;
  } const rows[] = {
      {0xF000, {}, "неизвестный msg_type 0xF000 в канале служба↔агент"},
      {0xF012, {}, "неизвестный msg_type 0xF012 в канале служба↔агент"},
      {0xF080, {}, "неизвестный msg_type 0xF080 в канале служба↔агент"},
      {0xF088, {}, "неизвестный msg_type 0xF088 в канале служба↔агент"},
      {0x0001, {}, "неизвестный msg_type 0x0001 в канале служба↔агент"},
      {0xF001, zeros(47), "сообщение 0xF001: нагрузка 47 Б короче ожидаемых 48 Б"},
      {0xF009, zeros(295), "сообщение 0xF009: нагрузка 295 Б короче ожидаемых 296 Б"},
      {0xF00A, zeros(71), "сообщение 0xF00A: нагрузка 71 Б короче ожидаемых 72 Б"},
      {0xF00A, short_slice, "сообщение 0xF00A: нагрузка 100 Б короче ожидаемых 122 Б"},
      {0xF00E, {}, "сообщение 0xF00E: нагрузка 0 Б короче ожидаемых 1 Б"},
      {0xF00E, hex("02"), "сообщение 0xF00E: поле permanent = 2 вне реестра"},
      {0xF005, with(zeros(24), 20, 3), "сообщение 0xF005: поле kind = 3 вне реестра"},
      {0xF00F, text_bytes(two_pieces), "сообщение 0xF00F: поле encoder_status = 0 вне реестра"},
      {0xF00F, text_bytes(four_pieces), "сообщение 0xF00F: поле encoder_status = 0 вне реестра"},
      {0xF010, hex("ff"), "сообщение 0xF010: поле display_table = 1 вне реестра"},
      {0xF007, hex("c3"), "сообщение 0xF007: текст не UTF-8"},
      {0xF00B, cat(zeros(24), hex("ff")), "сообщение 0xF00B: текст не UTF-8"},
      {0xF011, zeros(11), "сообщение 0xF011: нагрузка 11 Б короче ожидаемых 12 Б"},
      {0xF086, hex("16"), "сообщение 0xF086: нагрузка 1 Б короче ожидаемых 2 Б"},
      {0xF084, cat(zeros(32), text_bytes("a\nb")),
       "сообщение 0xF084: нагрузка 35 Б короче ожидаемых 35 Б"},
      {0xF084, cat(zeros(32), text_bytes("a\n\xff\nb")), "сообщение 0xF084: текст не UTF-8"},
      {0xF082, hex("00 00 00 00 0a 00 00"), "сообщение 0xF082: нагрузка 7 Б короче ожидаемых 8 Б"},
      {0xF082, hex("00 00 00 00 0a 00 00 00"),
       "сообщение 0xF082: нагрузка 0 Б короче ожидаемых 4 Б"},
      {0xF082, hex("00 00 00 00 0e 00 00 00 00 00 00 00 00 00 00 00"),
       "сообщение 0xF082: нагрузка 8 Б короче ожидаемых 12 Б"},
      {0xF082, hex("00 00 00 00 00 00 00 00"), "сообщение 0xF082: поле kind = 0 вне реестра"},
      {0xF082, hex("00 00 00 00 18 00 00 00"), "сообщение 0xF082: поле kind = 24 вне реестра"},
      {0xF082, hex("00 00 00 00 13 00 00 00"), "сообщение 0xF082: поле codec = 0 вне реестра"},
      {0xF082, hex("04 00 00 00 13 00 00 00"), "сообщение 0xF082: поле codec = 4 вне реестра"},
  };
  for (const auto& r : rows) {
    auto got = decode_ipc_msg(r.code, r.payload);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().message(), r.text);
  }
  auto f0a0 = decode_ipc_msg(0xF0A0, {});
  ASSERT_FALSE(f0a0);
  EXPECT_EQ(IpcError::from_msg(f0a0.error()).message(),
            "неизвестный msg_type 0xF0A0 в канале служба↔агент");
}

TEST(IpcMessages, ClipboardRefusalsNameTheFirstByte) {
  const auto fmt_env = hex("c0 30 00 02 00 00 00 10 07");
  auto head = [](std::uint8_t kind) {
    std::vector<std::uint8_t> h(16, 0);
    h[0] = kind;
    return h;
  };
  std::vector<std::uint8_t> two_items = hex("10 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00");
  two_items = cat(two_items, hex("01 00 00 00 61 01 00 00 00 62"));
  // Kind 16 with `count` names of `len` bytes each ('a'), the count in the head's last field.
  auto names = [](std::uint32_t count, std::uint32_t len) {
    std::vector<std::uint8_t> p(16, 0);
    p[0] = 16;
    p[12] = static_cast<std::uint8_t>(count);
    p[13] = static_cast<std::uint8_t>(count >> 8);
    p[14] = static_cast<std::uint8_t>(count >> 16);
    for (std::uint32_t i = 0; i < count; ++i) {
      for (int k = 0; k < 4; ++k) p.push_back(static_cast<std::uint8_t>(len >> (8 * k)));
      p.insert(p.end(), len, 'a');
    }
    return p;
  };
  auto not_utf8 = names(1, 2);
  not_utf8[20] = 0xC3;
  not_utf8[21] = 0x28;
  struct Row {
    const char* what;
    std::uint16_t code;
    std::vector<std::uint8_t> payload;
  } rows[] = {
      {"empty", 0xF087, {}},
      {"short head", 0xF087, zeros(15)},
      {"kind 1 of 20 bytes", 0xF087, cat(head(1), zeros(4))},
      {"kind 1 of 36 bytes", 0xF087, cat(head(1), zeros(20))},
      {"kind 22 without data", 0xF087, cat(head(22), zeros(8))},
      {"kind 22 above 1 MiB", 0xF087, cat(head(22), zeros(8 + 1048577))},
      {"kind 17 choice 3", 0xF087,
       cat(hex("11 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), zeros(8))},
      {"kind 14 with b = 2", 0xF087, hex("0e 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00")},
      {"unknown kind 9", 0xF087, head(9)},
      {"envelope missing", 0xF087, head(2)},
      {"envelope where none belongs", 0xF087, cat(head(4), fmt_env)},
      {"17 bytes", 0xF087, cat(head(2), hex("c0"))},
      {"22 bytes", 0xF087, cat(head(2), hex("c0 30 00 02 00 00"))},
      {"byte 16 not 0xC0", 0xF087, cat(head(2), hex("c1 30 00 02 00 00 00 10 07"))},
      {"envelope longer than the payload", 0xF087, cat(head(2), hex("c0 30 00 03 00 00 00 10 07"))},
      {"bytes after the envelope", 0xF087, cat(cat(head(2), fmt_env), hex("00"))},
      {"not a clipboard message", 0xF087, cat(head(2), hex("c0 24 00 02 00 00 00 08 01"))},
      {"data instead of formats", 0xF00D, cat(head(2), hex("c0 32 00 02 00 00 00 08 07"))},
      {"formats instead of data", 0xF00D, cat(head(3), fmt_env)},
      {"3 items declared, 2 held", 0xF00D, two_items},
      {"10001 names", 0xF00D, names(10001, 1)},
      {"a name of 98302 bytes", 0xF00D, names(1, 98302)},
      {"names over 0x180000 bytes", 0xF00D, names(17, 98301)},
      {"a name that is not UTF-8", 0xF00D, not_utf8},
      {"kind 18 with a byte more", 0xF00D, cat(head(18), zeros(1))},
      {"kind 25 without its u64", 0xF00D, head(25)},
      {"request kind on the helper's side", 0xF00D, head(1)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = decode_ipc_msg(r.code, r.payload);
    ASSERT_FALSE(got);
    const std::uint8_t first = r.payload.empty() ? 0 : r.payload[0];
    EXPECT_EQ(got.error(), IpcMsgError::bad_value(r.code, "clipboard", first));
  }
}

TEST(IpcMessages, SliceHeadSaturatesTheLength) {
  // A view longer than 4 GiB - 1 (its bytes are never read by the head writer).
  EncodedSlice s;
  s.data = shared(hex("00")).slice(0, std::size_t{0x1'0000'0005});
  std::array<std::uint8_t, kSliceHeadLen> head{};
  write_slice_head(s, head);
  EXPECT_EQ(hex_of({head.begin() + 4, head.begin() + 8}), "ff ff ff ff");
}

TEST(IpcMessages, CursorCoordinates) {
  struct Row {
    std::int32_t screen, origin;
    std::int16_t sent;
  } rows[] = {
      {40000, 0, 32767},  // too far right
      {1915, 1920, -5},   // left of a display at x = 1920
      {-32768, 0, -32768},
      {-32769, 0, 32767},
      {std::numeric_limits<std::int32_t>::min(), 1, 32767},  // the subtraction stops at the limit
      {std::numeric_limits<std::int32_t>::max(), -1, 32767},
  };
  for (const auto& r : rows) EXPECT_EQ(cursor_coordinate(r.screen, r.origin), r.sent) << r.screen;
}

}  // namespace
}  // namespace zv::host::ipc

namespace zv::host::ipc {
namespace {

TEST(Handshake, TheFirstMessagesAreChecked) {
  EXPECT_TRUE(check_channel_version(ChannelVersion{22}));
  EXPECT_EQ(check_channel_version(ChannelVersion{21}).error().message(),
            "версия канала службы 21, агент говорит на 22");

  AgentHello hello;
  hello.pid = 4242;
  EXPECT_TRUE(check_agent_hello(hello, 4242));
  struct Row {
    std::uint16_t version;
    std::uint32_t pid;
    IpcError::Kind kind;
    const char* text;
  } const rows[] = {
      {21, 4242, IpcError::Kind::Version, "версия канала агента 21, служба говорит на 22"},
      // The version is checked before the process id.
      {23, 1, IpcError::Kind::Version, "версия канала агента 23, служба говорит на 22"},
      {22, 4243, IpcError::Kind::PeerRejected,
       "клиент пайпа отклонён: агент объявил PID 4243, а запущен был 4242"},
  };
  for (const auto& r : rows) {
    hello.version = r.version;
    hello.pid = r.pid;
    auto got = check_agent_hello(hello, 4242);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().kind, r.kind);
    EXPECT_EQ(got.error().message(), r.text);
  }
}

}  // namespace
}  // namespace zv::host::ipc

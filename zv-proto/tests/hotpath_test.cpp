// Cutting hot-path messages: refusals, record layouts, views, texts, feedback decoding
// and the KeyUnicode encoder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv/proto/hotpath/messages.hpp"
#include "zv/proto/hotpath/text.hpp"

using namespace zv::proto;

namespace {

using Buf = std::vector<std::uint8_t>;

Buf length_prefixed(std::uint8_t tag, const Buf& value) {
  Buf b{tag, static_cast<std::uint8_t>(value.size()), static_cast<std::uint8_t>(value.size() >> 8)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

Buf envelope_header(std::uint16_t msg_type, std::uint32_t len) {
  Buf b(7);
  b[0] = 0xC0;
  store_u16le(b.data() + 1, msg_type);
  store_u32le(b.data() + 3, len);
  return b;
}

template <class R>
R record_of(const ParsedHotpath& p) {
  return std::get<RecordView<R>>(p.message).get();
}

}  // namespace

TEST(HotpathParse, Refusals) {
  struct Case {
    const char* what;
    Buf bytes;
    HotpathError want;
  };
  Buf c0_too_big = envelope_header(5, max_control_body + 1);
  Buf c0_max = envelope_header(5, max_control_body);
  const Case cases[] = {
      {"empty buffer", {}, HotpathError::incomplete(1)},
      {"lone ping tag", {0x20}, HotpathError::incomplete(24)},
      {"tag 0x00", {0x00, 1, 2}, HotpathError::reserved_tag(0)},
      {"tag 0x80", {0x80}, HotpathError::reserved_tag(0x80)},
      {"tag 0xC1", {0xC1, 0, 0}, HotpathError::reserved_tag(0xC1)},
      {"tag 0xFF", {0xFF}, HotpathError::reserved_tag(0xFF)},
      {"unknown tag 6", {0x06, 0, 0, 0, 0, 0}, HotpathError::unknown_tag(6)},
      {"unknown tag 0x3F", {0x3F}, HotpathError::unknown_tag(0x3F)},
      {"frame report one byte short", Buf(47, 38), HotpathError::incomplete(48)},
      {"reserved tag 7 short", {7, 0, 0}, HotpathError::incomplete(24)},
      {"envelope header short", {0xC0, 1, 0, 0, 0, 0}, HotpathError::incomplete(7)},
      {"oversize envelope", c0_too_big, HotpathError::unknown_tag(0xC0)},
      {"16 MiB envelope not yet complete", c0_max,
       HotpathError::incomplete(max_control_body + 7ull)},
      {"length prefix short", {0x40, 4}, HotpathError::incomplete(3)},
      {"value not complete", {0x41, 20, 0, 1, 2}, HotpathError::incomplete(23)},
      {"key unicode value below header", length_prefixed(0x40, {1, 2, 3}),
       HotpathError::incomplete(4)},
      {"feedback value below header", length_prefixed(0x41, Buf(15)), HotpathError::incomplete(16)},
      {"nack value below header", length_prefixed(0x42, Buf(7)), HotpathError::incomplete(8)},
  };
  for (const auto& c : cases) {
    auto r = parse_hotpath_message(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << to_string(r.error());
  }
  // Every tag of the fixed range outside the table is unknown.
  const std::vector<int> known = {1, 2, 3, 4, 5, 7, 8, 9, 10, 32, 33, 34, 37, 38, 39};
  for (int t = 1; t <= 0x3F; ++t) {
    if (std::find(known.begin(), known.end(), t) != known.end()) continue;
    auto r = parse_hotpath_message(Buf(64, static_cast<std::uint8_t>(t)));
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), HotpathError::unknown_tag(static_cast<std::uint8_t>(t)));
  }
}

TEST(HotpathParse, ErrorTexts) {
  EXPECT_EQ(to_string(HotpathError::incomplete(24)), "недостаточно байт в буфере: нужно ещё ≥ 24");
  EXPECT_EQ(to_string(HotpathError::unknown_tag(6)),
            "неизвестный тег замороженного диапазона 0x01..0x3F: 0x06");
  EXPECT_EQ(to_string(HotpathError::reserved_tag(0x80)),
            "зарезервированное значение первого байта стрима: 0x80");
  EXPECT_EQ(fmt::format("{}", HotpathError::reserved_tag(0)),
            "зарезервированное значение первого байта стрима: 0x00");
}

// The wire bytes of every fixed record, written field by field and read back.
TEST(HotpathRecords, ByteLayouts) {
  {
    MouseMoveAbs r{1, 2, U16Le(0x0304), I32Le(-2), I32Le(0x0A0B0C0D)};
    EXPECT_EQ(to_bytes(r), (std::array<std::uint8_t, 12>{1, 2, 4, 3, 0xFE, 0xFF, 0xFF, 0xFF, 0x0D,
                                                         0x0C, 0x0B, 0x0A}));
  }
  {
    MouseMoveRel r{2, 0x11, U16Le(3), I32Le(-100000), I32Le(7)};
    EXPECT_EQ(to_bytes(r),
              (std::array<std::uint8_t, 12>{2, 0x11, 3, 0, 0x60, 0x79, 0xFE, 0xFF, 7, 0, 0, 0}));
  }
  EXPECT_EQ(to_bytes(MouseButton{3, 1, 1, 0}), (std::array<std::uint8_t, 4>{3, 1, 1, 0}));
  EXPECT_EQ(to_bytes(Wheel{4, 0, I16Le(-120), I16Le(240), U16Le(0)}),
            (std::array<std::uint8_t, 8>{4, 0, 0x88, 0xFF, 0xF0, 0, 0, 0}));
  EXPECT_EQ(to_bytes(KeyScancode{5, 1, U16Le(0xE01D), U16Le(0x0102)}),
            (std::array<std::uint8_t, 6>{5, 1, 0x1D, 0xE0, 2, 1}));
  EXPECT_EQ(to_bytes(InputTickEnd{8, 0, U16Le(9), U32Le(0x01020304)}),
            (std::array<std::uint8_t, 8>{8, 0, 9, 0, 4, 3, 2, 1}));
  {
    Ping r{32, 1, U16Le(7), U32Le(0), U64Le(0x0102030405060708), U64Le(9)};
    auto b = to_bytes(r);
    EXPECT_EQ(b[2], 7);
    EXPECT_EQ(b[8], 8);
    EXPECT_EQ(b[15], 1);
    EXPECT_EQ(b[16], 9);
  }
  {
    Pong r{33, 0, U16Le(1), U32Le(0), U64Le(1), U64Le(2), U64Le(3), U64Le(4)};
    auto b = to_bytes(r);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[16], 2);
    EXPECT_EQ(b[24], 3);
    EXPECT_EQ(b[32], 4);
  }
  EXPECT_EQ(to_bytes(LtrAck{34, 2, U16Le(0), U32Le(100), U32Le(5)}),
            (std::array<std::uint8_t, 12>{34, 2, 0, 0, 100, 0, 0, 0, 5, 0, 0, 0}));
  EXPECT_EQ(to_bytes(IdrRequest{37, 1, U16Le(2), U32Le(3), U32Le(4)}),
            (std::array<std::uint8_t, 12>{37, 1, 2, 0, 3, 0, 0, 0, 4, 0, 0, 0}));
  {
    FrameReport r{};
    r.tag = 38;
    r.pkt_recv = U16Le(0x1122);
    r.pkt_lost = U16Le(0x3344);
    r.queue_depth_us = U32Le(0xAABBCCDD);
    auto b = to_bytes(r);
    EXPECT_EQ(b[12], 0x22);
    EXPECT_EQ(b[14], 0x44);
    EXPECT_EQ(b[44], 0xDD);
    EXPECT_EQ(b[47], 0xAA);
  }
  EXPECT_EQ(to_bytes(CursorShapeAck{39, 0, U16Le(0), U32Le(0xDEADBEEF)}),
            (std::array<std::uint8_t, 8>{39, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(to_bytes(NackHeader{10, 1, U16Le(3), U32Le(4)}),
            (std::array<std::uint8_t, 8>{10, 1, 3, 0, 4, 0, 0, 0}));
  EXPECT_EQ(to_bytes(KeyUnicodeHeader{1, 0, U16Le(0x0203)}),
            (std::array<std::uint8_t, 4>{1, 0, 3, 2}));
  EXPECT_EQ(to_bytes(RecoveryRequest{1, 2, 3, 4, U32Le(5), U32Le(6)}),
            (std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 0, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(to_bytes(CcFeedbackHeader{1, 2, U16Le(0), U32Le(3), U32Le(4), U32Le(5)}),
            (std::array<std::uint8_t, 16>{1, 2, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0}));
}

TEST(HotpathParse, FixedMessagesReadInPlace) {
  // Offset by one byte so that no field is aligned.
  Buf b(1 + 12);
  const auto abs = to_bytes(MouseMoveAbs{1, 3, U16Le(5), I32Le(-123456), I32Le(65536)});
  std::copy(abs.begin(), abs.end(), b.begin() + 1);
  auto r = parse_hotpath_message(std::span(b).subspan(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 12u);
  EXPECT_EQ(r->message.index(), 0u);
  const auto m = record_of<MouseMoveAbs>(*r);
  EXPECT_EQ(m.display_id, 3);
  EXPECT_EQ(m.x_norm.get(), -123456);
  EXPECT_EQ(m.y_norm.get(), 65536);

  // Each fixed tag gives its variant and length.
  struct Case {
    std::uint8_t tag;
    std::size_t len;
    std::size_t index;
  };
  const Case cases[] = {{1, 12, 0},   {2, 12, 1},  {3, 4, 2},   {4, 8, 3},   {5, 6, 4},
                        {8, 8, 5},    {32, 24, 6}, {33, 40, 7}, {34, 12, 8}, {37, 12, 9},
                        {38, 48, 10}, {39, 8, 11}, {7, 24, 16}, {9, 20, 16}, {10, 20, 16}};
  for (const auto& c : cases) {
    Buf msg(c.len + 5, 0xAB);
    msg[0] = c.tag;
    auto p = parse_hotpath_message(msg);
    ASSERT_TRUE(p) << int(c.tag);
    EXPECT_EQ(p->length, c.len) << int(c.tag);
    EXPECT_EQ(p->message.index(), c.index) << int(c.tag);
    if (c.index == 16) {
      const auto& res = std::get<hotpath::Reserved>(p->message);
      EXPECT_EQ(res.tag, c.tag);
      EXPECT_EQ(res.payload.size(), c.len - 1);
      EXPECT_EQ(res.payload.data(), msg.data() + 1);
    }
  }
}

TEST(HotpathParse, BackToBackMessages) {
  Buf b = {3, 1, 1, 0};  // MouseButton
  const auto rel = to_bytes(MouseMoveRel{2, 0, U16Le(1), I32Le(-5), I32Le(6)});
  b.insert(b.end(), rel.begin(), rel.end());
  auto first = parse_hotpath_message(b);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->length, 4u);
  EXPECT_EQ(record_of<MouseButton>(*first).button, 1);
  auto second = parse_hotpath_message(std::span(b).subspan(first->length));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->length, 12u);
  EXPECT_EQ(record_of<MouseMoveRel>(*second).dx.get(), -5);
}

TEST(HotpathParse, LengthPrefixedMessages) {
  {
    auto b = length_prefixed(70, {1, 2, 3, 4, 5});
    auto p = parse_hotpath_message(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, 8u);
    const auto& s = std::get<hotpath::Skipped>(p->message);
    EXPECT_EQ(s.tag, 70);
    EXPECT_EQ(s.payload.size(), 5u);
  }
  {
    auto p = parse_hotpath_message(length_prefixed(68, Buf(11, 1)));
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::holds_alternative<hotpath::Skipped>(p->message));
  }
  {
    const auto rr = to_bytes(RecoveryRequest{1, 2, 3, 4, U32Le(50), U32Le(60)});
    auto b = length_prefixed(68, Buf(rr.begin(), rr.end()));
    auto p = parse_hotpath_message(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, 15u);
    const auto r = std::get<hotpath::RecoveryRequestMsg>(p->message).payload.get();
    EXPECT_EQ(r.attempt, 4);
    EXPECT_EQ(r.lost_frame_id.get(), 60u);
  }
  {
    const auto b = length_prefixed(0x40, {7, 0, 1, 0});
    auto p = parse_hotpath_message(b);
    ASSERT_TRUE(p);
    const auto& k = std::get<KeyUnicodeView>(p->message);
    EXPECT_TRUE(k.utf8.empty());
    EXPECT_EQ(k.header.get().flags, 7);
    EXPECT_EQ(k.header.get().modifier_state.get(), 1);
  }
  {
    Buf v = {10, 0, 2, 0, 0x10, 0, 0, 0};  // channel 10, flags 0, range_cnt 2
    v.insert(v.end(), 16, 0xEE);
    const auto b = length_prefixed(0x42, v);
    auto p = parse_hotpath_message(b);
    ASSERT_TRUE(p);
    const auto& n = std::get<NackView>(p->message);
    EXPECT_EQ(n.header.get().channel, 10);
    EXPECT_EQ(n.header.get().range_cnt.get(), 2);
    EXPECT_EQ(n.ranges_raw.size(), 16u);
  }
  {
    // Envelope of exactly 16 MiB is accepted once complete; a trailing byte is left alone.
    Buf b = envelope_header(0x1234, max_control_body);
    b.resize(b.size() + max_control_body + 1, 0x5A);
    auto p = parse_hotpath_message(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, max_control_body + 7u);
    const auto& c = std::get<hotpath::Control>(p->message);
    EXPECT_EQ(c.msg_type, 0x1234);
    EXPECT_EQ(c.payload.size(), max_control_body);
    EXPECT_EQ(c.payload.data(), b.data() + 7);
  }
}

TEST(HotpathText, DiagnosticForms) {
  Buf ping(24, 0);
  ping[0] = 32;
  ping[2] = 7;
  store_u64le(ping.data() + 8, 1000);
  auto p = parse_hotpath_message(ping);
  ASSERT_TRUE(p);
  EXPECT_EQ(to_string(record_of<Ping>(*p)),
            "Ping { tag: 32, flags: 0, seq: U16(7), reserved: U32(0), t1_ns: U64(1000), epoch_ns: "
            "U64(0) }");
  EXPECT_EQ(to_string(p->message),
            "Ping(Ping { tag: 32, flags: 0, seq: U16(7), reserved: U32(0), t1_ns: U64(1000), "
            "epoch_ns: U64(0) })");

  const auto wheel = to_bytes(Wheel{4, 0, I16Le(-3), I16Le(0), U16Le(0)});
  auto w = parse_hotpath_message(wheel);
  ASSERT_TRUE(w);
  EXPECT_EQ(fmt::format("{}", w->message),
            "Wheel(Wheel { tag: 4, flags: 0, dv: I16(-3), dh: I16(0), reserved: U16(0) })");

  const auto skipped = length_prefixed(70, {'a', '"', 0x00, 0xFF});
  auto s = parse_hotpath_message(skipped);
  ASSERT_TRUE(s);
  EXPECT_EQ(to_string(s->message), "Skipped { tag: 70, payload: b\"a\\\"\\x00\\xff\" }");

  Buf r(24, 0);
  r[0] = 7;
  auto res = parse_hotpath_message(r);
  ASSERT_TRUE(res);
  EXPECT_TRUE(to_string(res->message).starts_with("Reserved { tag: 7, payload: b\"\\x00"));

  const auto key = length_prefixed(0x40, {0, 0, 0, 0, 'h', 'i'});
  auto k = parse_hotpath_message(key);
  ASSERT_TRUE(k);
  EXPECT_EQ(to_string(k->message),
            "KeyUnicode(KeyUnicodeView { header: KeyUnicodeHeader { flags: 0, reserved: 0, "
            "modifier_state: U16(0) }, "
            "utf8: b\"hi\" })");

  const auto rr = to_bytes(RecoveryRequest{1, 2, 3, 4, U32Le(5), U32Le(6)});
  const auto recovery = length_prefixed(68, Buf(rr.begin(), rr.end()));
  auto rq = parse_hotpath_message(recovery);
  ASSERT_TRUE(rq);
  EXPECT_EQ(to_string(rq->message),
            "RecoveryRequest { payload: RecoveryRequest { ltr_slot: 1, reason: 2, display_id: 3, "
            "attempt: 4, "
            "last_good_frame_id: U32(5), lost_frame_id: U32(6) } }");
}

namespace {

struct Block {
  std::uint32_t base_seq;
  std::uint32_t ref_time_us;
  std::vector<std::uint16_t> entries;
};

Buf feedback_message(std::uint8_t flags, std::uint8_t block_cnt, std::uint32_t rtt_us,
                     std::uint32_t jitter_us, const std::vector<Block>& blocks) {
  Buf v(16, 0);
  v[0] = flags;
  v[1] = block_cnt;
  store_u32le(v.data() + 8, rtt_us);
  store_u32le(v.data() + 12, jitter_us);
  for (const auto& b : blocks) {
    const std::size_t at = v.size();
    v.resize(at + 12 + 4 * ((b.entries.size() + 1) / 2), 0);
    store_u16le(v.data() + at + 2, static_cast<std::uint16_t>(b.entries.size()));
    store_u32le(v.data() + at + 4, b.base_seq);
    store_u32le(v.data() + at + 8, b.ref_time_us);
    for (std::size_t j = 0; j < b.entries.size(); ++j)
      store_u16le(v.data() + at + 12 + 2 * j, b.entries[j]);
  }
  return length_prefixed(0x41, v);
}

CcFeedbackView feedback_view(const Buf& msg) {
  auto p = parse_hotpath_message(msg);
  EXPECT_TRUE(p);
  return std::get<CcFeedbackView>(p->message);
}

}  // namespace

TEST(CcFeedback, EntriesArrivalsAndEcn) {
  const std::uint64_t epoch = 5'000'000'000;
  const std::uint64_t now = 10'000'000;  // 10 s after the epoch
  // count 3 takes 12 + 8 bytes; the second block follows right after the padding.
  const Buf msg =
      feedback_message(0x05, 2, 1500, 300,
                       {{100, 9'000'000, {0x8000, 0x9FFF, 0x8400}},
                        {0xFFFFFFFF,
                         9'500'000,
                         {0x0000, 0xC001 /* ECN 2 */, 0xA000 /* ECN 1 */, 0xE000 /* ECN 3 */}}});
  const auto view = feedback_view(msg);
  EXPECT_EQ(view.blocks_raw.size(), 20u + 20u);
  const auto r = decode_cc_feedback(view, epoch, now);
  EXPECT_EQ(r.rtt, std::chrono::microseconds(1500));
  EXPECT_EQ(r.jitter, std::chrono::microseconds(300));
  EXPECT_TRUE(r.flag4);
  const std::uint64_t ref1 = epoch + 9'000'000'000ull;
  const std::uint64_t ref2 = epoch + 9'500'000'000ull;
  const std::vector<CcFeedbackReport::Received> want = {
      {100, ref1},         {101, ref1}, {102, ref1 + 1'000'000'000},
      {0, ref2 + 976'562}, {1, ref2},   {2, ref2}};
  EXPECT_EQ(r.received, want);
  EXPECT_EQ(r.lost, (std::vector<std::uint32_t>{0xFFFFFFFF}));
  EXPECT_EQ(r.ect0, 1u);
  EXPECT_EQ(r.ect1, 1u);
  EXPECT_EQ(r.ce, 1u);

  // Without flag 0x01 the codepoints are not counted.
  const auto no_ecn =
      decode_cc_feedback(feedback_view(feedback_message(0, 1, 0, 0, {{1, 0, {0xE000}}})), 0, 0);
  EXPECT_EQ(no_ecn.ce, 0u);
  EXPECT_FALSE(no_ecn.flag4);
}

TEST(CcFeedback, TruncatedBlocksEndTheReportEarly) {
  // Three blocks announced, the second one cut short: only the first is decoded.
  Buf msg = feedback_message(0, 3, 0, 0, {{1, 0, {0x8000}}, {10, 0, {0x8000, 0x8000, 0x8000}}});
  msg.resize(msg.size() - 2);
  store_u16le(msg.data() + 1, static_cast<std::uint16_t>(msg.size() - 3));
  const auto r = decode_cc_feedback(feedback_view(msg), 0, 0);
  ASSERT_EQ(r.received.size(), 1u);
  EXPECT_EQ(r.received[0].seq, 1u);

  // Fewer than 12 bytes left for a block header.
  Buf short_msg = feedback_message(0, 2, 0, 0, {{7, 0, {0x0000}}});
  short_msg.insert(short_msg.end(), 11, 0);
  store_u16le(short_msg.data() + 1, static_cast<std::uint16_t>(short_msg.size() - 3));
  const auto s = decode_cc_feedback(feedback_view(short_msg), 0, 0);
  EXPECT_EQ(s.lost, (std::vector<std::uint32_t>{7}));
}

TEST(CcFeedback, ReferenceTimeUnwrapsNearNow) {
  // now is just after a 32-bit wrap of the microsecond clock; the block's reference is
  // just before it: it lies 100 us in the past, not 71 minutes ahead.
  const std::uint64_t now = (1ull << 32) + 50;
  const std::uint32_t ref = 0xFFFFFFFF - 49;  // now - 100
  const auto r =
      decode_cc_feedback(feedback_view(feedback_message(0, 1, 0, 0, {{1, ref, {0x8000}}})), 0, now);
  ASSERT_EQ(r.received.size(), 1u);
  EXPECT_EQ(r.received[0].arrival_ns, (now - 100) * 1000);

  // Early in the session a reference "in the past" beyond the epoch clamps to 0.
  const auto early = decode_cc_feedback(
      feedback_view(feedback_message(0, 1, 0, 0, {{1, 0xFFFFFF00u, {0x8000}}})), 1000, 10);
  EXPECT_EQ(early.received[0].arrival_ns, 1000u);

  // Huge epochs saturate instead of wrapping.
  const auto sat = decode_cc_feedback(
      feedback_view(feedback_message(0, 1, 0, 0, {{1, 5, {0x8400}}})), ~std::uint64_t{0} - 10, 0);
  EXPECT_EQ(sat.received[0].arrival_ns, ~std::uint64_t{0});
}

TEST(KeyUnicode, Encoding) {
  auto empty = encode_key_unicode(0x01, 0x0203, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Buf{0x40, 0x04, 0x00, 0x01, 0x00, 0x03, 0x02}));

  const std::string text = "Привет";
  auto msg = encode_key_unicode(
      2, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->size(), 7 + text.size());
  auto p = parse_hotpath_message(*msg);
  ASSERT_TRUE(p);
  const auto& k = std::get<KeyUnicodeView>(p->message);
  EXPECT_EQ(std::string(k.utf8.begin(), k.utf8.end()), text);

  Buf longest(max_key_unicode_text, 'x');
  auto big = encode_key_unicode(0, 0, longest);
  ASSERT_TRUE(big);
  EXPECT_EQ(load_u16le(big->data() + 1), 0xFFFF);
  ASSERT_TRUE(parse_hotpath_message(*big));

  Buf too_long(max_key_unicode_text + 1, 'x');
  auto refused = encode_key_unicode(0, 0, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KeyUnicodeError::TextTooLong);
}

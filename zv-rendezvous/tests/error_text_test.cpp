/*
 * Pins down the Russian texts of rendezvous errors and checks how server answers are decoded.
 * Error values are built through the factory functions and formatted, then compared with the full
 * expected string, so a change of wording or number format fails here. The decoding tests feed
 * hand-written protobuf bytes to answer_of and read either the decoded member or the formatted
 * error, and reject_with supplies the reject bytes for two of them. The last tests cover the debug
 * rendering of answers and the bounds of the watch window. No network or runtime is started.
 */
#include <gtest/gtest.h>

#include "zv/rendezvous/client.hpp"
#include "zv/rendezvous/error.hpp"
#include "zv/transport/quic.hpp"

namespace zv::rendezvous {
namespace {

using namespace std::chrono_literals;
using E = RendezvousError;

// Each row pairs an error with its whole text. Durations show one decimal (1500ms becomes 1.5 с),
// the text of E::relay comes through without the usual prefix, and E::exhausted nests the text of
// the last error before its own trailing detail.
TEST(ErrorTexts, EveryVariant) {
  const struct {
    RendezvousError e;
    const char* text;
  } cases[] = {
      {E::address_error("x: y"), "rendezvous: адрес x: y"},
      {E::connect("192.0.2.1:7301: нет ответа за 5.0 с"),
       "rendezvous: подключение: 192.0.2.1:7301: нет ответа за 5.0 с"},
      {E::rejected(RejectReason::RateLimited), "rendezvous: отказ RateLimited"},
      {E::rejected(reject_reason_from_code(11)), "rendezvous: отказ NoRelay"},
      {E::too_frequent(1500ms), "rendezvous: слишком частые подключения, повтор через 1.5 с"},
      {E::protocol("пустой ответ"), "rendezvous: протокол: пустой ответ"},
      {E::timeout(10s), "rendezvous: протокол: нет ответа за 10.0 с"},
      {E::connection("closed"), "rendezvous: соединение: closed"},
      {E::exhausted(3, RequestStep::Connect, E::timeout(5s), "T"),
       "rendezvous: нет ответа после 3 попыток, шаг connect: rendezvous: протокол: нет ответа за "
       "5.0 с; T"},
      {E::relay("relay: отказ"), "relay: отказ"},
      {E::host_not_found(transport::quic::make_address("192.0.2.1", 7301)),
       "rendezvous: хоста нет на сервере 192.0.2.1:7301"},
      {E::protocol(fmt_envelope_error({.kind = EnvelopeError::Kind::Decode, .text = "D"})),
       "rendezvous: протокол: rendezvous: protobuf не разбирается: D"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_rendezvous_error(c.e), c.text);
  // For a wrong field length, text carries the field name and found and required carry the two
  // sizes. Other kinds leave the fields they don't use at their defaults.
  EXPECT_EQ(fmt_envelope_error({.kind = EnvelopeError::Kind::FieldLength,
                                .text = "public_key",
                                .found = 31,
                                .required = 32}),
            "rendezvous: поле public_key длиной 31 вместо 32");
  EXPECT_EQ(fmt_envelope_error({.kind = EnvelopeError::Kind::UnsupportedVersion, .version = 2}),
            "rendezvous: версия конверта 2 не поддерживается");
  EXPECT_EQ(fmt_envelope_error({.kind = EnvelopeError::Kind::SignatureMismatch}),
            "rendezvous: подпись конверта не сходится");
  EXPECT_EQ(fmt_envelope_error({.kind = EnvelopeError::Kind::ServerNameTooLong}),
            "rendezvous: имя сервера длиннее 255 байт");
  EXPECT_EQ(fmt_request_step(RequestStep::Punch), "punch");
  // A broken connection allows another try at the last working address, while a refusal by the
  // server does not.
  EXPECT_TRUE(E::connection("x").tries_last_working());
  EXPECT_FALSE(E::rejected(RejectReason::Banned).tries_last_working());
}

// Encodes by hand an answer holding only a Reject: field 8, length-delimited (8 << 3 | 2 = 0x42),
// around field 1 as a varint (tag 0x08). Code 11 gives 42 02 08 0B. Code 0 is left out of the
// inner message, so it gives 42 00 and the decoder has to read the absent field as Offline.
Bytes reject_with(std::uint32_t code) {
  Bytes inner;
  if (code) {
    inner.push_back(0x08);
    // Varint, low seven bits first, with the high bit set on every byte but the last. 300 would
    // become AC 02; the codes used in these tests fit in one byte.
    for (std::uint64_t v = code;; v >>= 7) {
      if (v < 0x80) {
        inner.push_back(static_cast<std::uint8_t>(v));
        break;
      }
      inner.push_back(static_cast<std::uint8_t>(v | 0x80));
    }
  }
  // One length byte is enough, since the inner message is at most one tag and five varint bytes,
  // far below 128.
  Bytes out{0x42, static_cast<std::uint8_t>(inner.size())};
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(Answers, RejectCodesNamedAndUnknownOnesNotFoundOrOffline) {
  const char* names[] = {
      "Offline",     "NotFoundOrOffline", "RateLimited",      "Banned",       "PeerDeclined",
      "PowRequired", "ClockSkew",         "Version",          "BadSignature", "Replay",
      "BadRequest",  "NoRelay",           "NotFoundOrOffline"};
  // Goes one past the last named code: 12 has no name of its own and must read as
  // NotFoundOrOffline, the last entry of the table.
  for (std::uint32_t code = 0; code <= 12; ++code) {
    const auto a = answer_of(reject_with(code));
    ASSERT_FALSE(a) << code;
    EXPECT_EQ(fmt_rendezvous_error(a.error()), std::string("rendezvous: отказ ") + names[code]);
  }
}

TEST(Answers, MembersSizesAndDecodeFailures) {
  // Ack{server_unix_ms 5, ttl 60}, then a Reject replacing it as the later member.
  const Bytes ack{0x0A, 0x04, 0x08, 0x05, 0x10, 0x3C};
  auto a = answer_of(ack);
  ASSERT_TRUE(a);
  // 0x3C in the bytes above is 60.
  EXPECT_EQ(std::get<proto::rdv::Ack>(*a).ttl_s, 60u);
  Bytes later = ack;
  const auto rej = reject_with(2);
  later.insert(later.end(), rej.begin(), rej.end());
  EXPECT_EQ(fmt_rendezvous_error(answer_of(later).error()), "rendezvous: отказ RateLimited");
  // Zero bytes are a valid protobuf message with no member set, so this is reported as an empty
  // answer and not as a decoding failure.
  EXPECT_EQ(fmt_rendezvous_error(answer_of({}).error()), "rendezvous: протокол: пустой ответ");
  // Field 1 announces nine bytes but only one follows, so the message is cut short.
  const auto bad = answer_of(Bytes{0x0A, 0x09, 0x08});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(fmt_rendezvous_error(bad.error())
                  .starts_with("rendezvous: протокол: rendezvous: protobuf не разбирается: "));
  // An Ack padded with an unknown field to exactly 4096 bytes decodes; one byte more does not.
  Bytes padded = ack;
  // With the 6-byte Ack this is 4096 - 6 - 3 = 4087 bytes of padding. A length between 128 and
  // 16383 takes exactly two varint bytes, which the 3 relies on.
  const std::size_t pad = 4096 - ack.size() - 3;  // tag of field 15, two length bytes
  padded.push_back(0x7A);
  // 4087 is 31 * 128 + 119, so the length goes out as F7 1F: the low seven bits with the
  // continuation bit, then the rest.
  padded.push_back(static_cast<std::uint8_t>((pad & 0x7F) | 0x80));
  padded.push_back(static_cast<std::uint8_t>(pad >> 7));
  padded.insert(padded.end(), pad, 0);
  ASSERT_EQ(padded.size(), 4096u);
  EXPECT_TRUE(answer_of(padded));
  // A trailing zero byte would also be an invalid tag, so the text is compared in full to show
  // that the size limit is what refused the answer.
  padded.push_back(0);
  EXPECT_EQ(fmt_rendezvous_error(answer_of(padded).error()),
            "rendezvous: протокол: rendezvous: protobuf не разбирается: 4097 байт больше потолка "
            "4096");
}

// Unknown groups nested inside each other before an Ack: skipped up to the nesting limit.
TEST(Answers, NestingLimit) {
  // Builds depth start tags, the same number of end tags, then an Ack with ttl 1. The groups are
  // balanced, so only their depth can make the decoding fail.
  const auto nested = [](std::size_t depth) {
    Bytes b(depth, 0x7B);  // start of group 15
    b.insert(b.end(), depth, 0x7C);
    b.insert(b.end(), {0x0A, 0x02, 0x10, 0x01});
    return b;
  };
  // 99 levels pass and 200 fail; the exact limit between them is not fixed by this test.
  EXPECT_TRUE(answer_of(nested(99)));
  const auto deep = answer_of(nested(200));
  ASSERT_FALSE(deep);
  EXPECT_NE(fmt_rendezvous_error(deep.error()).find("protobuf не разбирается"), std::string::npos);
}

// Byte fields render as lists of decimal numbers, empty ones as [], and members that are not set
// as None.
TEST(Answers, DebugRendering) {
  EXPECT_EQ(debug_answer(Answer(proto::rdv::Ack{1, 2})),
            "Ack(Ack { server_unix_ms: 1, ttl_s: 2 })");
  proto::rdv::PunchResponse p;
  p.session_id = {1, 2};
  EXPECT_EQ(debug_answer(Answer(p)),
            "PunchResponse(PunchResponse { session_id: [1, 2], peer_pk: [], relay_ticket: [], "
            "policy: None, reject: None, relay: None })");
}

// Doubles the round trip and clamps it to 150..400 ms: 40 gives 80 and is raised to 150, 250 gives
// 500 and is cut to 400. 75 and 200 land exactly on the two bounds.
TEST(Connection, WatchWindowIsTwiceTheRttWithinItsBounds) {
  EXPECT_EQ(watch_window(40ms), 150ms);
  EXPECT_EQ(watch_window(120ms), 240ms);
  EXPECT_EQ(watch_window(250ms), 400ms);
  EXPECT_EQ(watch_window(75ms), 150ms);
  EXPECT_EQ(watch_window(200ms), 400ms);
}

}  // namespace
}  // namespace zv::rendezvous

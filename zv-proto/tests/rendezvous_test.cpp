// Decoding the rendezvous server's answers and pushes.

#include <gtest/gtest.h>

#include "hex.hpp"
#include "zv/proto/rendezvous.hpp"

namespace zv::proto::rdv {
namespace {

using test::hex;

const std::string kPrefix = "ошибка декодирования protobuf: failed to decode Protobuf message: ";

TEST(Rendezvous, ResponseChoice) {
  struct Case {
    const char* name;
    const char* body;
    Response expected;
  };
  const Case cases[] = {
      {"empty body has no answer", "", Response{}},
      {"Ack with defaults", "0A 00", Response{Ack{}}},
      {"Ack", "0A 05 08 E8 07 10 3C", Response{Ack{.server_unix_ms = 1000, .ttl_s = 60}}},
      {"LookupResult asking for keys", "1A 02 10 01", Response{LookupResult{.request_keys = true}}},
      {"only field 2 gives no answer", "12 00", Response{}},
      {"skipped numbers 4, 6 and 7", "22 00 32 01 01 3A 00", Response{}},
      {"Reject", "42 06 08 03 18 14 20 0A",
       Response{Reject{.code = 3, .pow_bits = 20, .retry_after_ms = 10}}},
      {"last member wins", "0A 02 10 05 42 02 08 07", Response{Reject{.code = 7}}},
      {"a member twice in a row is merged", "0A 02 08 01 0A 02 10 02",
       Response{Ack{.server_unix_ms = 1, .ttl_s = 2}}},
      {"a member after another starts fresh", "0A 02 08 01 42 00 0A 02 10 02",
       Response{Ack{.ttl_s = 2}}},
      {"32-bit field keeps the low bits", "0A 06 10 81 80 80 80 10", Response{Ack{.ttl_s = 1}}},
      {"PunchResponse", "2A 15 0A 01 AA 12 01 BB 32 01 CC 3A 02 08 01 42 02 08 09 4A 02 18 07",
       Response{PunchResponse{.session_id = {0xAA},
                              .peer_pk = {0xBB},
                              .relay_ticket = {0xCC},
                              .policy = Policy{.try_local = true},
                              .reject = Reject{.code = 9},
                              .relay = RelayEndpoint{.port = 7}}}},
  };
  for (const auto& c : cases) {
    auto r = decode_response(hex(c.body));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_TRUE(*r == c.expected) << c.name;
  }
}

TEST(Rendezvous, LookupPeers) {
  // Two peers; the second with a label and all flags.
  auto r =
      decode_response(hex("1A 13 0A 04 0A 02 01 02 0A 0B 10 02 18 01 20 01 2A 03 6C 61 62 10 01"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& lr = std::get<LookupResult>(r->k);
  ASSERT_EQ(lr.peers.size(), 2u);
  EXPECT_EQ(lr.peers[0].fpr, (Bytes{1, 2}));
  EXPECT_EQ(lr.peers[1].nat, 2u);
  EXPECT_TRUE(lr.peers[1].has_ipv6);
  EXPECT_TRUE(lr.peers[1].online);
  EXPECT_EQ(lr.peers[1].label, "lab");
}

TEST(Rendezvous, PushPunch) {
  // session_id, policy, unknown field 8 (ignored), relay, peer_ip; fields 3 to 5 skipped.
  auto p =
      decode_push(hex("0A 27 0A 02 01 02 18 05 22 00 2A 01 00 3A 04 10 01 28 64 42 03 08 01 02"
                      " 4A 09 12 01 68 18 BB 03 30 BB 03 52 04 CB 00 71 07"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const auto& punch = std::get<Punch>(p->k);
  EXPECT_EQ(punch.session_id, (Bytes{1, 2}));
  ASSERT_TRUE(punch.policy.has_value());
  EXPECT_TRUE(punch.policy->force_relay);
  EXPECT_EQ(punch.policy->punch_deadline_ms, 100u);
  ASSERT_TRUE(punch.relay.has_value());
  EXPECT_EQ(punch.relay->host, "h");
  EXPECT_EQ(punch.relay->port, 443u);
  EXPECT_EQ(punch.relay->quic_port, 443u);
  EXPECT_EQ(punch.peer_ip, (Bytes{203, 0, 113, 7}));

  auto none = decode_push(hex("12 00"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none->k));
}

TEST(Rendezvous, Faults) {
  struct Case {
    const char* name;
    const char* body;
    const char* fault;
  };
  const Case cases[] = {
      {"invalid UTF-8 in a peer label", "1A 06 0A 04 2A 02 C3 28",
       "PeerBrief.label: LookupResult.peers: Response.k: invalid string value: data is not UTF-8 "
       "encoded"},
      {"wrong wire type of a member", "08 01",
       "Response.k: invalid wire type: Varint (expected LengthDelimited)"},
      {"relay host sent as varint", "2A 04 4A 02 10 01",
       "RelayEndpoint.host: PunchResponse.relay: Response.k: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"length past the end", "0A 05 08", "Response.k: buffer underflow"},
      {"wire type 7", "0F", "invalid wire type value: 7"},
  };
  for (const auto& c : cases) {
    auto r = decode_response(hex(c.body));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), kPrefix + c.fault) << c.name;
  }
}

TEST(Rendezvous, MergeHelpers) {
  RelayEndpoint relay{.relay_id = 4, .host = "old"};
  auto in = hex("04 12 02 68 32 FF");
  std::span<const std::uint8_t> cur(in);
  ASSERT_TRUE(merge_relay_endpoint(relay, cur).has_value());
  EXPECT_EQ(relay.relay_id, 4u);
  EXPECT_EQ(relay.host, "h2");
  EXPECT_EQ(cur.size(), 1u);

  Ack ack;
  auto bad = hex("05 08 01");
  std::span<const std::uint8_t> bcur(bad);
  auto r = merge_ack(ack, bcur);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kPrefix + "buffer underflow");
}

// The rendezvous records go through the same writer; what it writes reads back the same.
TEST(Rendezvous, EncodeRoundTrip) {
  Response resp{PunchResponse{
      .session_id = {1}, .policy = Policy{}, .relay = RelayEndpoint{.server_name = "r"}}};
  auto bytes = encode_body(resp);
  auto back = decode_response(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == resp);
  EXPECT_TRUE(encode_body(Response{}).empty());
}

}  // namespace
}  // namespace zv::proto::rdv

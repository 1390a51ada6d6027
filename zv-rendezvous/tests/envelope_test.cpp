#include <gtest/gtest.h>

#include <sodium.h>

#include "zv/proto/probe/probe.hpp"
#include "zv/rendezvous/client.hpp"
#include "zv/rendezvous/envelope.hpp"

namespace zv::rendezvous {
namespace {

identity::DeviceIdentity signing_identity() {
  identity::Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  return identity::DeviceIdentity("/nonexistent/key", seed);
}

TEST(Nonces, RiseByOneWithinAMillisecondAndWhenTheClockGoesBack) {
  std::atomic<std::uint64_t> last{0};
  const std::uint64_t t = 1'800'000'000'000ull * 1000;
  EXPECT_EQ(advance_nonce(last, t), t);
  EXPECT_EQ(advance_nonce(last, t), t + 1);
  EXPECT_EQ(advance_nonce(last, t - 3'600'000'000ull), t + 2);
  EXPECT_EQ(advance_nonce(last, t + 1000), t + 1000);
}

TEST(Nonces, DistinctAcrossThreads) {
  std::atomic<std::uint64_t> last{0};
  std::vector<std::uint64_t> seen[4];
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen)
      threads.emplace_back([&last, &s] {
        for (int i = 0; i < 1000; ++i) s.push_back(advance_nonce(last, 5));
      });
  }
  std::vector<std::uint64_t> all;
  for (auto& s : seen) {
    EXPECT_TRUE(std::ranges::is_sorted(s));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::ranges::sort(all);
  EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
}

TEST(Envelope, SignedOverTheServerKeyAndVerifiable) {
  const auto id = signing_identity();
  identity::SpkiFingerprint server;
  for (std::size_t i = 0; i < server.bytes.size(); ++i)
    server.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto e = sign_envelope(id, server.bytes, 1234, 5678, {});
  auto input =
      proto::build_envelope_signing_input(server.bytes, 1, id.public_key(), 1234, 5678, {});
  ASSERT_TRUE(input);
  ASSERT_EQ(input->size(), 105u);
  EXPECT_EQ((*input)[0], 20);
  EXPECT_EQ((std::vector<std::uint8_t>(input->begin() + 21, input->begin() + 25)),
            (std::vector<std::uint8_t>{1, 0, 0, 0}));
  std::vector<std::uint8_t> msg(kSigningContext.begin(), kSigningContext.end());
  msg.insert(msg.end(), input->begin(), input->end());
  ASSERT_EQ(e.signature.size(), 64u);
  EXPECT_EQ(
      crypto_sign_verify_detached(e.signature.data(), msg.data(), msg.size(), e.public_key.data()),
      0);
  // An empty body is left out of the encoding; the signature still covers its hash.
  const auto bytes = encode_envelope(e);
  EXPECT_EQ(bytes.size(), 2 + 2 + 32 + 3 + 3 + 2 + 64);
  const auto too_long = sign_envelope(id, std::vector<std::uint8_t>(256, 1), 1, 2, {7});
  EXPECT_TRUE(too_long.signature.empty());
}

TEST(Envelope, RegisterBodyWithoutEmptyFields) {
  const auto body = encode_request(RendezvousRequest{Register{.device_id = 300}});
  EXPECT_EQ(body, (Bytes{0x0A, 0x05, 0x08, 0xAC, 0x02, 0x18, 0x01}));
  EXPECT_TRUE(encode_request(RendezvousRequest{}).empty());
  EXPECT_EQ(encode_request(RendezvousRequest{Heartbeat{.device_id = 1}}),
            (Bytes{0x12, 0x02, 0x08, 0x01}));
}

proto::rdv::Punch good_punch() {
  proto::rdv::Punch p;
  p.session_id.assign(16, 1);
  p.peer_pk.assign(32, 2);
  p.relay_ticket.assign(88, 3);
  p.relay = proto::rdv::RelayEndpoint{.host = "relay.test", .port = 7400, .quic_port = 0};
  return p;
}

TEST(ConnectionOffers, ChecksInOrder) {
  const struct {
    const char* name;
    void (*spoil)(proto::rdv::Punch&);
    const char* error;
  } cases[] = {
      {"no relay, all wrong",
       [](proto::rdv::Punch& p) {
         p.relay.reset();
         p.session_id.clear();
         p.relay_ticket.clear();
       },
       "rendezvous: протокол: предложение relay: нет адреса relay"},
      {"15-byte session", [](proto::rdv::Punch& p) { p.session_id.resize(15); },
       "rendezvous: протокол: предложение relay: session_id"},
      {"short key and ticket",
       [](proto::rdv::Punch& p) {
         p.peer_pk.resize(31);
         p.relay_ticket.resize(87);
       },
       "rendezvous: протокол: предложение relay: peer_pk"},
      {"ticket", [](proto::rdv::Punch& p) { p.relay_ticket.resize(89); },
       "rendezvous: протокол: предложение relay: тикет"},
      {"port", [](proto::rdv::Punch& p) { p.relay->port = 65536; },
       "rendezvous: протокол: предложение relay: порт"},
      {"quic port", [](proto::rdv::Punch& p) { p.relay->quic_port = 70000; },
       "rendezvous: протокол: предложение relay: порт QUIC"},
  };
  for (const auto& c : cases) {
    auto p = good_punch();
    c.spoil(p);
    auto o = connection_offer_from_punch(p);
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(fmt_rendezvous_error(o.error()), c.error) << c.name;
  }
}

TEST(ConnectionOffers, FilledFromThePunch) {
  auto p = good_punch();
  p.relay->port = 0;
  auto o = connection_offer_from_punch(p);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->relay_server_name, "relay.test");
  EXPECT_EQ(o->relay_port, 0);
  EXPECT_FALSE(o->client_address);
  p.relay->server_name = "named.test";
  p.peer_ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  o = connection_offer_from_punch(p);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->relay_server_name, "named.test");
  ASSERT_TRUE(o->client_address);
  EXPECT_EQ(o->client_address->ss_family, AF_INET6);
  p.peer_ip = {192, 0, 2, 1, 9};
  EXPECT_FALSE(connection_offer_from_punch(p)->client_address);
  p.peer_ip = {192, 0, 2, 1};
  EXPECT_EQ(connection_offer_from_punch(p)->client_address->ss_family, AF_INET);
}

TEST(ConnectionOffers, PeerFingerprintIsOfTheKeysSpki) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 9;
  const auto a = fingerprint_of_peer_key(key);
  EXPECT_EQ(a, fingerprint_of_peer_key(key));
  EXPECT_EQ(a, identity::spki_fingerprint(identity::ed25519_spki_der(key)));
  key[1] = 1;
  EXPECT_NE(a, fingerprint_of_peer_key(key));
}

}  // namespace
}  // namespace zv::rendezvous

// Connection offers: the registry's limits and the choice of the accept an offer evicts, on
// explicit times; the relay override as the bind sees it; the relay addresses an offer may
// name.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "service/rendezvous/offers.hpp"
#include "zv/transport/quic.hpp"

namespace zv::host::service::rendezvous {
namespace {

using namespace std::chrono_literals;
using transport::path::CallbackTask;

const SteadyTime kT0 = SteadyTime{} + 1000s;

// A null text stands for an offer that carries no client address, which is a different input from
// an address that fails to parse. The port is 0 because these tests compare only the address part.
std::optional<sockaddr_storage> ip(const char* text) {
  if (!text) return std::nullopt;
  return transport::quic::make_address(text, 0);
}

// Both relay ports are set and differ, so the override test can tell a replaced port from a
// dropped one. `tag` becomes the first byte of the session id and keeps offers apart.
rdv::ConnectionOffer offer_from(const char* client, std::uint8_t tag = 1) {
  rdv::ConnectionOffer o;
  o.relay_host = "relay.test";
  o.relay_server_name = "relay.test";
  o.relay_port = 7400;
  o.relay_quic_port = 7401;
  o.session_id[0] = tag;
  o.client_address = ip(client);
  return o;
}

// A registry whose accepts are stand-ins that note their abort.
struct Registry {
  // The registry is shared with each offer's inputs, and one Registry must serve one scenario
  // only: ids and task indexes agree only while both count from zero together.
  std::shared_ptr<RelayAcceptRegistry> reg = std::make_shared<RelayAcceptRegistry>();
  std::vector<std::shared_ptr<CallbackTask>> tasks;
  std::vector<std::shared_ptr<std::atomic<bool>>> bound;
  std::vector<std::uint64_t> ids;

  // The offer at `at`; gives the index of its accept in `tasks`.
  std::size_t offer(const char* client, SteadyTime at) {
    RelayAcceptInputs in;
    in.offer = offer_from(client, static_cast<std::uint8_t>(tasks.size()));
    in.registry = reg;
    handle_connection_offer(
        std::move(in),
        [&](RelayAcceptInputs started) -> std::shared_ptr<transport::path::TaskHandle> {
          auto t = std::make_shared<CallbackTask>(nullptr);
          tasks.push_back(t);
          // This is the same flag the registry entry looks at, so a test can later mark the accept
          // as bound by storing into it.
          bound.push_back(started.bound);
          ids.push_back(started.id);
          return t;
        },
        [at] { return at; });
    return tasks.size() - 1;
  }
  // Indexes come out in ascending start order, so the result can be compared directly with an
  // expected vector.
  std::vector<std::size_t> aborted() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (tasks[i]->aborted()) out.push_back(i);
    return out;
  }
};

TEST(OfferRegistry, AcceptIdsCountFromZeroWhateverHappensBetween) {
  Registry r;
  r.offer("198.51.100.1", kT0);
  // The first accept leaves before the second offer, so the registry is empty again. The second id
  // must still be 1: a reused 0 would let a late remove() for the old accept take out the new one.
  r.reg->remove(r.ids[0]);
  r.offer("198.51.100.1", kT0 + 1s);
  EXPECT_EQ(r.ids, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(r.aborted().empty());
  EXPECT_EQ(r.reg->size(), 1u);
}

// Each case: the accepts in flight (client, age, bound), the new offer's client, and the
// accept it evicts (none: -1).
struct Before {
  // Null means an offer without an address. A negative age puts the start after `now`.
  const char* client;
  std::chrono::milliseconds age;
  bool bound;
};
struct EvictionCase {
  const char* what;
  std::vector<Before> before;
  const char* client;
  int evicted;
  // Stays 0 where nothing is evicted, and is then not compared.
  std::uint64_t age_ms = 0;
};

TEST(OfferRegistry, EvictionCases) {
  // The rows fix the order of the rules. The group with most accepts, counting the new offer,
  // supplies the candidates: with A, A, B held and a new B, both groups reach 2, so all three
  // compete and the 9 s one goes. With a new C instead, only A has 2, so B stays even at 30 s and
  // unbound. Among candidates an old accept goes before a young one, even if bound (20 s bound
  // before 1 s unbound); among young ones the unbound goes first, then the oldest.
  const EvictionCase cases[] = {
      {"two from one address, the unbound one goes though only two are held",
       {{"198.51.100.7", 10s, true}, {"198.51.100.7", 10s, false}},
       "198.51.100.7",
       1,
       10000},
      {"the IPv4-mapped form counts against its address",
       {{"198.51.100.7", 10s, false}, {"198.51.100.7", 9s, false}},
       "::ffff:198.51.100.7",
       0,
       10000},
      {"offers without an address form one group",
       {{nullptr, 10s, false}, {nullptr, 9s, false}},
       nullptr,
       0,
       10000},
      {"an IPv6 address is not the IPv4 group",
       {{"2001:db8::1", 10s, false}, {"2001:db8::1", 9s, false}},
       "198.51.100.7",
       -1},
      {"three addresses, old and unbound: the earliest goes",
       {{"198.51.100.1", 9s, false}, {"198.51.100.2", 12s, false}, {"198.51.100.3", 10s, false}},
       "198.51.100.4",
       1,
       12000},
      {"a new offer from B makes all three candidates",
       {{"198.51.100.1", 8s, true}, {"198.51.100.1", 7s, true}, {"198.51.100.2", 9s, true}},
       "198.51.100.2",
       2,
       9000},
      {"two from A outscore B for an offer from C",
       {{"198.51.100.2", 30s, false}, {"198.51.100.1", 8s, true}, {"198.51.100.1", 7s, true}},
       "198.51.100.3",
       1,
       8000},
      {"all young: unbound before bound",
       {{"198.51.100.1", 4s, true}, {"198.51.100.2", 1s, false}, {"198.51.100.3", 3s, true}},
       "198.51.100.4",
       1,
       1000},
      {"all young and alike: the oldest",
       {{"198.51.100.1", 2s, false}, {"198.51.100.2", 4s, false}, {"198.51.100.3", 3s, false}},
       "198.51.100.4",
       1,
       4000},
      {"young protects only against old ones",
       {{"198.51.100.1", 1s, false}, {"198.51.100.2", 20s, true}, {"198.51.100.3", 2s, false}},
       "198.51.100.4",
       1,
       20000},
      {"a start after now counts as young with age 0",
       {{"198.51.100.1", -3s, false}, {"198.51.100.2", 2s, true}, {"198.51.100.3", 1s, true}},
       "198.51.100.4",
       0,
       0},
      {"fewer than three and no address twice: nothing",
       {{"198.51.100.1", 20s, false}, {"198.51.100.2", 20s, false}},
       "198.51.100.3",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r;
    // The 100 s margin keeps every start time after kT0, the largest age being 30 s.
    const SteadyTime now = kT0 + 100s;
    for (const auto& b : c.before) {
      const auto i = r.offer(b.client, now - b.age);
      // The flag is set after the offer, since an accept starts unbound; the eviction choice reads
      // its value at the time of the next offer.
      r.bound[i]->store(b.bound);
    }
    // Seeding goes through the same limits as the offer under test. An eviction here would shift
    // the entries and make the expected index meaningless.
    ASSERT_TRUE(r.aborted().empty());
    // The core's answer, then the handler's.
    const auto victim = choose_eviction(r.reg->entries, canonical_client_ip(ip(c.client)), now);
    if (c.evicted < 0) {
      EXPECT_FALSE(victim);
    } else {
      ASSERT_TRUE(victim);
      EXPECT_EQ(victim->index, static_cast<std::size_t>(c.evicted));
      EXPECT_EQ(victim->age_ms, c.age_ms);
      EXPECT_EQ(victim->bound, c.before[static_cast<std::size_t>(c.evicted)].bound);
    }
    r.offer(c.client, now);
    if (c.evicted < 0) {
      EXPECT_TRUE(r.aborted().empty());
      EXPECT_EQ(r.reg->size(), c.before.size() + 1);
    } else {
      EXPECT_EQ(r.aborted(), (std::vector<std::size_t>{static_cast<std::size_t>(c.evicted)}));
      // One out and one in, so the count stays as it was.
      EXPECT_EQ(r.reg->size(), c.before.size());
      // The others keep their order and the new one comes last.
      std::vector<std::uint64_t> left;
      for (const auto& e : r.reg->entries) left.push_back(e.id);
      std::vector<std::uint64_t> want;
      // Ids equal start positions in a fresh registry, and the new offer has id before.size().
      // With three held and index 1 evicted, the expected ids are 0, 2, 3.
      for (std::size_t i = 0; i <= c.before.size(); ++i)
        if (i != static_cast<std::size_t>(c.evicted)) want.push_back(i);
      EXPECT_EQ(left, want);
    }
  }
}

TEST(OfferRegistry, ClientIpsAndLabels) {
  EXPECT_EQ(canonical_client_ip(ip("::ffff:10.1.2.3")), canonical_client_ip(ip("10.1.2.3")));
  // Only the ::ffff: prefix is folded into IPv4. An address that merely ends in the same four
  // bytes remains an IPv6 address of its own.
  EXPECT_NE(canonical_client_ip(ip("::10.1.2.3")), canonical_client_ip(ip("10.1.2.3")));
  EXPECT_EQ(canonical_client_ip(std::nullopt), ClientIp{});
  EXPECT_EQ(client_ip_text(canonical_client_ip(ip("::ffff:10.1.2.3"))), "10.1.2.3");
  EXPECT_EQ(client_ip_text(ClientIp{}), "none");
  std::array<std::uint8_t, 16> sid{0xAB, 0x01, 0xff, 0x10, 0x99};
  // The label is the first four bytes in lower-case hex with leading zeros kept, so 0x01 gives
  // "01" and the fifth byte, 0x99, does not appear.
  EXPECT_EQ(session_label(sid), "ab01ff10");
}

TEST(RelayOverride, ReplacesHostAndPortAndDropsTheQuicPort) {
  struct Case {
    const char* text;
    const char* host;  // none: the offer unchanged
    std::uint16_t port;
    const char* error = nullptr;
  };
  // Blank text means no override, while text that is present but malformed is an error rather than
  // a silent fall-back to the offer. Surrounding blanks are trimmed, the brackets of an IPv6 host
  // are removed, and the port must lie in 1–65535.
  const Case cases[] = {
      {"", nullptr, 0},
      {"   ", nullptr, 0},
      {"relay.example:7400", "relay.example", 7400},
      {" 203.0.113.5:9 ", "203.0.113.5", 9},
      {"[::1]:7400", "::1", 7400},
      {"relay.example", nullptr, 0, "нужен host:port с портом 1–65535"},
      {"relay.example:0", nullptr, 0, "нужен host:port с портом 1–65535"},
      {"relay.example:65536", nullptr, 0, "нужен host:port с портом 1–65535"},
      {"[::1:7400", nullptr, 0, "нужен host:port с портом 1–65535"},
      {"a b:1", nullptr, 0, "нужен host:port с портом 1–65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto before = offer_from("198.51.100.1");
    auto got = apply_relay_override(before, c.text);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("rendezvous.relay_override"), std::string::npos) << got.error();
      // Malformed text still counts as an override being set, so this predicate alone does not
      // tell that the text can be applied.
      EXPECT_TRUE(has_relay_override(c.text));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    if (!c.host) {
      EXPECT_FALSE(has_relay_override(c.text));
      EXPECT_EQ(got->relay_host, before.relay_host);
      EXPECT_EQ(got->relay_quic_port, before.relay_quic_port);
      continue;
    }
    EXPECT_TRUE(has_relay_override(c.text));
    EXPECT_EQ(got->relay_host, c.host);
    EXPECT_EQ(got->relay_port, c.port);
    // The offer's 7401 belonged to the relay that was replaced, so it must not be paired with the
    // new host.
    EXPECT_EQ(got->relay_quic_port, 0);
    // The override moves only the address; the name, ticket and session still come from the offer.
    EXPECT_EQ(got->relay_server_name, before.relay_server_name);
    EXPECT_EQ(got->relay_ticket, before.relay_ticket);
    EXPECT_EQ(got->session_id, before.session_id);
  }
}

TEST(RelayAddressCheck, LocalAddressesAreRefusedUnlessTheOperatorOrALocalServerNamesThem) {
  struct Case {
    const char* addr;
    const char* refused;  // none: taken
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.9.8.7", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"0.0.0.0", "unspecified"},
      {"::", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"224.0.0.251", "multicast"},
      {"239.1.1.1", "multicast"},
      {"ff02::1", "multicast"},
      {"255.255.255.255", "broadcast"},
      {"169.254.1.1", "link-local"},
      {"fe80::1", "link-local"},
      {"::ffff:169.254.0.9", "link-local"},
      {"198.18.0.1", nullptr},
      {"10.0.0.1", nullptr},
      {"192.168.1.1", nullptr},
      {"203.0.113.9", nullptr},
      {"2001:db8::5", nullptr},
      {"fec0::1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto a = transport::quic::make_address(c.addr, 7400);
    const auto kind = refused_relay_address_kind(a);
    // With both exemptions off, the check must agree with the classification alone.
    const auto error = check_relay_address(a, false, false);
    if (!c.refused) {
      EXPECT_FALSE(kind);
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, c.refused);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.refused), std::string::npos) << *error;
    // Either exemption is enough by itself, so each is tried with the other off.
    EXPECT_FALSE(check_relay_address(a, true, false));
    EXPECT_FALSE(check_relay_address(a, false, true));
  }
}

}  // namespace
}  // namespace zv::host::service::rendezvous

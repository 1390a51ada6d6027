// Path-probe packets, the address field, relay reports and the envelope signing input.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zv/blake3/blake3.hpp"
#include "zv/proto/hotpath/wire.hpp"
#include "zv/proto/probe/probe.hpp"
#include "zv/testing/shared.hpp"

using namespace zv::proto;

namespace {

using Buf = std::vector<std::uint8_t>;

PathKey test_key() {
  PathKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

Buf field(std::initializer_list<std::uint8_t> head) {
  Buf f(address_field_size, 0);
  std::copy(head.begin(), head.end(), f.begin());
  return f;
}

Buf make_probe(ProbeFields p, const PathKey& key = test_key()) {
  Buf out(probe_long_size);
  auto n = encode_probe_packet(p, key, out);
  EXPECT_TRUE(n);
  out.resize(n.value_or(0));
  return out;
}

ProbeFields short_probe(std::uint8_t role = 1) {
  ProbeFields p;
  p.kind = probe_kind_short;
  p.role = role;
  p.probe_type = 2;
  p.generation = 0x01020304;
  for (std::size_t i = 0; i < p.nonce.size(); ++i) p.nonce[i] = static_cast<std::uint8_t>(i + 1);
  p.address = SocketAddress::v4({192, 0, 2, 1}, 5000);
  return p;
}

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

TEST(ProbeAddress, Decode) {
  struct Case {
    const char* what;
    Buf bytes;
    std::optional<AddressRefusal> refusal;
    std::string address;  // "" = no address
  };
  Buf v6_loop = field({6, 0x39, 0x30});
  v6_loop[18] = 1;
  Buf v6_mapped = field({6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1});
  Buf v4_tail = field({4, 0x50, 0xC3, 10, 0, 0, 1});
  v4_tail[18] = 1;
  Buf v4_tail7 = field({4, 0x50, 0xC3, 10, 0, 0, 1});
  v4_tail7[7] = 1;
  Buf none_tail = field({0});
  none_tail[10] = 3;
  const Case cases[] = {
      {"19 zero bytes", field({0}), {}, ""},
      {"18 bytes", Buf(18, 0), AddressRefusal::WrongLength, ""},
      {"20 bytes", Buf(20, 0), AddressRefusal::WrongLength, ""},
      {"none with a port", field({0, 1, 0}), AddressRefusal::InvalidField, ""},
      {"none with an address byte", none_tail, AddressRefusal::InvalidField, ""},
      {"IPv4", field({4, 0x50, 0xC3, 10, 0, 0, 1}), {}, "10.0.0.1:50000"},
      {"IPv4 port 0", field({4, 0, 0, 127, 0, 0, 1}), {}, "127.0.0.1:0"},
      {"IPv4 with a tail byte at 18", v4_tail, AddressRefusal::InvalidField, ""},
      {"IPv4 with a tail byte at 7", v4_tail7, AddressRefusal::InvalidField, ""},
      {"IPv6 loopback", v6_loop, {}, "[::1]:12345"},
      {"IPv6 holding a mapped IPv4", v6_mapped, AddressRefusal::InvalidField, ""},
      {"family 5", field({5}), AddressRefusal::InvalidField, ""},
      {"family 0xFF", field({0xFF}), AddressRefusal::InvalidField, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_probe_address(c.bytes);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.refusal) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->has_value() ? (*r)->to_string() : "", c.address) << c.what;
    }
  }
}

TEST(ProbeAddress, EncodeWritesMappedAsIPv4) {
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  mapped[12] = 192;
  mapped[13] = 0;
  mapped[14] = 2;
  mapped[15] = 1;
  std::array<std::uint8_t, 19> out;
  encode_probe_address(SocketAddress::v6(mapped, 5000), out);
  EXPECT_EQ(hex(out),
            "04"
            "8813"
            "c0000201"
            "000000000000000000000000");

  std::array<std::uint8_t, 16> doc{0x20, 0x01, 0x0d, 0xb8};
  doc[15] = 9;
  encode_probe_address(SocketAddress::v6(doc, 443), out);
  EXPECT_EQ(hex(out),
            "06"
            "bb01"
            "20010db8000000000000000000000009");
  auto back = decode_probe_address(out);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->to_string(), "[2001:db8::9]:443");

  encode_probe_address(std::nullopt, out);
  EXPECT_EQ(hex(out), std::string(38, '0'));
}

TEST(ProbePacket, ShortProbeLayoutAndRoundTrip) {
  const Buf pkt = make_probe(short_probe());
  ASSERT_EQ(pkt.size(), 64u);
  EXPECT_EQ(hex(std::span(pkt).first(24)),
            "097a765001010200"
            "04030201"
            "0102030405060708090a0b0c");
  EXPECT_EQ(hex(std::span(pkt).subspan(24, 24)),
            "04"
            "8813"
            "c0000201"
            "000000000000000000000000"
            "0000000000");

  auto v = verify_probe_packet(pkt, test_key(), 0);
  ASSERT_TRUE(v) << int(v.error());
  EXPECT_EQ(v->kind, probe_kind_short);
  EXPECT_EQ(v->role, 1);
  EXPECT_EQ(v->probe_type, 2);
  EXPECT_EQ(v->generation, 0x01020304u);
  EXPECT_EQ(v->nonce_lo, 0x0807060504030201u);
  EXPECT_EQ(v->nonce_hi, 0x0C0B0A09u);
  ASSERT_TRUE(v->address);
  EXPECT_EQ(v->address->to_string(), "192.0.2.1:5000");
}

TEST(ProbePacket, LongProbeIgnoresPadding) {
  ProbeFields p = short_probe(0);
  p.kind = probe_kind_long;
  p.probe_type = 0;
  p.address.reset();
  Buf pkt = make_probe(p);
  ASSERT_EQ(pkt.size(), 1200u);
  EXPECT_TRUE(std::all_of(pkt.begin() + 64, pkt.end(), [](std::uint8_t c) { return c == 0; }));
  pkt[64] = 1;
  pkt[1199] = 0xFF;
  auto v = verify_probe_packet(pkt, test_key(), 1);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->address);
}

// The tag against an independent BLAKE3: b3sum --keyed over the label and 48 bytes.
TEST(ProbePacket, TagMatchesIndependentBlake3) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  const Buf pkt = make_probe(short_probe());
  zv::testing::TempDir dir;
  {
    std::ofstream in(dir / "input", std::ios::binary);
    in << "zv-path/v1";
    in.write(reinterpret_cast<const char*>(pkt.data()), 48);
    const auto key = test_key();
    std::ofstream(dir / "key", std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), 32);
  }
  const std::string cmd = "b3sum --keyed --no-names --length 16 '" + (dir / "input").string() +
                          "' < '" + (dir / "key").string() + "'";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  ::pclose(f);
  EXPECT_EQ(std::string(line), hex(std::span(pkt).subspan(48, 16)) + "\n");
}

TEST(ProbePacket, Refusals) {
  const PathKey key = test_key();
  const Buf good = make_probe(short_probe(1));
  ProbeFields lp = short_probe(1);
  lp.kind = probe_kind_long;
  lp.address.reset();
  const Buf good_long = make_probe(lp);

  auto edit = [](Buf b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // A long probe that carries an address, tagged correctly.
  Buf long_with_addr = good_long;
  long_with_addr[24] = 4;
  long_with_addr[25] = 1;
  {
    const auto tag = probe_tag(key, std::span(long_with_addr).first<48>());
    std::copy(tag.begin(), tag.end(), long_with_addr.begin() + 48);
  }
  Buf short_long = good_long;
  short_long.pop_back();
  Buf long_long = good_long;
  long_long.push_back(0);
  Buf short_short = good;
  short_short.pop_back();
  Buf kind7 = edit(good, 0, 7);

  struct Case {
    const char* what;
    Buf bytes;
    std::uint8_t own_role;
    ProbeRefusal want;
  };
  const Case cases[] = {
      {"empty", {}, 0, ProbeRefusal::WrongLength},
      {"63 bytes of kind 9", short_short, 0, ProbeRefusal::WrongLength},
      {"1199 bytes of kind 8", short_long, 0, ProbeRefusal::WrongLength},
      {"1201 bytes of kind 8", long_long, 0, ProbeRefusal::WrongLength},
      {"kind 9 of 1200 bytes", edit(good_long, 0, 9), 0, ProbeRefusal::WrongLength},
      {"kind 7", kind7, 0, ProbeRefusal::Malformed},
      {"wrong magic", edit(good, 2, 'V'), 0, ProbeRefusal::Malformed},
      {"version 2", edit(good, 4, 2), 0, ProbeRefusal::Malformed},
      {"reserved byte 7", edit(good, 7, 1), 0, ProbeRefusal::Malformed},
      {"probe type 4", edit(good, 6, 4), 0, ProbeRefusal::Malformed},
      {"reserved byte 46", edit(good, 46, 1), 0, ProbeRefusal::Malformed},
      {"role 2", edit(good, 5, 2), 0, ProbeRefusal::Malformed},
      {"own role", good, 1, ProbeRefusal::OwnRole},
      {"address family 5", edit(good, 24, 5), 0, ProbeRefusal::Malformed},
      {"address tail byte", edit(good, 40, 1), 0, ProbeRefusal::Malformed},
      {"long probe with an address", long_with_addr, 0, ProbeRefusal::Malformed},
      {"tag byte changed", edit(good, 63, good[63] ^ 1), 0, ProbeRefusal::BadTag},
      {"generation changed", edit(good, 9, good[9] ^ 0x80), 0, ProbeRefusal::BadTag},
  };
  for (const auto& c : cases) {
    auto r = verify_probe_packet(c.bytes, key, c.own_role);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }

  // Any change of the tagged bytes is caught, by an earlier check or the tag.
  for (std::size_t i = 0; i < 48; ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      EXPECT_FALSE(verify_probe_packet(edit(good, i, good[i] ^ bit), key, 0)) << "byte " << i;
    }
  }
  // Another key: the tag does not match.
  PathKey other = key;
  other[0] ^= 1;
  auto r = verify_probe_packet(good, other, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProbeRefusal::BadTag);
}

TEST(ProbePacket, EncoderRefusalsWriteNothing) {
  const PathKey key = test_key();
  Buf out(1200, 0x77);
  ProbeFields bad_type = short_probe();
  bad_type.probe_type = 4;
  ProbeFields long_addr = short_probe();
  long_addr.kind = probe_kind_long;
  ProbeFields long_ok = short_probe();
  long_ok.kind = probe_kind_long;
  long_ok.address.reset();

  struct Case {
    const char* what;
    ProbeFields fields;
    std::size_t buffer;
    ProbeEncodeError want;
  };
  const Case cases[] = {
      {"probe type 4", bad_type, 1200, ProbeEncodeError::InvalidProbe},
      {"long probe with an address", long_addr, 1200, ProbeEncodeError::InvalidProbe},
      {"short buffer for a short probe", short_probe(), 63, ProbeEncodeError::BufferTooSmall},
      {"short buffer for a long probe", long_ok, 1199, ProbeEncodeError::BufferTooSmall},
  };
  for (const auto& c : cases) {
    auto r = encode_probe_packet(c.fields, key, std::span(out).first(c.buffer));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x77; }))
        << c.what;
  }
}

TEST(RelayObserved, Decode) {
  Buf good(56, 0);
  store_u64le(good.data(), 0x1122334455667788);
  good[8] = 4;
  good[9] = 0x50;
  good[10] = 0xC3;
  good[11] = 203;
  good[12] = 0;
  good[13] = 113;
  good[14] = 7;
  auto r = decode_relay_observed(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 0x1122334455667788u);
  ASSERT_TRUE(r->address);
  EXPECT_EQ(r->address->to_string(), "203.0.113.7:50000");

  Buf none(56, 0);
  auto n = decode_relay_observed(none);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->address);

  Buf tail = good;
  tail[40] = 1;
  Buf bad_addr = good;
  bad_addr[8] = 5;
  for (const Buf& b : {Buf(good.begin(), good.end() - 1),
                       [&] {
                         Buf x = good;
                         x.push_back(0);
                         return x;
                       }(),
                       tail, bad_addr}) {
    EXPECT_FALSE(decode_relay_observed(b)) << b.size();
  }
}

TEST(EnvelopeSigningInput, Layout) {
  std::array<std::uint8_t, 32> pk;
  for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<std::uint8_t>(i);
  const std::string body = "body bytes";
  const auto body_span = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());

  const Buf name = {'r', 'd', 'v'};
  auto in = build_envelope_signing_input(name, 1, pk, 0x0102030405060708, 9, body_span);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->size(), 3u + 85);
  EXPECT_EQ(hex(std::span(*in).first(8)),
            "03726476"
            "01000000");
  EXPECT_EQ(hex(std::span(*in).subspan(8, 32)), hex(pk));
  EXPECT_EQ(hex(std::span(*in).subspan(40, 16)),
            "0807060504030201"
            "0900000000000000");
  EXPECT_EQ(hex(std::span(*in).subspan(56)), hex(zv::blake3::hash(body_span)));

  auto empty = build_envelope_signing_input({}, 1, pk, 0, 0, {});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 85u);
  EXPECT_EQ((*empty)[0], 0);
  // BLAKE3 of the empty string.
  EXPECT_EQ(hex(std::span(*empty).subspan(53)),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  auto longest = build_envelope_signing_input(Buf(255, 'n'), 1, pk, 0, 0, {});
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 340u);
  EXPECT_EQ((*longest)[0], 255);

  auto too_long = build_envelope_signing_input(Buf(256, 'n'), 1, pk, 0, 0, {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(to_string(too_long.error()), "rendezvous: имя сервера длиннее 255 байт");
}

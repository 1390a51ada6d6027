// SPKI fingerprints, the certificate reader and identity generation.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "quic_test_support.hpp"
#include "zv/blake3/blake3.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/testing/shared.hpp"

namespace zv::transport::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

SpkiFingerprint counting_fp() {
  SpkiFingerprint fp;
  for (std::size_t i = 0; i < fp.bytes.size(); ++i)
    fp.bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return fp;
}

TEST(SpkiFingerprintText, FormatsFortyThreeCharactersAndParsesBack) {
  SpkiFingerprint zero;
  EXPECT_EQ(format_spki_fingerprint(zero), "ZV1-0000-0000-0000-0000-0000-0000-0000-0000");
  SpkiFingerprint ones;
  ones.bytes.fill(0xFF);
  EXPECT_EQ(format_spki_fingerprint(ones), "ZV1-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
  const auto fp = counting_fp();
  const auto text = format_spki_fingerprint(fp);
  EXPECT_EQ(text.size(), 43u);
  auto back = parse_spki_fingerprint(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fp);
  EXPECT_EQ(debug_spki_fingerprint(zero).substr(0, 19), "SpkiFingerprint([0,");
}

TEST(SpkiFingerprintText, ParserAcceptsLooseFormsAndRefusesBrokenOnes) {
  const auto fp = counting_fp();
  const std::string canonical = format_spki_fingerprint(fp);
  std::string bare;
  for (char c : canonical.substr(3))
    if (c != '-') bare += c;
  std::string lower;
  for (char c : canonical) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced;
  for (std::size_t i = 0; i < bare.size(); ++i)
    spaced += std::string(1, bare[i]) + (i % 2 ? " " : "_");

  for (const std::string& ok : {canonical, bare, lower, spaced, "zv1" + bare}) {
    auto r = parse_spki_fingerprint(ok);
    ASSERT_TRUE(r) << ok << ": " << r.error().message();
    EXPECT_EQ(*r, fp) << ok;
  }

  struct Case {
    std::string text;
    const char* reason;
  };
  const std::string with_u = "ZV1-" + bare.substr(0, 31) + "U";
  const Case bad[] = {
      {with_u, "символ вне алфавита Crockford base32"},
      {bare.substr(0, 31), "ожидалось ровно 32 символа base32 (160 бит)"},
      {bare + "0", "ожидалось ровно 32 символа base32 (160 бит)"},
      {bare + "00", "отпечаток длиннее 20 байт"},
      {"", "ожидалось ровно 32 символа base32 (160 бит)"},
      {bare.substr(0, 10) + "Ж" + bare.substr(10), "не-ASCII символ в отпечатке"},
      {"Zv1" + bare,
       "отпечаток длиннее 20 байт"},  // only ZV1/zv1 are a prefix: Zv1 are three symbols
      {bare.substr(0, 31) + "*", "символ вне алфавита Crockford base32"},
  };
  for (const auto& c : bad) {
    auto r = parse_spki_fingerprint(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::BadFingerprint);
    EXPECT_EQ(r.error().text_field(), c.reason) << c.text;
    EXPECT_EQ(r.error().message(), std::string("отпечаток SPKI не разбирается: ") + c.reason);
  }
}

TEST(SpkiFingerprintText, AmbiguousLettersReadAsDigits) {
  const std::string a = "ZV1-" + std::string(32, '1');
  const std::string b = "ZV1-" + std::string(16, 'I') + std::string(16, 'l');
  EXPECT_EQ(*parse_spki_fingerprint(a), *parse_spki_fingerprint(b));
  EXPECT_EQ(*parse_spki_fingerprint(std::string(32, 'O')), SpkiFingerprint{});
}

TEST(SpkiFingerprint, IsTheFirstTwentyBytesOfBlake3) {
  const Bytes spki = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65,
                      0x70, 0x03, 0x21, 0x00, 1,    2,    3};
  const auto d = blake3::hash(spki);
  const auto fp = spki_fingerprint(spki);
  EXPECT_TRUE(std::equal(fp.bytes.begin(), fp.bytes.end(), d.begin()));
}

// A minimal certificate shell: SEQUENCE { SEQUENCE { [version] five TLVs, SPKI } }.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ExtractSpki, WalksTheTbsCertificate) {
  const Bytes spki = tlv(0x30, {0x05, 0x00});
  const Bytes five =
      cat({tlv(0x02, {1}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {})});
  struct Case {
    const char* name;
    Bytes der;
  };
  const Case ok[] = {
      {"with version",
       tlv(0x30, cat({tlv(0x30, cat({tlv(0xA0, {0x02, 0x01, 0x02}), five, spki}))}))},
      {"without version: sixth element", tlv(0x30, cat({tlv(0x30, cat({five, spki}))}))},
      {"trailing bytes ignored",
       cat({tlv(0x30, cat({tlv(0x30, cat({five, spki}))})), Bytes{0xDE, 0xAD}})},
      {"long form with leading zero",
       cat({Bytes{0x30, 0x82, 0x00, static_cast<std::uint8_t>(tlv(0x30, cat({five, spki})).size())},
            tlv(0x30, cat({five, spki}))})},
  };
  for (const auto& c : ok) {
    auto r = extract_spki(c.der);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(Bytes(r->begin(), r->end()), spki) << c.name;
  }
}

TEST(ExtractSpki, RefusalsNameTheFirstBrokenStep) {
  const Bytes five =
      cat({tlv(0x02, {1}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {})});
  struct Case {
    Bytes der;
    const char* reason;
  };
  const Case bad[] = {
      {{}, "пустой буфер DER"},
      {{0x30}, "нет байта длины DER"},
      {{0x30, 0x80}, "некорректная длинная форма длины DER"},
      {{0x30, 0x85, 1, 1, 1, 1, 1}, "некорректная длинная форма длины DER"},
      {{0x30, 0x82, 0x01}, "некорректная длинная форма длины DER"},
      {{0x30, 0x05, 0x00}, "содержимое TLV короче объявленной длины"},
      {tlv(0x31, {}), "Certificate не SEQUENCE"},
      {tlv(0x30, tlv(0x02, {})), "TBSCertificate не SEQUENCE"},
      {tlv(0x30, tlv(0x30, cat({five, tlv(0x04, {})}))),
       "на месте subjectPublicKeyInfo не SEQUENCE"},
      {tlv(0x30, tlv(0x30, five)), "пустой буфер DER"},
  };
  for (const auto& c : bad) {
    auto r = extract_spki(c.der);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::BadCertificate);
    EXPECT_EQ(r.error().text_field(), c.reason);
  }
}

TEST(Identity, BothCredentialKindsCarryTheSameKeyAndFingerprint) {
  const auto key = random_device_key();
  auto rpk = generate_self_signed_identity(key, false);
  auto x509 = generate_self_signed_identity(key, true);
  ASSERT_TRUE(rpk && x509);
  EXPECT_EQ(rpk->mode, TlsCredential::RawPublicKey);
  EXPECT_EQ(x509->mode, TlsCredential::SelfSignedX509);
  EXPECT_EQ(rpk->policy, ClientPolicy::AnyDevice);
  ASSERT_EQ(rpk->chain.size(), 1u);
  ASSERT_EQ(x509->chain.size(), 1u);
  EXPECT_EQ(rpk->fingerprint, x509->fingerprint);
  // The raw key entry is the 44-byte Ed25519 SubjectPublicKeyInfo of RFC 8410.
  const Bytes prefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  ASSERT_EQ(rpk->chain[0].size(), 44u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), rpk->chain[0].begin()));
  EXPECT_EQ(rpk->fingerprint, spki_fingerprint(rpk->chain[0]));
  auto spki = extract_spki(x509->chain[0]);
  ASSERT_TRUE(spki);
  EXPECT_EQ(Bytes(spki->begin(), spki->end()), rpk->chain[0]);
  EXPECT_EQ(rpk->private_key_pkcs8, key);
}

TEST(Identity, SubjectIsOneUtf8CommonName) {
  auto id = make_identity(true);
  const auto& der = id.chain[0];
  // Name ::= SEQUENCE { SET { SEQUENCE { OID 2.5.4.3, UTF8String "zv-device" } } }: one attribute
  // only.
  const Bytes rdn = {0x30, 0x14, 0x31, 0x12, 0x30, 0x10, 0x06, 0x03, 0x55, 0x04, 0x03,
                     0x0C, 0x09, 'z',  'v',  '-',  'd',  'e',  'v',  'i',  'c',  'e'};
  EXPECT_NE(std::search(der.begin(), der.end(), rdn.begin(), rdn.end()), der.end());
}

TEST(Identity, BrokenKeysAreRefused) {
  const Bytes garbage = {1, 2, 3};
  auto x = generate_self_signed_identity(garbage, true);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().kind(), TransportError::Kind::CertGen);
  EXPECT_TRUE(x.error().message().starts_with("генерация self-signed идентичности не удалась: "));
  auto r = generate_self_signed_identity(garbage, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Tls);
  EXPECT_TRUE(r.error().message().starts_with("конфигурация TLS отвергнута: "));
}

TEST(HostKeyObserverCell, FirstStoreWins) {
  HostKeyObserver o;
  EXPECT_FALSE(o.get());
  o.store(counting_fp());
  o.store(SpkiFingerprint{});
  EXPECT_EQ(o.get(), counting_fp());
}

// certtool, an independent X.509 reader, takes our certificate and shows its fields.
TEST(Identity, CerttoolReadsTheSelfSignedCertificate) {
  if (std::system("command -v certtool > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "certtool missing (gnutls-bin): run scripts/setup";
  zv::testing::TempDir dir;
  auto id = make_identity(true);
  {
    std::ofstream f(dir / "cert.der", std::ios::binary);
    f.write(reinterpret_cast<const char*>(id.chain[0].data()),
            static_cast<std::streamsize>(id.chain[0].size()));
  }
  const std::string cmd = "certtool -i --inder --infile " + (dir / "cert.der").string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[1024];
  while (std::fgets(buf, sizeof(buf), p)) out += buf;
  ASSERT_EQ(::pclose(p), 0) << out;
  for (const char* want :
       {"Version: 3", "Issuer: CN=zv-device", "Subject: CN=zv-device", "DNSname: zv-device",
        "Not Before: Thu Jan 01 00:00:00 UTC 2026", "Not After: Tue Jan 01 00:00:00 UTC 2036",
        "Subject Public Key Algorithm: EdDSA (Ed25519)", "Signature Algorithm: EdDSA-Ed25519"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

}  // namespace
}  // namespace zv::transport::testing

namespace zv::transport::testing {
namespace {

// The host's TLS identity made from the device key carries the key's own fingerprint:
// what the device identity shows is what every peer computes from the handshake.
TEST(Identity, DeviceKeyGivesTheDeviceFingerprintInBothModes) {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 5 + 9);
  const identity::Seed seed(std::span<const std::uint8_t, 32>(raw.data(), 32));
  const identity::DeviceIdentity device("unused.key", seed);
  const auto pkcs8 = identity::ed25519_pkcs8_der(seed);
  EXPECT_EQ(Bytes(pkcs8.data(), pkcs8.data() + 48), wrap_ed25519_seed(raw));
  for (bool x509 : {false, true}) {
    auto id = generate_self_signed_identity(pkcs8.span(), x509);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->fingerprint, device.fingerprint()) << x509;
  }
  auto rpk = generate_self_signed_identity(pkcs8.span(), false);
  EXPECT_EQ(Bytes(device.spki_der().begin(), device.spki_der().end()), rpk->chain[0]);
}

}  // namespace
}  // namespace zv::transport::testing

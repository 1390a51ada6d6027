// PIN records: the text form, its parser's every detail, and Argon2id against the
// independent argon2 command.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.hpp"
#include "zv/identity/hex.hpp"
#include "zv/identity/pin_record.hpp"

namespace zv::identity {
namespace {

const std::string kSalt16 = "00112233445566778899aabbccddeeff";
const std::string kKey32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kCanonical = "zv-pin-v1:m=65536,t=3,p=1:" + kSalt16 + ":" + kKey32;

std::string hex_of_key(const PinRecord& r) {
  return hex_encode_lower(r.derived_key.span());
}

TEST(PinRecordText, CanonicalTextRoundTrips) {
  auto r = parse_pin_record(kCanonical);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->params(), (PinParams{65536, 3, 1}));
  EXPECT_EQ(hex_encode_lower(r->salt), kSalt16);
  EXPECT_EQ(hex_of_key(*r), kKey32);
  EXPECT_EQ(format_pin_record(*r).view(), kCanonical);
}

TEST(PinRecordText, LenientSpellingsParseToTheCanonicalRecord) {
  const std::vector<std::string> texts = {
      " " + kCanonical + "\n",
      "\xe3\x80\x80" + kCanonical + "\xc2\xa0",  // Unicode white space (U+3000, U+00A0)
      "zv-pin-v1:m=65536,t=3,p=1:00112233-44556677 8899AABB_CCDDEEFF:" + kKey32,
      "zv-pin-v1:m=65536,t=3,p=1:" + kSalt16 +
          ":000102030405060708090A0B0C0D0E0F 10111213141516171819 1A1B1C1D1E1F",
      "zv-pin-v1:p=1,t=3,m=65536:" + kSalt16 + ":" + kKey32,
      "zv-pin-v1:m=1,t=3,p=1,m=65536:" + kSalt16 + ":" + kKey32,  // the last value wins
      "zv-pin-v1:m=+65536,t=03,p=1:" + kSalt16 + ":" + kKey32,
  };
  for (const auto& t : texts) {
    auto r = parse_pin_record(t);
    ASSERT_TRUE(r.has_value()) << t << ": " << r.error().message;
    EXPECT_EQ(format_pin_record(*r).view(), kCanonical) << t;
  }
}

TEST(PinRecordText, EightByteSaltIsEnoughAndParametersAreNotJudgedHere) {
  auto r = parse_pin_record("zv-pin-v1:m=0,t=0,p=0:0011223344556677:" + kKey32);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->salt.size(), 8u);
  EXPECT_EQ(r->params(), (PinParams{0, 0, 0}));
}

TEST(PinRecordText, EveryParseFailureGivesItsDetail) {
  struct Case {
    std::string text;
    std::string detail;
  };
  const std::string p = "m=65536,t=3,p=1";
  const std::vector<Case> cases = {
      {"", "ожидался префикс zv-pin-v1, получено \"\""},
      {"zv-pin-v2:" + p + ":" + kSalt16 + ":" + kKey32,
       "ожидался префикс zv-pin-v1, получено \"zv-pin-v2\""},
      {"ZV-PIN-V1", "ожидался префикс zv-pin-v1, получено \"ZV-PIN-V1\""},
      {"a\"b\\c\td:", "ожидался префикс zv-pin-v1, получено \"a\\\"b\\\\c\\td\""},
      {"zv-pin-v1", "нет поля параметров"},
      {"zv-pin-v1:" + p, "нет поля соли"},
      {"zv-pin-v1:" + p + ":" + kSalt16, "нет поля ключа"},
      {"zv-pin-v1:" + p + ":" + kSalt16 + ":" + kKey32 + ":", "лишние поля"},
      // Field counts are checked before anything inside the fields.
      {"zv-pin-v1:garbage:zz", "нет поля ключа"},
      {"zv-pin-v1:m=65536,t=3,p=1,:" + kSalt16 + ":" + kKey32, "параметр \"\" без знака ="},
      {"zv-pin-v1:m65536,t=3,p=1:" + kSalt16 + ":" + kKey32, "параметр \"m65536\" без знака ="},
      {"zv-pin-v1:m=64k,t=3,p=1:" + kSalt16 + ":" + kKey32, "параметр m = \"64k\" не число"},
      {"zv-pin-v1:m=,t=3,p=1:" + kSalt16 + ":" + kKey32, "параметр m = \"\" не число"},
      {"zv-pin-v1:m=+,t=3,p=1:" + kSalt16 + ":" + kKey32, "параметр m = \"+\" не число"},
      {"zv-pin-v1:m=-1,t=3,p=1:" + kSalt16 + ":" + kKey32, "параметр m = \"-1\" не число"},
      {"zv-pin-v1:m=4294967296,t=3,p=1:" + kSalt16 + ":" + kKey32,
       "параметр m = \"4294967296\" не число"},
      {"zv-pin-v1:m= 1,t=3,p=1:" + kSalt16 + ":" + kKey32, "параметр m = \" 1\" не число"},
      {"zv-pin-v1:m=1,x=2,t=3,p=1:" + kSalt16 + ":" + kKey32, "неизвестный параметр \"x\""},
      {"zv-pin-v1:M=1,t=3,p=1:" + kSalt16 + ":" + kKey32, "неизвестный параметр \"M\""},
      {"zv-pin-v1:x=y,t=3,p=1:" + kSalt16 + ":" + kKey32,
       "параметр x = \"y\" не число"},  // number before name
      {"zv-pin-v1:t=3,p=1:" + kSalt16 + ":" + kKey32, "нет параметра m"},
      {"zv-pin-v1:p=1:" + kSalt16 + ":" + kKey32, "нет параметра m"},
      {"zv-pin-v1:m=1,p=1:" + kSalt16 + ":" + kKey32, "нет параметра t"},
      {"zv-pin-v1:m=1,t=1:" + kSalt16 + ":" + kKey32, "нет параметра p"},
      {"zv-pin-v1:" + p + ":00112233445566:" + kKey32, "соль короче 8 байт (минимум Argon2)"},
      {"zv-pin-v1:" + p + "::" + kKey32, "соль короче 8 байт (минимум Argon2)"},
      {"zv-pin-v1:" + p + ":0011223344556677x:" + kKey32, "соль: символ вне hex-алфавита"},
      {"zv-pin-v1:" + p + ":001122334455667:" + kKey32, "соль: нечётное число hex-символов"},
      {"zv-pin-v1:" + p + ":" + kSalt16 + ":" + kKey32.substr(0, 62), "ключ длиной 31 вместо 32"},
      {"zv-pin-v1:" + p + ":" + kSalt16 + ":" + kKey32 + "20", "ключ длиной 33 вместо 32"},
      {"zv-pin-v1:" + p + ":" + kSalt16 + ":" + kKey32.substr(0, 63),
       "ключ: нечётное число hex-символов"},
      {"zv-pin-v1:" + p + ":" + kSalt16 + ":" + kKey32 + "\n0", "ключ: символ вне hex-алфавита"},
  };
  for (const auto& c : cases) {
    auto r = parse_pin_record(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, AuthErrorKind::BadPinHash) << c.text;
    EXPECT_EQ(r.error().message, c.detail) << c.text;
  }
}

TEST(NewPinRule, ExactlySixAsciiDigits) {
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {
      {"123456", true},
      {"000000", true},
      {"", false},
      {"12345", false},
      {"1234567", false},
      {"12345a", false},
      {" 12345", false},
      {"123456\n", false},
      {"1234", false},
      {"\xd9\xa1\xd9\xa2\xd9\xa3", false},
      {"１２３４５６", false},  // full-width digits are not ASCII
  };
  for (const Case& c : cases) {
    const auto r = check_new_pin(c.pin);
    EXPECT_EQ(r.has_value(), c.ok) << c.pin;
    if (!r) {
      EXPECT_EQ(r.error(), "PIN должен состоять ровно из 6 цифр");
    }
  }
  EXPECT_EQ(trim_pin_text("\xe3\x80\x80 123456\t\r\n"), "123456");
}

TEST(PinRecordHash, NewRecordsUseFreshSaltsAndTheGivenParameters) {
  auto a = hash_pin_record("1234", PinParams{});
  auto b = hash_pin_record("1234", PinParams{});
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(a->salt.size(), 16u);
  EXPECT_EQ(b->salt.size(), 16u);
  EXPECT_EQ(a->params(), (PinParams{65536, 3, 1}));
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(hex_of_key(*a), hex_of_key(*b));
  // The record text reads back to the same record.
  auto back = parse_pin_record(format_pin_record(*a).view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->salt, a->salt);
  EXPECT_EQ(hex_of_key(*back), hex_of_key(*a));
  // And the key is Argon2id of the PIN under that salt.
  auto again = derive_pin_key(std::vector<std::uint8_t>{'1', '2', '3', '4'}, a->salt, a->params());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(hex_encode_lower(again->span()), hex_of_key(*a));
}

TEST(PinRecordHash, ImpossibleParametersAreArgon2Errors) {
  struct Case {
    PinParams params;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{65536, 0, 1}, "Time cost is too small"},
      {{1, 3, 1}, "Memory cost is too small"},
      {{65536, 3, 0}, "Too few lanes"},
  };
  for (const auto& c : cases) {
    auto r = hash_pin_record("1234", c.params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AuthErrorKind::Argon2);
    EXPECT_EQ(r.error().message, c.text);
  }
}

// The argon2 command from the reference implementation's package, run on the same inputs.
TEST(PinRecordHash, MatchesTheArgon2Command) {
  if (!testing::have_tool("argon2"))
    GTEST_SKIP() << "the argon2 command is not installed (package argon2)";
  struct Case {
    std::string pin;
    std::string salt;
    PinParams params;
  };
  const std::vector<Case> cases = {
      {"1234", "saltsalt", {1024, 3, 1}},
      {"correct horse", "sixteen-byte-slt", {4096, 2, 2}},  // more than one lane
      {"0", "saltsaltsalt", {256, 1, 4}},
      {"\xd0\xbf\xd0\xb8\xd0\xbd", "saltsalt", {65536, 3, 1}},  // the defaults, a UTF-8 PIN
      // One lane and a 16-byte salt, as our records have them: derived by libsodium.
      {"482913", "sixteen-byte-slt", {65536, 3, 1}},
      {"98765432", "0123456789abcdef", {1027, 2, 1}},  // memory not a whole number of slices
      {"7", "fedcba9876543210", {8, 1, 1}},            // the least memory and time
  };
  for (const auto& c : cases) {
    const std::string cmd = "printf '%s' '" + c.pin + "' | argon2 '" + c.salt + "' -id -v 13 -t " +
                            std::to_string(c.params.t) + " -k " + std::to_string(c.params.m) +
                            " -p " + std::to_string(c.params.p) + " -l 32 -r";
    auto out = testing::run_command(cmd);
    ASSERT_TRUE(out.has_value()) << cmd;
    while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
    const std::vector<std::uint8_t> pin(c.pin.begin(), c.pin.end());
    const std::vector<std::uint8_t> salt(c.salt.begin(), c.salt.end());
    auto key = derive_pin_key(pin, salt, c.params);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(hex_encode_lower(key->span()), *out) << cmd;
  }
}

}  // namespace
}  // namespace zv::identity

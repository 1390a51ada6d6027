// Hexadecimal texts and the error display texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv/identity/error.hpp"
#include "zv/identity/hex.hpp"

namespace zv::identity {
namespace {

std::vector<std::uint8_t> bytes_of(const SecretBytes& b) {
  return {b.data(), b.data() + b.size()};
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  const std::vector<std::uint8_t> in = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode_lower(in), "000fa5ff");
  EXPECT_EQ(hex_encode_lower_secret(in).view(), "000fa5ff");
  EXPECT_EQ(hex_encode_lower({}), "");
}

TEST(Hex, DecodesEitherCaseAndSkipsSeparators) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" -_\t", {}},
      {"00ff", {0x00, 0xff}},
      {"A5fF", {0xa5, 0xff}},
      {"a-5 f_f", {0xa5, 0xff}},  // separators may even split a pair
      {"\t01 02-03_04", {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto got = hex_decode(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(bytes_of(*got), c.want) << c.text;
  }
}

TEST(Hex, RefusesForeignCharactersAndOddDigitCounts) {
  struct Case {
    std::string text;
    HexError want;
  };
  const std::vector<Case> cases = {
      {"0g", HexError::BadChar},   {"00\n", HexError::BadChar},  {"0\xc3\xa9", HexError::BadChar},
      {"0x00", HexError::BadChar}, {"abc", HexError::OddDigits}, {"a", HexError::OddDigits},
      {"zz0", HexError::BadChar},  // the first bad character fails at once
  };
  for (const auto& c : cases) {
    auto got = hex_decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
  EXPECT_EQ(hex_error_text(HexError::BadChar), "символ вне hex-алфавита");
  EXPECT_EQ(hex_error_text(HexError::OddDigits), "нечётное число hex-символов");
}

TEST(AuthErrorText, PrefixesEachVariant) {
  struct Case {
    AuthErrorKind kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {AuthErrorKind::Io, "ключ устройства: ввод-вывод: x"},
      {AuthErrorKind::BadIdentityFile, "файл ключа устройства испорчен: x"},
      {AuthErrorKind::BadPinHash, "auth.pin_hash не разбирается: x"},
      {AuthErrorKind::Argon2, "Argon2id: x"},
      {AuthErrorKind::Random, "системный генератор случайных чисел недоступен: x"},
      {AuthErrorKind::NoPath, "не определён путь к файлу ключа устройства: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_auth_error({c.kind, "x"}), c.want);
}

TEST(AuthErrorText, IoNamesThePathAndTheSystemError) {
  const auto e = io_error("/no/such", std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(e.kind, AuthErrorKind::Io);
  EXPECT_EQ(e.message, "/no/such: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zv::identity

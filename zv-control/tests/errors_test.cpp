/*
 * Pins down the texts, words and numbers by which frame failures and control errors are reported,
 * so that a changed wording or a moved enumerator fails here. Both tests walk a table and put each
 * row through the accessors of one error type. Frame errors are checked from value to text;
 * control codes are checked both ways, from code to wire word and back.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "zv/control/errors.hpp"

namespace zv::control {
namespace {

TEST(FrameErrorTexts, TextKindWordAndForm) {
  // The expected diagnostic holds 104, which is ECONNRESET on Linux, so the table is tied to that
  // platform's errno numbers.
  const std::error_code reset{ECONNRESET, std::generic_category()};
  struct Case {
    FrameError error;
    const char* text;
    const char* kind;
    const char* diag;
  } cases[] = {
      {FrameError::length(), "длина кадра вне 1..=65536", "length", "Length"},
      {FrameError::json(), "неверный JSON-объект", "json", "Json"},
      {FrameError::io(reset), "ошибка ввода-вывода кадра", "io",
       "Io(Os { code: 104, message: \"Connection reset by peer\" })"},
      // The end of the stream changes only the kind word, never the text.
      {FrameError::unexpected_eof(), "ошибка ввода-вывода кадра", "eof",
       "Io(Os { code: 5, message: \"Input/output error\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind_word(), c.kind);
    EXPECT_EQ(c.error.debug(), c.diag);
  }
  EXPECT_EQ(FrameError::io(reset).cause(), reset);
  // A length failure has no system error behind it, so its cause is empty rather than a zero code.
  EXPECT_FALSE(FrameError::length().cause().has_value());
}

TEST(ControlErrorCodes, WireWordsAndNamesRoundTrip) {
  struct Case {
    ControlErrorCode code;
    const char* wire;
    const char* name;
  } cases[] = {
      {ControlErrorCode::UnsupportedProto, "unsupported_proto", "UnsupportedProto"},
      {ControlErrorCode::UnknownType, "unknown_type", "UnknownType"},
      {ControlErrorCode::BadRequest, "bad_request", "BadRequest"},
      {ControlErrorCode::Denied, "denied", "Denied"},
      {ControlErrorCode::NotFound, "not_found", "NotFound"},
      {ControlErrorCode::Invalid, "invalid", "Invalid"},
      {ControlErrorCode::Conflict, "conflict", "Conflict"},
      {ControlErrorCode::RateLimited, "rate_limited", "RateLimited"},
      {ControlErrorCode::Io, "io", "Io"},
      {ControlErrorCode::Internal, "internal", "Internal"},
  };
  // The numeric value must equal the table position, 0 for UnsupportedProto up to 9 for Internal;
  // an enumerator inserted in the middle shifts those after it and fails.
  std::uint8_t position = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.code), position++) << c.name;
    EXPECT_EQ(wire_name(c.code), c.wire);
    EXPECT_EQ(to_diag(c.code).render(), c.name);
    EXPECT_EQ(control_error_code_from_wire(c.wire), c.code);
  }
  // Near misses: the lookup is exact, so the C++ spelling, a hyphen for the underscore or a
  // trailing space yields no code.
  for (const char* word : {"", "Denied", "rate-limited", "internal "}) {
    EXPECT_FALSE(control_error_code_from_wire(word).has_value()) << word;
  }
}

}  // namespace
}  // namespace zv::control

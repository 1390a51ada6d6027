/*
 * Turns frame failures and control error codes into text for people, for logs and for the wire. A
 * FrameError's kind picks its message, short word and diagnostic value, and its source code is
 * used for the Io kind alone. The error codes share one table indexed by enum value, so lookups in
 * both directions depend on its rows keeping the enum's order.
 */
#include "zv/control/errors.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace zv::control {

namespace d = proto::diag;

std::string FrameError::message() const {
  switch (kind) {
    case Kind::Length:
      return "длина кадра вне 1..=65536";
    case Kind::Io:
      return "ошибка ввода-вывода кадра";
    case Kind::Json:
      return "неверный JSON-объект";
  }
  return {};
}

std::string_view FrameError::kind_word() const {
  switch (kind) {
    case Kind::Length:
      return "length";
    case Kind::Io:
      // An ended stream is still Kind::Io; the eof flag just gives it its own word.
      return eof ? "eof" : "io";
    case Kind::Json:
      return "json";
  }
  return "io";
}

d::Value FrameError::diag() const {
  switch (kind) {
    case Kind::Length:
      return d::unit("Length");
    case Kind::Io:
      return d::Value::tuple("Io",
                             {d::Value::record("Os", {{"code", d::integer(source.value())},
                                                      {"message", d::text(source.message())}})});
    case Kind::Json:
      return d::unit("Json");
  }
  return d::unit("?");
}

std::optional<std::error_code> FrameError::cause() const {
  if (kind == Kind::Io) return source;
  return std::nullopt;
}

namespace {

// Variant name and wire word, in declaration order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCodes{{
    {"UnsupportedProto", "unsupported_proto"},
    {"UnknownType", "unknown_type"},
    {"BadRequest", "bad_request"},
    {"Denied", "denied"},
    {"NotFound", "not_found"},
    {"Invalid", "invalid"},
    {"Conflict", "conflict"},
    {"RateLimited", "rate_limited"},
    {"Io", "io"},
    {"Internal", "internal"},
}};

}  // namespace

std::string_view wire_name(ControlErrorCode c) {
  // A value past the table's last row makes at() throw std::out_of_range.
  return kCodes.at(static_cast<std::size_t>(c)).second;
}

std::string_view variant_name(ControlErrorCode c) {
  return kCodes.at(static_cast<std::size_t>(c)).first;
}

std::optional<ControlErrorCode> control_error_code_from_wire(std::string_view word) {
  // The row index is the enum value: "denied" is found at row 3 and gives the code with value 3.
  // Matching is exact, including case.
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].second == word) return static_cast<ControlErrorCode>(i);
  }
  return std::nullopt;
}

}  // namespace zv::control

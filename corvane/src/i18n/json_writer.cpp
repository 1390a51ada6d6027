#include "corvane/i18n/json_writer.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "corvane/i18n/json_text.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/text/utf8.hpp"

namespace corvane {

namespace {
constexpr std::size_t kInitialCapacity = 128;
}  // namespace

std::string JsonFailure::text() const {
  if (line == 0) return what;
  return fmt::format("{} at line {} column {}", what, line, column);
}

std::expected<void, JsonFailure> check_json_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (zv::text::decode_utf8(text, i) < 0) {
      return std::unexpected(JsonFailure{fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", at,
                                                     static_cast<unsigned char>(text[at]))});
    }
  }
  return {};
}

JsonWriter::JsonWriter() {
  out_.reserve(kInitialCapacity);
}

JsonWriter JsonWriter::lenient() {
  JsonWriter w;
  w.lenient_ = true;
  return w;
}

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  if (auto ok = check_json_text(name); !ok && !lenient_) return fail(std::move(ok.error()));
  out_ += json_quote(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  if (auto ok = check_json_text(text); !ok && !lenient_) return fail(std::move(ok.error()));
  out_ += json_quote(text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    if (lenient_) return null();
    separate();
    return fail(JsonFailure{"a number that is not finite has no JSON form"});
  }
  separate();
  out_ += nlohmann::json(value).dump();
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      begin_object();
      for (const auto& [name, inner] : v.items()) {
        key(name);
        value(inner);
      }
      return end_object();
    case T::array:
      begin_array();
      for (const auto& inner : v) value(inner);
      return end_array();
    case T::string:
      return string(v.get_ref<const std::string&>());
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_unsigned:
      return number(v.get<std::uint64_t>());
    case T::number_integer:
      return number(v.get<std::int64_t>());
    case T::number_float:
      return number(v.get<double>());
    case T::binary:
      return lenient_ ? null() : fail(JsonFailure{"binary data has no JSON form"});
    case T::null:
    case T::discarded:
      break;
  }
  return null();
}

JsonWriter& JsonWriter::message(const i18n::UiMessage& m) {
  return value(i18n::message_to_json(m));
}

JsonWriter& JsonWriter::strings(const std::vector<std::string>& texts) {
  begin_array();
  for (const auto& t : texts) string(t);
  return end_array();
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::fail(JsonFailure failure) {
  if (!failure_) failure_ = std::move(failure);
  return *this;
}

std::expected<std::string, JsonFailure> JsonWriter::finish() && {
  if (failure_) return std::unexpected(std::move(*failure_));
  return std::move(out_);
}

}  // namespace corvane

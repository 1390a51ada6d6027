#include "corvane/i18n/json_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "corvane/i18n/message.hpp"
#include "zv/text/json.hpp"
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
  out_ += zv::text::json_quote(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  if (auto ok = check_json_text(text); !ok && !lenient_) return fail(std::move(ok.error()));
  out_ += zv::text::json_quote(text);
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
  // "key" first, then the arguments in the order they were added (not a sorted value).
  if (m.is_text()) return string(m.key_or_text());
  begin_object().key("key").string(m.key_or_text());
  if (!m.args().empty()) {
    key("args").begin_object();
    std::vector<std::string_view> written;
    for (const auto& a : m.args()) {
      // Of two arguments with one name the first is written, as the lookup uses the first.
      if (std::ranges::find(written, a.name) != written.end()) continue;
      written.push_back(a.name);
      key(a.name);
      if (const auto* n = std::get_if<std::int64_t>(&a.value))
        number(*n);
      else if (const auto* s = std::get_if<std::string>(&a.value))
        string(*s);
      else
        message(*std::get<std::shared_ptr<const i18n::UiMessage>>(a.value));
    }
    end_object();
  }
  return end_object();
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

nlohmann::json* JsonValueWriter::put(nlohmann::json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  nlohmann::json& top = *open_.back();
  if (top.is_object()) {
    nlohmann::json& slot = top[key_];
    slot = std::move(v);
    key_.clear();
    return &slot;
  }
  top.push_back(std::move(v));
  return &top.back();
}

JsonValueWriter& JsonValueWriter::begin_object() {
  open_.push_back(put(nlohmann::json::object()));
  return *this;
}

JsonValueWriter& JsonValueWriter::end_object() {
  if (!open_.empty()) open_.pop_back();
  return *this;
}

JsonValueWriter& JsonValueWriter::begin_array() {
  open_.push_back(put(nlohmann::json::array()));
  return *this;
}

JsonValueWriter& JsonValueWriter::end_array() {
  return end_object();
}

JsonValueWriter& JsonValueWriter::key(std::string_view name) {
  key_.assign(name);
  return *this;
}

JsonValueWriter& JsonValueWriter::string(std::string_view text) {
  put(nlohmann::json(std::string(text)));
  return *this;
}

JsonValueWriter& JsonValueWriter::boolean(bool value) {
  put(nlohmann::json(value));
  return *this;
}

JsonValueWriter& JsonValueWriter::number(std::uint64_t value) {
  put(nlohmann::json(value));
  return *this;
}

JsonValueWriter& JsonValueWriter::number(std::int64_t value) {
  put(nlohmann::json(value));
  return *this;
}

JsonValueWriter& JsonValueWriter::number(double value) {
  put(std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr));
  return *this;
}

JsonValueWriter& JsonValueWriter::null() {
  put(nlohmann::json(nullptr));
  return *this;
}

JsonValueWriter& JsonValueWriter::value(nlohmann::json value) {
  put(std::move(value));
  return *this;
}

JsonValueWriter& JsonValueWriter::strings(const std::vector<std::string>& texts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : texts) list.push_back(t);
  put(std::move(list));
  return *this;
}

nlohmann::json JsonValueWriter::take() && {
  return std::move(root_);
}

}  // namespace corvane

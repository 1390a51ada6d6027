#include "corvane/core/command_body.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "corvane/core/json_writer.hpp"

namespace corvane {

std::unexpected<Rejection> reject_message(const i18n::UiMessage& message) {
  JsonWriter w;
  w.message(message);
  auto text = std::move(w).finish();
  if (!text) return reject_text(text.error().text());
  return std::unexpected(Rejection{std::move(*text)});
}

void deliver_result(Invocation& inv, CommandResult result) {
  if (result) {
    inv.resolve(std::move(result->json));
  } else {
    inv.reject(std::move(result.error().json));
  }
}

std::string describe_json_value(const zv::control::Json& v) {
  using zv::control::Json;
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return "string " +
             json_quote(zv::control::view_of(v.get_ref<const zv::control::WipedString&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const zv::control::Json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(got), expected);
}

std::expected<bool, std::string> ArgDecoder<bool>::decode(const zv::control::Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, std::string> ArgDecoder<std::string>::decode(
    const zv::control::Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::string(zv::control::view_of(v.get_ref<const zv::control::WipedString&>()));
}

std::expected<zv::control::WipedString, std::string> ArgDecoder<zv::control::WipedString>::decode(
    const zv::control::Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get_ref<const zv::control::WipedString&>();
}

std::expected<std::uint64_t, std::string> ArgDecoder<std::uint64_t>::decode(
    const zv::control::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<double, std::string> ArgDecoder<double>::decode(const zv::control::Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<zv::control::Json, std::string> ArgDecoder<zv::control::Json>::decode(
    const zv::control::Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  return v;
}

std::string missing_key_text(std::string_view command, std::string_view arg) {
  return fmt::format("command {} missing required key {}", command, arg);
}

std::string invalid_args_text(std::string_view command, std::string_view arg,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, reason);
}

std::string state_not_managed_text(std::string_view command, std::string_view arg) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      arg, command);
}

std::string not_a_webview_text(std::string_view command) {
  return fmt::format("command {} needs a window that shows a web view", command);
}

}  // namespace corvane

#include "corvane/core/command_body.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "corvane/i18n/json_writer.hpp"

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

namespace {

// A JSON pointer's reference token read back ("~1" is "/", "~0" is "~").
std::string pointer_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size()) {
      out.push_back(token[++i] == '1' ? '/' : '~');
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> repeated_fields(const Invocation& inv, std::string_view arg) {
  std::vector<std::string> out;
  for (const std::string_view pointer : inv.repeated()) {
    if (!pointer.starts_with('/')) continue;
    const std::string_view rest = pointer.substr(1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view field = rest.substr(slash + 1);
    if (field.find('/') != std::string_view::npos) continue;  // deeper than a direct member
    if (pointer_token(rest.substr(0, slash)) == arg) out.push_back(pointer_token(field));
  }
  return out;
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

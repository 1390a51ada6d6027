#include "corvane/session/connect_request.hpp"

#include <algorithm>
#include <array>

#include "zv/control/json_reader.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::session {

namespace {

using zv::control::Json;

// The members in the order of the array form.
enum class Field : std::uint8_t { mode, address, server, id, pin, fingerprint, local_cursor };
constexpr std::array<std::string_view, 7> kFields{"mode", "address",     "server",      "id",
                                                  "pin",  "fingerprint", "local_cursor"};
constexpr std::string_view kStruct = "struct ConnectRequest";

// The PIN's value is never quoted back: a refusal names only the kind of value it got.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::expected<void, std::string> take(Field field, const Json& v, ConnectRequest& out) {
  if (field == Field::local_cursor) {
    if (!v.is_boolean()) return std::unexpected(zv::control::invalid_type(v, "a boolean"));
    out.local_cursor = v.get<bool>();
    return {};
  }
  if (!v.is_string()) {
    if (field == Field::pin)
      return std::unexpected("invalid type: " + kind_of(v) + ", expected a string");
    return std::unexpected(zv::control::invalid_type(v, "a string"));
  }
  const std::string_view text = zv::control::view_of(v.get_ref<const zv::control::WipedString&>());
  switch (field) {
    case Field::mode:
      out.mode = settings::parse_connect_mode_word(text);
      break;
    case Field::address:
      out.address = text;
      break;
    case Field::server:
      out.server = text;
      break;
    case Field::id:
      out.id = text;
      break;
    case Field::pin:
      out.pin = zv::control::SecretText(text);
      break;
    case Field::fingerprint:
      out.fingerprint = text;
      break;
    case Field::local_cursor:
      break;
  }
  return {};
}

}  // namespace

std::expected<ConnectRequest, std::string> read_connect_request(
    const Json& value, std::span<const std::string> repeated) {
  ConnectRequest out;  // released with the PIN zeroed on every failure below
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const std::string_view name = kFields[i];
      if (std::find(repeated.begin(), repeated.end(), name) != repeated.end())
        return std::unexpected("duplicate field `" + std::string(name) + "`");
      const auto it = value.find(name);
      if (it == value.end()) continue;
      if (auto taken = take(static_cast<Field>(i), *it, out); !taken)
        return std::unexpected(std::move(taken.error()));
    }
    return out;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    if (elements.size() > kFields.size()) {
      return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected " +
                             std::string(kStruct) + " with 7 elements");
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (auto taken = take(static_cast<Field>(i), elements[i], out); !taken)
        return std::unexpected(std::move(taken.error()));
    }
    return out;
  }
  return std::unexpected(zv::control::invalid_type(value, kStruct));
}

std::expected<ConnectRequest, std::string> read_connect_request_text(std::string_view text) {
  auto value = zv::control::parse_json_text(text);
  if (!value) return std::unexpected("the connect form is not JSON");
  // Only the form's own members count: {"pin":…,"pin":…} gives "/pin".
  std::vector<std::string> repeated;
  for (const auto& pointer : zv::control::repeated_members(text)) {
    if (pointer.size() > 1 && pointer.find('/', 1) == std::string::npos)
      repeated.push_back(pointer.substr(1));
  }
  auto request = read_connect_request(*value, repeated);
  zv::control::wipe_json_value(*value);
  return request;
}

ConnectTarget new_connect_target(const ConnectRequest& request) {
  const auto trimmed = [](std::string_view s) {
    return std::string(zv::text::trim_unicode_space(s));
  };
  return ConnectTarget{request.mode,        trimmed(request.address),     trimmed(request.server),
                       trimmed(request.id), trimmed(request.fingerprint), request.local_cursor};
}

}  // namespace corvane::session

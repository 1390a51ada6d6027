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

std::expected<void, std::string> take(Field field, const Json& v, ConnectRequest& out) {
  if (field == Field::local_cursor) {
    if (!v.is_boolean()) return std::unexpected(zv::control::invalid_type(v, "a boolean"));
    out.local_cursor = v.get<bool>();
    return {};
  }
  // The PIN's value is never quoted back: a refusal names only the kind of value it got.
  const auto member = zv::control::string_member(v, field == Field::pin);
  if (!member) return std::unexpected(member.error());
  const std::string_view text = *member;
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
  auto read = zv::control::read_record(
      value, kFields, repeated, kStruct,
      [&out](std::size_t i, const Json& v) { return take(static_cast<Field>(i), v, out); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<ConnectRequest, std::string> read_connect_request_text(std::string_view text) {
  // Only the record's own members count: {"pin":…,"pin":…} refuses it, a repeat deeper does not.
  return zv::control::read_record_text(text, "the connect form is not JSON",
                                       [](const Json& v, std::span<const std::string> repeated) {
                                         return read_connect_request(v, repeated);
                                       });
}

ConnectTarget new_connect_target(const ConnectRequest& request) {
  const auto trimmed = [](std::string_view s) {
    return std::string(zv::text::trim_unicode_space(s));
  };
  return ConnectTarget{request.mode,        trimmed(request.address),     trimmed(request.server),
                       trimmed(request.id), trimmed(request.fingerprint), request.local_cursor};
}

}  // namespace corvane::session

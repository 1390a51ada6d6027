// The favourite dialog's request as the command `favorite_edit` receives it. The PIN goes from
// the parsed value (zeroing memory) straight into a SecretText; a refusal never quotes it.
#include <array>
#include <cstdint>

#include "corvane/settings/favorites.hpp"
#include "zv/control/json_reader.hpp"

namespace corvane::settings {

namespace {

using zv::control::Json;

// The members in the order of the array form.
enum class Field : std::uint8_t { key, name, pin, clear_pin, expected_fingerprint };
constexpr std::array<std::string_view, 5> kFields{"key", "name", "pin", "clear_pin",
                                                  "expected_fingerprint"};
constexpr std::string_view kStruct = "struct FavoriteEdit";

std::expected<void, std::string> take(Field field, const Json& v, FavoriteEdit& out) {
  if (field == Field::clear_pin) {
    if (!v.is_boolean()) return std::unexpected(zv::control::invalid_type(v, "a boolean"));
    out.clear_pin = v.get<bool>();
    return {};
  }
  if (field == Field::expected_fingerprint && v.is_null()) {
    out.expected_fingerprint.reset();
    return {};
  }
  // The PIN's value is never quoted back: a refusal names only the kind of value it got.
  const auto member = zv::control::string_member(v, field == Field::pin);
  if (!member) return std::unexpected(member.error());
  const std::string_view text = *member;
  switch (field) {
    case Field::key:
      out.key = text;
      break;
    case Field::name:
      out.name = text;
      break;
    case Field::pin:
      out.pin = zv::control::SecretText(text);
      break;
    case Field::expected_fingerprint:
      out.expected_fingerprint = std::string(text);
      break;
    case Field::clear_pin:
      break;
  }
  return {};
}

}  // namespace

std::expected<FavoriteEdit, std::string> read_favorite_edit(const Json& value,
                                                            std::span<const std::string> repeated) {
  FavoriteEdit out;  // released with the PIN zeroed on every failure below
  auto read = zv::control::read_record(
      value, kFields, repeated, kStruct,
      [&out](std::size_t i, const Json& v) { return take(static_cast<Field>(i), v, out); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<FavoriteEdit, std::string> read_favorite_edit_text(std::string_view text) {
  // Only the record's own members count: {"pin":…,"pin":…} refuses it, a repeat deeper does not.
  return zv::control::read_record_text(text, "the favourite request is not JSON",
                                       [](const Json& v, std::span<const std::string> repeated) {
                                         return read_favorite_edit(v, repeated);
                                       });
}

}  // namespace corvane::settings

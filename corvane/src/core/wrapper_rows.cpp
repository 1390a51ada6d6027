#include "corvane/core/wrapper_rows.hpp"

#include <fmt/format.h>

#include <array>

namespace corvane {

namespace {

using zv::control::Json;
using zv::control::view_of;
using zv::control::WipedString;

std::string_view text_of(const Json& v) {
  return view_of(v.get_ref<const WipedString&>());
}

std::optional<zv::control::HostMode> host_mode_named(std::string_view word) {
  if (word == "service") return zv::control::HostMode::Service;
  if (word == "app") return zv::control::HostMode::App;
  return std::nullopt;
}

std::string unknown_mode(std::string_view word) {
  return fmt::format("unknown variant `{}`, expected `service` or `app`", word);
}

constexpr std::string_view kConfirmStruct = "struct Confirm";
constexpr std::string_view kConfirmLength = "struct Confirm with 3 elements";

}  // namespace

std::expected<zv::control::HostMode, std::string> ArgDecoder<zv::control::HostMode>::decode(
    const Json& v) {
  if (v.is_string()) {
    if (auto mode = host_mode_named(text_of(v))) return *mode;
    return std::unexpected(unknown_mode(text_of(v)));
  }
  if (v.is_object()) {
    // The tagged form: one member named by the mode, whose value is null.
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    const auto member = v.begin();
    auto mode = host_mode_named(view_of(member.key()));
    if (!mode) return std::unexpected(unknown_mode(view_of(member.key())));
    if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit"));
    return *mode;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

std::expected<ConfirmFields, std::string> decode_confirm(const Json& v) {
  ConfirmFields out;
  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n != 3)
      return std::unexpected(fmt::format("invalid length {}, expected {}", n, kConfirmLength));
    auto version = ArgDecoder<std::string>::decode(v[0]);
    if (!version) return std::unexpected(std::move(version.error()));
    auto client = ArgDecoder<bool>::decode(v[1]);
    if (!client) return std::unexpected(std::move(client.error()));
    auto host = ArgDecoder<bool>::decode(v[2]);
    if (!host) return std::unexpected(std::move(host.error()));
    return ConfirmFields{std::move(*version), *client, *host};
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, kConfirmStruct));
  // Members in the object's order (by name); each known one must have its type, the rest are
  // ignored; then the first missing one in the record's order.
  bool seen[3] = {false, false, false};
  for (const auto& [name, value] : v.items()) {
    const std::string_view n = view_of(name);
    if (n == "version") {
      auto got = ArgDecoder<std::string>::decode(value);
      if (!got) return std::unexpected(std::move(got.error()));
      out.version = std::move(*got);
      seen[0] = true;
    } else if (n == "client" || n == "host") {
      auto got = ArgDecoder<bool>::decode(value);
      if (!got) return std::unexpected(std::move(got.error()));
      (n == "client" ? out.client : out.host) = *got;
      seen[n == "client" ? 1 : 2] = true;
    }
  }
  constexpr std::array<std::string_view, 3> kNames = {"version", "client", "host"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kNames[i]));
  }
  return out;
}

}  // namespace corvane

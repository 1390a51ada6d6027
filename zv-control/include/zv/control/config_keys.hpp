#pragma once
// The configuration keys the control channel shows and changes: 26 dotted names (the TOML
// section, a point, the key inside it) in their fixed order, 25 of them settable, and the
// rule each new value must pass before any file is touched. The request decoder and the
// configuration editor both judge with these functions.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zv/control/wipe.hpp"
#include "zv/rendezvous/defaults.hpp"

namespace zv::control {

inline constexpr std::string_view kNotAllowed = "not_allowed";
inline constexpr std::string_view kInvalidValue = "invalid_value";

// The 26 keys in their fixed order.
const std::vector<std::string_view>& control_config_keys();
// The 25 of them a caller may change (byte-exact names; not "log.dir").
bool is_settable_config_key(std::string_view key);
// Whether a key changes who may connect: with its ASCII letters lower-cased, it begins with
// "auth.", or one of its dot-separated parts is "pin", "pin_hash" or "allow_no_pin", or begins
// with "allowlist", "allow_list" or "totp". The desktop application never changes such a key,
// neither from its pages nor through its elevated helper, whatever the host would accept.
bool is_access_opening_key(std::string_view key);
// None when `value` is acceptable for `key`; else "not_allowed" (the key is not settable) or
// "invalid_value" (wrong JSON type, or the key's rule is broken). An integer is a JSON number
// written without sign, fraction or exponent: a parsed "-0" or "30.0" is refused.
std::optional<std::string_view> validate_config_value(std::string_view key, const Json& value);
std::optional<std::string_view> validate_config_value(std::string_view key,
                                                      const nlohmann::json& value);
// Why `key` with `value` (none: the key is to be unset) is refused, in the words a person
// reads: "неизвестный ключ", "не задаётся" (a key that is shown but not changed), "не тот тип"
// or "вне допустимых значений".
std::string_view config_refusal_reason(std::string_view key, const nlohmann::json* value);
// The rendezvous server list rule: at most 4 comma-separated "host:port" entries (the
// secondary built-in server counts as one more when only the primary one is named).
bool validate_rendezvous_server_list(
    std::string_view text, const rendezvous::BuiltinServers& builtin = rendezvous::kBuiltinServers);
// True when `entry`, its ASCII letters lowered, is `host` or `host` followed by ":7301"; never
// for an empty `host` (a build without that server).
bool is_builtin_server_entry(std::string_view entry, std::string_view host);

}  // namespace zv::control

#pragma once
// The pages' connection form, as the command `connect` receives it, its PIN-less identity and
// the host key that names the host everywhere something is remembered about it.
//
//   auto r = read_connect_request_text(R"({"mode":" ID ","id":"0 01 234 567","pin":"123456"})");
//   r->mode == ConnectMode::id;  r->pin.view() == "123456"   // the texts kept as sent
//   host_key(new_connect_target(*r)) == "id:1234567"           // no PIN in a target
//
// The form is a JSON object (or an array of the same members in this order): "mode", "address",
// "server", "id", "pin", "fingerprint" (texts) and "local_cursor" (a boolean), each optional;
// other members are ignored. "mode" is read by settings::parse_connect_mode_word: "id" after
// trimming, in any ASCII letter case, is ID mode, every other text address mode. A member given
// twice, or of another JSON type (null included), is refused with the reader's message, and nothing
// of the form is kept.
//
// The PIN lives in a SecretText: every copy of a request zeroes it when released, on every
// path of the reader too, and no status, event or log record ever holds it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "corvane/settings/app_settings.hpp"
#include "corvane/settings/connect_check.hpp"
#include "corvane/settings/host_key.hpp"
#include "zv/control/request.hpp"
#include "zv/control/wipe.hpp"

namespace corvane::session {

using settings::ConnectMode;

// The form in memory (the settings check it before a launch, connect_check.hpp).
using settings::ConnectRequest;

// What the settings keep of a request (their recent host): the texts trimmed of white space,
// no PIN.
using ConnectTarget = settings::RecentHost;

// The form from its parsed value. `repeated`: the member names the form's text gave twice
// (the parsed value keeps only the last), which refuse the form.
std::expected<ConnectRequest, std::string> read_connect_request(
    const zv::control::Json& value, std::span<const std::string> repeated = {});
// The form from its JSON text, where a repeated member is seen.
std::expected<ConnectRequest, std::string> read_connect_request_text(std::string_view text);

ConnectTarget new_connect_target(const ConnectRequest& request);
// "id:" and the ID (see settings::id_host_key) in ID mode, the trimmed address otherwise.
inline std::string host_key(const ConnectTarget& target) {
  return settings::known_host_key(target);
}

}  // namespace corvane::session

#pragma once
// Where the viewer program is, and its command line for one connect form.
//
//   auto where = locate_viewer();          // <Corvane's folder>/binaries/zv-client, or
//   sess.err.no_client auto plan = viewer_args(request, {});  // ["--connect", "host:47989",
//   "--non-interactive"], the PIN if (!plan) message_key = viewer_arg_failure_key(plan.error()); //
//   session.form.bad_address, …
//
// The checks refuse a form before anything starts; the field that failed is given by its
// number (0 address, 1 server, 2 ID, 3 PIN, 4 key, 5 no PIN). The PIN never goes on the command
// line: it stays in the plan's SecretText for the viewer's environment.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/i18n/message.hpp"
#include "corvane/session/connect_request.hpp"
#include "zv/control/request.hpp"

namespace corvane::session {

struct ViewerLocation {
  std::filesystem::path program;
  std::optional<std::filesystem::path> logs_dir;  // none: no local data folder is known
};

struct ViewerLaunchSpec {
  std::vector<std::string> args;  // without the program
  std::optional<zv::control::SecretText> pin;
};

// The viewer `zv-client` in the folder "binaries" beside the running program, when that is a
// file (a folder of that name, a dangling link or nothing: not found, sess.err.no_client).
std::expected<ViewerLocation, i18n::UiMessage> locate_viewer();
std::expected<ViewerLocation, i18n::UiMessage> locate_viewer(
    const std::filesystem::path& own_program);

// The field checks: the text to use, none (PIN and key only), or a refusal.
// "host:port", trimmed: a non-empty host without white space that does not begin with "-" (it
// would read as an option), the last ":" and a port of 1..65535 written in plain decimal digits
// without a sign or a leading zero, so that one host has one spelling in the journal.
std::optional<std::string> check_endpoint(std::string_view text);
// Nine ASCII digits once every white space is removed.
std::optional<std::string> check_id(std::string_view text);
enum class Checked : std::uint8_t { none, value, bad };
// Six ASCII digits, trimmed; blanks only are no PIN.
Checked check_pin(std::string_view text, zv::control::SecretText& out);
// Begins with "ZV1-" and holds no white space, trimmed; blanks only are no key.
Checked check_fingerprint(std::string_view text, std::string& out);

// What a viewer is started for: a session, which needs a PIN (a request without one fails with
// number 5), or only to learn the key of a host that is not on record: then neither a PIN nor a
// key is handed over, and the viewer reports the key it met and exits before it sends anything.
enum class LaunchPurpose : std::uint8_t { session, key_probe };

// The arguments for `request`; `key`, when given, replaces the request's own key unchecked.
std::expected<ViewerLaunchSpec, int> viewer_args(const ConnectRequest& request,
                                                 std::optional<std::string_view> key,
                                                 LaunchPurpose purpose = LaunchPurpose::session);
// session.form.bad_address, bad_server, bad_id, bad_pin, bad_fingerprint, no_pin for 0..5.
std::string_view viewer_arg_failure_key(int field) noexcept;

}  // namespace corvane::session

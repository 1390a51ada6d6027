#include "corvane/session/viewer_args.hpp"

#include <array>
#include <system_error>

#include "corvane/session/viewer_log.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::session {

namespace {

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const long c = zv::text::decode_utf8(s, i);
    if (c >= 0 && zv::text::is_unicode_space(c)) return true;
  }
  return false;
}

bool all_ascii_digits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::expected<ViewerLocation, i18n::UiMessage> locate_viewer() {
  const auto own = zv::platform::own_program_path();
  if (!own) return std::unexpected(i18n::UiMessage::key("sess.err.no_client"));
  return locate_viewer(*own);
}

std::expected<ViewerLocation, i18n::UiMessage> locate_viewer(
    const std::filesystem::path& own_program) {
  if (!own_program.has_parent_path())
    return std::unexpected(i18n::UiMessage::key("sess.err.no_client"));
  const std::filesystem::path program = own_program.parent_path() / "binaries" / "zv-client";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec))  // follows links
    return std::unexpected(i18n::UiMessage::key("sess.err.no_client"));
  return ViewerLocation{program, client_logs_dir()};
}

std::optional<std::string> check_endpoint(std::string_view text) {
  const std::string_view t = zv::text::trim_unicode_space(text);
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = t.substr(0, colon);
  const std::string_view port = t.substr(colon + 1);
  // No host name or address begins with "-"; one that did would reach the viewer as an option.
  if (host.empty() || host.front() == '-' || has_space(host)) return std::nullopt;
  if (port.empty() || port.size() > 5 || port.front() == '0' || !all_ascii_digits(port))
    return std::nullopt;
  unsigned value = 0;
  for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 65535) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> check_id(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const long c = zv::text::decode_utf8(text, i);
    if (c >= 0 && zv::text::is_unicode_space(c)) continue;
    digits.append(text.substr(start, i - start));
  }
  if (digits.size() != 9 || !all_ascii_digits(digits)) return std::nullopt;
  return digits;
}

Checked check_pin(std::string_view text, zv::control::SecretText& out) {
  const std::string_view t = zv::text::trim_unicode_space(text);
  if (t.empty()) return Checked::none;
  if (t.size() != 6 || !all_ascii_digits(t)) return Checked::bad;
  out = zv::control::SecretText(t);
  return Checked::value;
}

Checked check_fingerprint(std::string_view text, std::string& out) {
  const std::string_view t = zv::text::trim_unicode_space(text);
  if (t.empty()) return Checked::none;
  if (!t.starts_with("ZV1-") || has_space(t)) return Checked::bad;
  out = std::string(t);
  return Checked::value;
}

std::expected<ViewerLaunchSpec, int> viewer_args(const ConnectRequest& request,
                                                 std::optional<std::string_view> key,
                                                 LaunchPurpose purpose) {
  ViewerLaunchSpec plan;  // released with its PIN zeroed on every refusal below
  if (request.mode == ConnectMode::id) {
    const auto server = check_endpoint(request.server);
    if (!server) return std::unexpected(1);
    const auto id = check_id(request.id);
    if (!id) return std::unexpected(2);
    plan.args = {"--server", *server, "--id", *id};
  } else {
    const auto address = check_endpoint(request.address);
    if (!address) return std::unexpected(0);
    plan.args = {"--connect", *address};
  }
  if (purpose == LaunchPurpose::key_probe) {
    plan.args.push_back("--non-interactive");
    return plan;
  }
  zv::control::SecretText pin;
  switch (check_pin(request.pin.view(), pin)) {
    case Checked::bad:
      return std::unexpected(3);
    case Checked::value:
      plan.pin = std::move(pin);
      break;
    case Checked::none:
      // Every host asks for a PIN: a session started without one would only spend one of the
      // host's tries.
      return std::unexpected(5);
  }
  std::string fingerprint;
  if (key) {
    fingerprint = std::string(zv::text::trim_unicode_space(*key));
  } else if (check_fingerprint(request.fingerprint, fingerprint) == Checked::bad) {
    return std::unexpected(4);
  }
  if (!fingerprint.empty()) {
    plan.args.push_back("--fingerprint");
    plan.args.push_back(std::move(fingerprint));
  }
  plan.args.push_back("--non-interactive");
  if (request.local_cursor) plan.args.push_back("--local-cursor");
  return plan;
}

std::string_view viewer_arg_failure_key(int field) noexcept {
  static constexpr std::array<std::string_view, 6> kKeys{
      "session.form.bad_address", "session.form.bad_server",      "session.form.bad_id",
      "session.form.bad_pin",     "session.form.bad_fingerprint", "session.form.no_pin"};
  return field >= 0 && field < 6 ? kKeys[static_cast<std::size_t>(field)] : kKeys[0];
}

}  // namespace corvane::session

/*
 * Turns the client's argument words into a ClientArgs, or into a UsageError whose text is ready to
 * show. One loop matches each word against the option table, takes the following word as the value
 * where the table names one, and checks that value before storing it. Rules that span several
 * options run after the loop, so the order in which options are given does not matter to them.
 * Parsing stops at the first problem and returns no partly filled result.
 */
#include "zv/standin/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "zv/transport/tls_identity.hpp"

namespace zv::standin {

namespace {

struct Option {
  std::string_view name;
  std::string_view value_name;  // empty: a flag
};

// The table settles which words are accepted and whether a value follows. Storing is done by name
// in parse_client_args, so a new option needs an entry here, a larger array count and a branch
// there.
constexpr std::array<Option, 11> kOptions{{
    {"--connect", "ADDR"},
    {"--server", "SERVER"},
    {"--id", "ID"},
    {"--fingerprint", "FINGERPRINT"},
    {"--replace-fingerprint", "FINGERPRINT"},
    {"--present", "MODE"},
    {"--csv", "DIR"},
    {"--non-interactive", ""},
    {"--local-cursor", ""},
    {"--shell", ""},
    {"--help", ""},
}};

constexpr std::string_view kUsage =
    "Usage: zv-client (--connect <ADDR> | --server <SERVER> --id <ID>) [--fingerprint "
    "<FINGERPRINT>] [--replace-fingerprint <FINGERPRINT>] [--non-interactive] [--local-cursor] "
    "[--shell] [--present <MODE>] [--csv <DIR>]";

std::string shown(const Option& o) {
  return o.value_name.empty() ? std::string(o.name) : fmt::format("{} <{}>", o.name, o.value_name);
}

UsageError refuse(std::string first) {
  return UsageError{fmt::format("{}\n\n{}\n\nFor more information, try '--help'.", first, kUsage)};
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Splits at the last colon, so the host may hold colons itself: "[::1]:5900" gives host "[::1]"
// and port 5900. An empty host is refused, and so is one with a blank, tab or line break in it.
bool is_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string_view host(text.data(), colon);
  if (std::any_of(host.begin(), host.end(),
                  [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return false;
  std::string_view port(text.data() + colon + 1, text.size() - colon - 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  unsigned value = 0;
  // Five digits give at most 99999, which fits the integer, so the conversion below needs no error
  // check. Leading zeros count towards the five: "00080" is port 80, "000080" is refused.
  if (!all_digits(port) || port.size() > 5) return false;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

std::expected<ClientArgs, UsageError> parse_client_args(const std::vector<std::string>& args,
                                                        bool refuse_shell) {
  ClientArgs a;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const auto it = std::find_if(kOptions.begin(), kOptions.end(),
                                 [&](const Option& o) { return o.name == word; });
    if (it == kOptions.end() || (refuse_shell && word == "--shell"))
      return std::unexpected(refuse(fmt::format("error: unexpected argument '{}' found", word)));
    const Option& o = *it;
    // Help travels the error path too, but with the bare usage text and no complaint. It wins over
    // mistakes later in the list, not over earlier ones.
    if (o.name == "--help") return std::unexpected(UsageError{std::string(kUsage)});
    if (std::find(seen.begin(), seen.end(), o.name) != seen.end())
      return std::unexpected(
          refuse(fmt::format("error: the argument '{}' cannot be used multiple times", shown(o))));
    seen.push_back(o.name);
    if (o.value_name.empty()) {
      if (o.name == "--non-interactive") a.non_interactive = true;
      if (o.name == "--local-cursor") a.local_cursor = true;
      if (o.name == "--shell") a.shell = true;
      continue;
    }
    if (i + 1 >= args.size())
      return std::unexpected(refuse(
          fmt::format("error: a value is required for '{}' but none was supplied", shown(o))));
    // The next word is consumed whatever it looks like, so "--csv --shell" names a directory
    // called "--shell" and does not set the flag.
    const std::string& value = args[++i];
    const auto invalid = [&](std::string_view why) {
      return std::unexpected(
          refuse(fmt::format("error: invalid value '{}' for '{}': {}", value, shown(o), why)));
    };
    if (o.name == "--connect" || o.name == "--server") {
      if (!is_endpoint(value)) return invalid("expected HOST:PORT");
      (o.name == "--connect" ? a.connect : a.server) = value;
    } else if (o.name == "--id") {
      // The id is stored as text, which keeps leading zeros.
      if (value.size() != 9 || !all_digits(value)) return invalid("expected nine digits");
      a.id = value;
    } else if (o.name == "--fingerprint" || o.name == "--replace-fingerprint") {
      if (!transport::parse_spki_fingerprint(value)) return invalid("not a host key fingerprint");
      (o.name == "--fingerprint" ? a.fingerprint : a.replace_fingerprint) = value;
    } else if (o.name == "--present") {
      if (value == "windowed")
        a.present = Present::Windowed;
      else if (value == "borderless")
        a.present = Present::Borderless;
      else
        return std::unexpected(
            refuse(fmt::format("error: invalid value '{}' for '{}'\n  [possible values: windowed, "
                               "borderless]",
                               value, shown(o))));
    } else if (o.name == "--csv") {
      if (value.empty()) return invalid("an empty path");
      a.csv = std::filesystem::path(value);
    }
  }
  // From here on only combinations are checked. What passes all four tests has either connect
  // alone or both server and id.
  if (a.connect && (a.server || a.id))
    return std::unexpected(
        refuse(fmt::format("error: the argument '--connect <ADDR>' cannot be used with '{}'",
                           a.server ? "--server <SERVER>" : "--id <ID>")));
  if (!a.connect && !a.server && !a.id)
    return std::unexpected(
        refuse("error: the following required arguments were not provided:\n  --connect <ADDR>"));
  if (a.id && !a.server)
    return std::unexpected(
        refuse("error: the following required arguments were not provided:\n  --server <SERVER>"));
  if (a.server && !a.id)
    return std::unexpected(
        refuse("error: the following required arguments were not provided:\n  --id <ID>"));
  return a;
}

}  // namespace zv::standin

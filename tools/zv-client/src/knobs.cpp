/*
 * Collects the client's test settings from environment variables into one struct, and splits a
 * string into a list of paths. The lookup is passed in as a function, so the caller decides where
 * the values come from. A value that is missing or does not parse raises no error.
 */
#include "zv/standin/knobs.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

namespace zv::standin {

namespace {

// Only unset, empty and exactly "0" mean off; "00" or "no" turns the flag on.
bool flag(const char* v) {
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

template <class T>
std::optional<T> number(const char* v) {
  if (v == nullptr) return std::nullopt;
  const std::string_view s(v);
  T n{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number in range for T, so "12x", " 12" and an overflow all give
  // nothing.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::filesystem::path> path(const char* v) {
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

Knobs read_knobs(const std::function<const char*(const char*)>& env) {
  Knobs k;
  k.record = path(env("ZV_TEST_CLIENT_RECORD"));
  k.ignore_quit = flag(env("ZV_TEST_CLIENT_IGNORE_QUIT"));
  k.stop_reading = flag(env("ZV_TEST_CLIENT_STOP_READING"));
  k.hold_pipes_ms = number<std::uint32_t>(env("ZV_TEST_CLIENT_HOLD_PIPES"));
  // Assigned only when the number parses, which keeps the struct's own default otherwise.
  if (const auto c = number<std::uint32_t>(env("ZV_TEST_CLIENT_CONTRACT"))) k.contract = *c;
  k.old = flag(env("ZV_TEST_CLIENT_OLD"));
  k.flood = number<std::size_t>(env("ZV_TEST_CLIENT_FLOOD"));
  k.panel = path(env("ZV_TEST_CLIENT_PANEL"));
  k.script = path(env("ZV_TEST_CLIENT_SCRIPT"));
  // Unlike flag(), an empty value counts as true here, and an unset variable leaves the field
  // untouched.
  if (const char* w = env("ZV_TEST_CLIENT_WINDOW")) k.window = std::string_view(w) != "0";
  if (const char* p = env("ZV_TEST_CLIENT_PICK")) k.pick = std::string(p);
  return k;
}

std::vector<std::string> pick_paths(const std::string& value) {
  std::vector<std::string> out;
  if (value.starts_with('[')) {
    // With exceptions off, malformed JSON yields a discarded value, which is no array, so the
    // result is an empty list. The JSON form is the one that can carry a path with a colon.
    const auto json = nlohmann::json::parse(value, nullptr, false);
    if (!json.is_array()) return {};
    for (const auto& p : json)
      if (p.is_string() && !p.get_ref<const std::string&>().empty())
        out.push_back(p.get<std::string>());
    return out;
  }
  std::size_t start = 0;
  while (start <= value.size()) {
    // find gives npos after the last colon, and the clamp turns that into the end of the text.
    // start then moves past the size and ends the loop. Empty pieces are dropped: "a::b" gives "a"
    // and "b".
    const auto end = std::min(value.find(':', start), value.size());
    if (end > start) out.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace zv::standin

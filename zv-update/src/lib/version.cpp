/*
 * Turns version text into three numbers and back, and builds the user agent string. Parsing
 * accepts only the form that formatting gives, so an accepted text comes back unchanged.
 */
#include <fmt/format.h>

#include <charconv>

#include "zv/update/manifest.hpp"
#include "zv/update/platform.hpp"
#include "zv/update/types.hpp"

namespace zv::update {
namespace {

std::optional<std::uint32_t> version_part(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  for (char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Digits alone can still overflow: 4294967295 passes, 4294967296 is refused.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string version_text(const Version& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto part = version_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string user_agent(std::string_view version) {
  return fmt::format("Corvane/{} ({})", version, kPlatform);
}

}  // namespace zv::update

#pragma once
// Small helpers the probe's parts share: its script and command words, the quoting of the
// texts it prints, and the write-ahead limit of the content streams it sends.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::probe {

// A content stream's writer holds at most this much that it has not written yet.
inline constexpr std::uint64_t kMaxUnwritten = 4u << 20;

// The whole word as a number of type T; none when anything is left over or it does not fit.
template <class T>
std::optional<T> number(std::string_view w) {
  T v{};
  const auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

// The text in double quotes, its quotes and backslashes escaped and its line breaks spaces,
// so that a printed line stays one line.
inline std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "\"";
}

}  // namespace zv::probe

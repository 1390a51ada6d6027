#include "corvane/app_host/host_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zv/control/frame.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::app_host {

namespace ctl = zv::control;

void read_pipe_lines(int fd, std::size_t max_kept, const LineSink& sink) {
  LineCutter cutter(max_kept);
  std::vector<char> buffer(kOutputReadBuffer);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cutter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), sink);
  }
  cutter.finish(sink);
}

HostLine classify_host_line(std::string_view line, bool over_long) {
  if (line.starts_with(ctl::kCtlLinePrefix)) {
    if (over_long || !zv::text::is_valid_utf8(line)) return UnparseableLine{};
    auto decoded = ctl::parse_reply_line(line);
    if (auto* reply = std::get_if<ctl::Reply>(&decoded)) return std::move(*reply);
    return UnparseableLine{};
  }
  if (!zv::text::is_valid_utf8(line)) return zv::text::to_valid_utf8(line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::uint32_t> reply_request_id(const ctl::Reply& reply) noexcept {
  if (const auto* s = std::get_if<ctl::Status>(&reply)) return s->id;
  if (const auto* d = std::get_if<ctl::Disconnected>(&reply)) return d->id;
  if (const auto* e = std::get_if<ctl::ErrorRecord>(&reply)) {
    if (e->id != 0) return e->id;
  }
  return std::nullopt;
}

bool debug_host_record(std::string_view line) noexcept {
  static constexpr std::string_view kStatisticsWindow = "окно 2 с";
  const std::size_t stamp_end = line.find(' ');
  if (stamp_end == std::string_view::npos || stamp_end < 2) return false;
  const std::string_view stamp = line.substr(0, stamp_end);
  if (stamp.back() != 'Z' || stamp.find('T') == std::string_view::npos) return false;
  std::string_view rest = line.substr(stamp_end);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string_view level = rest.substr(0, rest.find(' '));
  if (level == "DEBUG" || level == "TRACE") return true;
  return level == "INFO" && rest.find(kStatisticsWindow) != std::string_view::npos;
}

std::optional<std::string> StderrRing::line_text(std::string_view kept) {
  const std::string text = zv::text::to_valid_utf8(kept);
  const std::string_view trimmed = zv::text::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void StderrRing::push(std::string text) {
  if (lines_.size() == kStderrRingLines) lines_.pop_front();
  lines_.push_back(std::move(text));
}

std::optional<std::string> StderrRing::last() const {
  if (lines_.empty()) return std::nullopt;
  return lines_.back();
}

}  // namespace corvane::app_host

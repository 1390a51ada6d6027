#include "corvane/panel/actions.hpp"

#include <array>
#include <vector>

#include "zv/text/ascii.hpp"

namespace corvane::panel {

namespace {

using namespace action;

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(' ', start);
    out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits with an optional leading "+", no overflow.
std::optional<std::uint32_t> unsigned_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return zv::text::parse_decimal<std::uint32_t>(s);
}

// Digits without a leading zero, within `max_digits`.
std::optional<std::uint32_t> plain_number(std::string_view s, std::size_t max_digits) {
  if (s.size() > max_digits || s.starts_with('0')) return std::nullopt;
  return zv::text::parse_decimal<std::uint32_t>(s);
}

bool valid_rate(std::string_view r) {
  const auto dot = r.find('.');
  const std::string_view whole = r.substr(0, dot);
  const auto n = plain_number(whole, 4);
  if (!n || *n < 1 || *n > 1000) return false;
  if (dot == std::string_view::npos) return true;
  const std::string_view fraction = r.substr(dot + 1);
  return *n != 1000 && !fraction.empty() && fraction.size() <= 3 && all_digits(fraction);
}

std::optional<PanelAction> files_action(const std::vector<std::string_view>& w) {
  if (w.size() == 2) {
    if (w[1] == "pick") return FilesPick{};
    if (w[1] == "pick_files") return FilesDialog{false};
    if (w[1] == "pick_folder") return FilesDialog{true};
    return std::nullopt;
  }
  if (w.size() != 3) return std::nullopt;
  FileJob job;
  if (w[1] == "pause")
    job.op = FileJob::Op::pause;
  else if (w[1] == "resume")
    job.op = FileJob::Op::resume;
  else if (w[1] == "cancel")
    job.op = FileJob::Op::cancel;
  else
    return std::nullopt;
  const auto n = unsigned_number(w[2]);
  if (!n) return std::nullopt;
  job.job = *n;
  return job;
}

std::optional<PanelAction> volume_action(const std::vector<std::string_view>& w) {
  if (w.size() != 2 && !(w.size() == 3 && w[2] == "save")) return std::nullopt;
  const auto n = unsigned_number(w[1]);
  if (!n || *n > 100) return std::nullopt;
  return Volume{*n, w.size() == 3};
}

constexpr std::array<std::pair<std::string_view, Word>, 11> kWords = {{
    {"quit", Word::quit},
    {"move", Word::move},
    {"audio", Word::audio},
    {"scale", Word::scale},
    {"cursor", Word::cursor},
    {"release", Word::release},
    {"capture", Word::capture},
    {"ctrl_cmd", Word::ctrl_cmd},
    {"minimize", Word::minimize},
    {"clipboard", Word::clipboard},
    {"fullscreen", Word::fullscreen},
}};

}  // namespace

bool valid_resolution_text(std::string_view t) {
  if (t == "host" || t == "client") return true;
  const auto at = t.find('@');
  const std::string_view size = t.substr(0, at);
  if (at != std::string_view::npos && !valid_rate(t.substr(at + 1))) return false;
  const auto x = size.find('x');
  if (x == std::string_view::npos) return false;
  const auto width = plain_number(size.substr(0, x), 4);
  const auto height = plain_number(size.substr(x + 1), 4);
  if (!width || !height) return false;
  if (*width < 640 || *width > 4096 || *height < 480 || *height > 4096) return false;
  return std::uint64_t{*width} * *height <= 8'294'400;
}

std::optional<PanelAction> parse_panel_action(std::string_view line) {
  const auto w = split(line);
  if (w[0] == "autohide" && w.size() == 2 && (w[1] == "on" || w[1] == "off"))
    return Autohide{w[1] == "on"};
  if (w[0] == "files")
    if (auto a = files_action(w)) return a;
  if (w[0] == "volume")
    if (auto a = volume_action(w)) return a;
  if (w[0] == "resolution" && line.size() > 11) {
    const std::string_view text = line.substr(11);
    if (valid_resolution_text(text)) return Resolution{std::string(text)};
  }
  if (w[0] == "display" && w.size() == 2) {
    if (const auto n = plain_number(w[1], 3); n && *n >= 1 && *n <= 255) return Display{*n};
  }
  if (w.size() == 1) {
    for (const auto& [word, id] : kWords)
      if (w[0] == word) return id;
  }
  return std::nullopt;
}

bool logs_panel_action(std::string_view line) {
  const auto w = split(line);
  return !(w[0] == "volume" && w.back() != "save");
}

}  // namespace corvane::panel

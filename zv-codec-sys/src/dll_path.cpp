#include "zv/codec_sys/dll_path.hpp"

#include <algorithm>

namespace zv::codec_sys {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view strip_trailing_separators(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool path_is_under(std::string_view lower_path, std::string_view root) {
  const std::string prefix = ascii_lower(strip_trailing_separators(root)) + "\\";
  return lower_path.starts_with(prefix);
}

std::string check_dll_path(std::string_view path, std::string_view windows_dir,
                           std::span<const std::string> allowed_roots) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.size() < 3 || !ascii_letter(p[0]) || p[1] != ':' || p[2] != '\\') {
    return std::string(kDllPathNotAbsolute);
  }
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find('\\', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view part(p.data() + start, end - start);
    if (part == "." || part == "..") return std::string(kDllPathDots);
    start = end + 1;
  }
  const std::string lower = ascii_lower(p);
  const std::string system32 = std::string(strip_trailing_separators(windows_dir)) + "\\System32";
  if (path_is_under(lower, system32)) return {};
  for (const std::string& root : allowed_roots) {
    if (path_is_under(lower, root)) return {};
  }
  return std::string(kDllPathOutside);
}

}  // namespace zv::codec_sys

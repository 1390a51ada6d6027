/*
 * Decides whether a library path may be loaded: an empty answer accepts it, otherwise the text is
 * the refusal. The path must be absolute, free of dot parts and below an allowed folder.
 */
#include "zv/codec_sys/dll_path.hpp"

namespace zv::codec_sys {

std::string check_dll_path(std::string_view path, std::string_view system_dir,
                           std::span<const std::string> allowed_roots) {
  if (!path.starts_with('/')) return std::string(kDllPathNotAbsolute);
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return std::string(kDllPathDots);
    start = end + 1;
  }
  // Strictly below: the folder itself is no runtime file.
  auto below = [&](std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    // The closing slash keeps "/usr/lib" from admitting "/usr/lib64/x.so". An empty root also
    // yields "/", so the next line demands a leading slash of the root itself.
    const std::string prefix = std::string(root) + (root == "/" ? "" : "/");
    return root.starts_with('/') && path.size() > prefix.size() && path.starts_with(prefix);
  };
  if (below(system_dir)) return {};
  for (const std::string& root : allowed_roots) {
    if (below(root)) return {};
  }
  return std::string(kDllPathOutside);
}

}  // namespace zv::codec_sys

#pragma once
// The application's pages, carried inside the program: 44 files under their paths relative to
// the pages' folder with a leading "/" ("/css/base.css"), stored brotli-compressed and
// decompressed on each request, and the "sha256-…" hashes of the 12 scripts that the pages'
// Content-Security-Policy lists.
//
//   auto page = corvane::context::embedded_file("/index.html");  // bytes, or nullopt
//
// Lookup is exact: no case folding, no trimming, no "index.html" completion.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::context {

// The decompressed bytes of the file at exactly `path`, or nothing.
std::optional<std::string> embedded_file(std::string_view path);

// Every embedded path with its compressed data, in path order.
struct EmbeddedFile {
  std::string_view path;
  std::string_view compressed;
  std::size_t size;  // uncompressed
};
std::span<const EmbeddedFile> embedded_files() noexcept;

// The global script hashes followed by the page's own hashes of inline scripts and styles (none:
// the pages carry no inline script or style), for the page at `path`.
std::vector<std::string_view> script_hashes(std::string_view path);

// Brotli-decompresses `compressed` into exactly `size` bytes; nothing when the data is damaged.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size);

}  // namespace corvane::context

// libFuzzer target: the clipboard's format helpers on any bytes. The first byte picks the
// helper: the HTML Format header (a stripped document lies inside the input), the uri-list (at
// most 10001 paths, none with a NUL), the packed-bitmap check (a valid bitmap given a file
// header comes back unchanged, and a bitmap file taken apart passes the check).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zv/clipboard/clip_data.hpp"
#include "zv/clipboard/clip_formats.hpp"

using namespace zv::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (auto html = strip_html_format_header(in); html && html->size() > in.size()) std::abort();
      const auto wire = add_html_format_header(in);
      if (wire.size() != in.size() + 105) std::abort();
      break;
    }
    case 1: {
      const auto paths = parse_uri_list(in);
      if (paths && paths->size() > kMaxUriListPaths) std::abort();
      if (paths) {
        for (const auto& p : *paths) {
          if (p.find('\0') != std::string::npos) std::abort();
        }
      }
      break;
    }
    default: {
      if (is_valid_packed_dib(in)) {
        const auto file = dib_to_bmp_file(in);
        if (file) {
          const auto back = bmp_file_to_dib(*file);
          if (!back || !std::equal(back->begin(), back->end(), in.begin(), in.end())) std::abort();
        }
      }
      if (auto dib = bmp_file_to_dib(in); dib && !is_valid_packed_dib(*dib)) std::abort();
      // The header upgrade's output always passes the check, and only valid bitmaps have one.
      if (auto v5 = upgrade_dib_to_v5(in)) {
        if (!is_valid_packed_dib(in) || !is_valid_packed_dib(*v5) || v5->size() < 125 ||
            v5->at(0) != 124)
          std::abort();
      }
      break;
    }
  }
  return 0;
}

// libFuzzer target: wire paths and the names made of them. Whatever path is accepted splits
// into components whose sanitised forms (when short enough to be used) are acceptable stored
// names; sanitising is idempotent; numbered names stay within 255 bytes and whole characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "zv/files/wire_path.hpp"
#include "zv/text/utf8.hpp"

using namespace zv::files;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void component(std::string_view c, std::uint32_t n) {
  const std::string once = sanitize_file_name(c);
  check(!once.empty());
  check(zv::text::is_valid_utf8(once));
  check(sanitize_file_name(once) == once);
  for (bool folder : {false, true}) {
    const std::string numbered = numbered_name(once, n, folder);
    check(numbered.size() <= kMaxNumberedNameBytes);
    check(zv::text::is_valid_utf8(numbered));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t n = 2;
  if (size >= 4) {
    std::memcpy(&n, data, 4);
    data += 4;
    size -= 4;
  }
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (check_wire_path(path).has_value()) {
    component(path.substr(0, 300), n);
    return 0;
  }
  std::size_t start = 0;
  std::size_t depth = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view c =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    ++depth;
    check(!c.empty() && c.size() <= kMaxComponentBytes);
    component(c, n);
    const std::string safe = sanitize_file_name(c);
    if (safe.size() <= kMaxComponentBytes) check(check_stored_name(safe));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  check(depth <= kMaxPathDepth);
  return 0;
}

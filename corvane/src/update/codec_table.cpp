// The release table the application and its helper use: the build's, or in a build the tests
// drive, the one their publisher stand-in serves.
#include <cstdlib>
#include <string>

#include "corvane/update/codec.hpp"

namespace corvane::update {

namespace {

// The host part of an "https://host/…" address; empty for anything else.
std::string_view host_of(std::string_view address) {
  // Without a slash after the host, find gives npos and substr returns all the rest. The result is
  // a view into the address, which has to outlive it.
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return {};
  address.remove_prefix(kScheme.size());
  return address.substr(0, address.find('/'));
}

// Upper-case digits are refused because release_of compares digests as plain text.
bool lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Release TestCodecTable::release() const {
  return Release{.version = "2.6.0",
                 .file_name = zv::codec_sys::kOpenH264FileName,
                 .sha256 = digest,
                 .url = url,
                 .size = size,
                 .license_text = license_text};
}

// Expects "host size digest" with exactly two spaces; anything else gives nullopt. The download
// address is put together from the host and the codec's file name.
std::optional<TestCodecTable> parse_test_codec_table(std::string_view text) {
  const auto first = text.find(' ');
  // When no space was found, first + 1 would wrap to 0 and search from the start again, hence the
  // test.
  const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos || text.find(' ', second + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view host = text.substr(0, first);
  const std::string_view size = text.substr(first + 1, second - first - 1);
  const std::string_view digest = text.substr(second + 1);
  // At most nine digits keeps the size small enough for std::stoull, which would otherwise throw
  // on overflow; the digit test excludes signs and blanks.
  if (host.empty() || host.find('/') != std::string_view::npos || size.empty() || size.size() > 9 ||
      size.find_first_not_of("0123456789") != std::string_view::npos || !lower_hex_digest(digest))
    return std::nullopt;
  return TestCodecTable{.host = std::string(host),
                        .digest = std::string(digest),
                        .url = "https://" + std::string(host) + "/" +
                               std::string(zv::codec_sys::kOpenH264FileName) + ".bz2",
                        .size = std::stoull(std::string(size))};
}

const CodecTable& codec_table() {
  // Built once, on the first call, so later changes to the environment have no effect.
  static const CodecTable table = [] {
#ifdef ZV_UI_AUTOMATION
    static std::optional<TestCodecTable> test;
    // Static because the table refers to this object and doesn't own it; a local one would be gone
    // when the lambda returns.
    static Release release;
    if (const char* text = std::getenv("ZV_TEST_OPENH264_RELEASE"); text && *text)
      test = parse_test_codec_table(text);
    // A text that didn't parse leaves test empty, and the build's own table is used. The licence
    // is filled in before release() is called, which takes it over.
    if (test) {
      if (const char* file = std::getenv("ZV_TEST_OPENH264_LICENSE"); file && *file) {
        if (auto bytes = read_whole_file(file))
          test->license_text.assign(bytes->begin(), bytes->end());
      }
      release = test->release();
      return CodecTable{{&release, 1}, test->host};
    }
#endif
    return CodecTable{zv::codec_sys::openh264_releases(),
                      host_of(zv::codec_sys::openh264_download_url())};
  }();
  return table;
}

}  // namespace corvane::update

// libFuzzer target: what the codec download meets from the network, before anything is placed.
// The first byte picks the part: an address checked against the publisher's host, or a bzip2
// stream decoded with a small limit. What must hold: an accepted address is https on the
// publisher's host with a path; the decoder never gives more than its limit, nor an empty result.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "corvane/update/codec.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    const std::string_view address(reinterpret_cast<const char*>(rest.data()), rest.size());
    const auto r = corvane::update::split_download_address(address, "pub.example");
    if (r) {
      check(address.starts_with("https://pub.example/"));
      check(r->first == "pub.example" && r->second.starts_with('/'));
      check("https://" + r->first + r->second == address);
    }
    return 0;
  }
  const std::size_t limit = 1 + data[0] * 64u;
  const auto r = corvane::update::decompress_bzip2_limited(rest, limit);
  if (r) check(!r->empty() && r->size() <= limit);
  return 0;
}

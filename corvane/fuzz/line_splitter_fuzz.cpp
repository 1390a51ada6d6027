// libFuzzer target: the viewer's output as any byte stream, cut into reads of any size. What
// must hold: the lines the splitter gives are those of the whole stream cut at each "\n", each
// kept at its first bytes up to the limit, and the unfinished last line at the end; no line is
// ever longer than the limit, whatever the reads were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/session/viewer_output.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte: the line limit; the second: the seed of the read sizes.
  const std::size_t limit = 1 + data[0] % 64;
  std::uint32_t seed = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string> expected;
  std::size_t start = 0;
  while (start <= stream.size()) {
    const auto lf = stream.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < stream.size()) expected.emplace_back(stream.substr(start, limit));
      break;
    }
    expected.emplace_back(stream.substr(start, std::min(limit, lf - start)));
    start = lf + 1;
  }

  corvane::session::LineSplitter splitter(limit);
  std::vector<std::string> got;
  const auto keep = [&](std::string_view line) {
    check(line.size() <= limit);
    got.emplace_back(line);
  };
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 97);
    splitter.feed(stream.substr(at, n), keep);
    at += n;
  }
  splitter.finish(keep);
  check(got == expected);
  return 0;
}

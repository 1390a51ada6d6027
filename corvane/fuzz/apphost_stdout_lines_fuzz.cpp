// libFuzzer target: the app-mode host's output as any byte stream, cut into reads of any size,
// through the standard-output cutter and the class of each line, and the standard-error cutter
// and its ring. What must hold: the lines are those of the whole stream cut at each "\n" (one
// carriage return at the end of what was kept dropped), each kept at its first bytes up to the
// limit and marked over-long exactly when it was longer; a "ZVCTL " line that was over-long or
// not UTF-8 is unparseable; text is UTF-8; the ring keeps at most its 8 lines, none of them empty.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/app_host/host_lines.hpp"
#include "zv/text/utf8.hpp"

namespace {

namespace ah = corvane::app_host;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Line {
  std::string kept;
  bool over_long;
};

// What a cutter of `limit` must give for the whole `stream`.
std::vector<Line> expected_lines(std::string_view stream, std::size_t limit) {
  std::vector<Line> out;
  const auto add = [&](std::string_view line) {
    std::string kept(line.substr(0, limit));
    if (!kept.empty() && kept.back() == '\r') kept.pop_back();
    out.push_back(Line{std::move(kept), line.size() > limit});
  };
  std::size_t start = 0;
  while (start < stream.size()) {
    const auto lf = stream.find('\n', start);
    if (lf == std::string_view::npos) {
      add(stream.substr(start));
      break;
    }
    add(stream.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// Feeds `stream` in reads of pseudo-random sizes from `seed`.
std::vector<Line> cut(std::string_view stream, std::size_t limit, std::uint32_t seed) {
  ah::LineCutter cutter(limit);
  std::vector<Line> got;
  const ah::LineSink sink = [&](std::string_view line, bool over_long) {
    check(line.size() <= limit);
    got.push_back(Line{std::string(line), over_long});
  };
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 97);
    cutter.feed(std::span<const char>(stream.data() + at, n), sink);
    at += n;
  }
  cutter.finish(sink);
  return got;
}

void same(const std::vector<Line>& a, const std::vector<Line>& b) {
  check(a.size() == b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    check(a[i].kept == b[i].kept);
    check(a[i].over_long == b[i].over_long);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte: a small standard-output limit besides the real one (long lines are cheap to
  // reach that way); the second: the seed of the read sizes.
  const std::size_t small = 1 + data[0] % 64;
  const std::uint32_t seed = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  for (const std::size_t limit : {small, ah::kStdoutLineMax}) {
    const auto lines = cut(stream, limit, seed);
    same(lines, expected_lines(stream, limit));
    for (const auto& l : lines) {
      const ah::HostLine c = ah::classify_host_line(l.kept, l.over_long);
      if (std::string_view(l.kept).starts_with("ZVCTL ") &&
          (l.over_long || !zv::text::is_valid_utf8(l.kept)))
        check(std::holds_alternative<ah::UnparseableLine>(c));
      if (const auto* text = std::get_if<std::string>(&c)) check(zv::text::is_valid_utf8(*text));
    }
  }

  ah::StderrRing ring;
  const auto err_lines = cut(stream, ah::kStderrLineMax, seed);
  same(err_lines, expected_lines(stream, ah::kStderrLineMax));
  for (const auto& l : err_lines) {
    if (auto text = ah::StderrRing::line_text(l.kept)) {
      check(!text->empty() && zv::text::is_valid_utf8(*text));
      ring.push(std::move(*text));
    }
    check(ring.lines().size() <= ah::kStderrRingLines);
  }
  return 0;
}

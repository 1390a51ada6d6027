#pragma once
// A byte stream cut into lines of bounded length, without I/O: what the readers of a child's
// output pipes share.
//
//   zv::text::LineCutter cutter(4096);
//   cutter.feed(chunk, [](std::string_view line, bool over_long) { ... });
//   cutter.finish(same);   // a last line without its line feed
//
// A cutter never holds more than its limit of one line, whatever the stream carries: the rest of
// a longer line is dropped up to its line feed, and the line is marked over-long. Its buffer is
// taken whole, at the limit, with the first byte of the first line, and kept for the next lines.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace zv::text {

enum class LineEnd : std::uint8_t {
  Lf,    // a line ends at "\n"; everything before it is the line's
  CrLf,  // as Lf, and one "\r" at the end of what was kept goes too
};

class LineCutter {
 public:
  explicit LineCutter(std::size_t max_kept, LineEnd end = LineEnd::Lf) noexcept
      : max_(max_kept), end_(end) {}

  // Hands `on_line(std::string_view line, bool over_long)` each line completed by a line feed in
  // `bytes`: at most `max_kept` bytes of it, without the line feed.
  template <typename OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const auto* lf = static_cast<const char*>(std::memchr(p, '\n', left));
      const std::size_t n = lf ? static_cast<std::size_t>(lf - p) : left;
      keep(p, n);
      if (!lf) return;
      emit(on_line);
      p = lf + 1;
      left -= n + 1;
    }
  }
  // The last line when the stream ended without its line feed (nothing when no byte of it came).
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (started_) emit(on_line);
  }

 private:
  void keep(const char* p, std::size_t n) {
    if (n == 0) return;
    started_ = true;
    const std::size_t room = max_ - kept_.size();
    if (n > room) {
      over_long_ = true;
      n = room;
    }
    if (n == 0) return;
    if (kept_.capacity() < max_) kept_.reserve(max_);
    kept_.insert(kept_.end(), p, p + n);
  }
  template <typename OnLine>
  void emit(OnLine& on_line) {
    std::size_t n = kept_.size();
    if (end_ == LineEnd::CrLf && n > 0 && kept_[n - 1] == '\r') --n;
    on_line(std::string_view(kept_.data(), n), over_long_);
    kept_.clear();
    over_long_ = false;
    started_ = false;
  }

  std::size_t max_;
  LineEnd end_;
  std::vector<char> kept_;
  bool over_long_ = false;
  bool started_ = false;  // a line has begun (bytes seen since the last line feed)
};

}  // namespace zv::text

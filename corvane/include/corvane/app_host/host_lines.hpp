#pragma once
// The app-mode host's output as lines, without I/O: the cutter that turns the bytes of a pipe
// into lines of bounded length, the class of a standard-output line (a control reply, an
// unreadable control line, or text), and the ring of the last standard-error lines.
//
//   LineCutter cutter(kStdoutLineMax);
//   cutter.feed(chunk, [](std::string_view line, bool over_long) {
//     HostLine l = classify_host_line(line, over_long);
//   });
//   cutter.finish(same);   // a last line without a line feed
//
// A cutter never holds more than its limit of one line, whatever the child writes: the rest of
// a longer line is dropped up to its line feed (and the line is marked over-long).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/control/reply.hpp"
#include "zv/text/lines.hpp"

namespace corvane::app_host {

// The read buffer of both output readers.
inline constexpr std::size_t kOutputReadBuffer = 8192;
// "ZVCTL " and the control protocol's largest JSON body of 65,536 bytes.
inline constexpr std::size_t kStdoutLineMax = 65542;
inline constexpr std::size_t kStderrLineMax = 512;
inline constexpr std::size_t kStderrRingLines = 8;

using LineSink = std::function<void(std::string_view line, bool over_long)>;

// The host's lines end in "\n" or "\r\n".
class LineCutter : public zv::text::LineCutter {
 public:
  explicit LineCutter(std::size_t max_kept) noexcept
      : zv::text::LineCutter(max_kept, zv::text::LineEnd::CrLf) {}
};

// Reads `fd` to its end (or a read error) through one buffer of kOutputReadBuffer bytes and
// hands each line to `sink`, the last one without its line feed included: with the buffer and
// the cutter, what is held never exceeds kOutputReadBuffer + max_kept bytes.
void read_pipe_lines(int fd, std::size_t max_kept, const LineSink& sink);

// One line of the child's standard output.
struct UnparseableLine {
  bool operator==(const UnparseableLine&) const = default;
};
using HostLine = std::variant<zv::control::Reply, UnparseableLine, std::string>;

// A line beginning with exactly "ZVCTL ": its reply, or Unparseable when it was over-long, is
// not UTF-8, or does not decode. Any other line is text: U+FFFD for ill-formed bytes, or, when
// it is UTF-8, without the carriage returns and line feeds at its end.
HostLine classify_host_line(std::string_view line, bool over_long);

// The id of the request a reply answers: Status, Disconnected and Error carry one (an Error's
// id 0 answers nothing); no other reply is matched to a request.
std::optional<std::uint32_t> reply_request_id(const zv::control::Reply& reply) noexcept;

// Whether a standard-error line is one of the host's records for the debug level: a time stamp
// (a word with a "T" that ends in "Z"), blanks, then the level DEBUG or TRACE, or INFO with the
// statistics of its 2-s window ("… окно 2 с …", every 2 s for as long as it runs). Its other
// records (its only log: the app-mode host writes no file of its own), warnings, errors and the
// plain line it ends with go to the application's log at info.
bool debug_host_record(std::string_view line) noexcept;

// The last non-empty lines of standard error, oldest first.
class StderrRing {
 public:
  // The kept bytes of one line as text (U+FFFD for ill-formed parts, trimmed of Unicode white
  // space); none when nothing is left.
  static std::optional<std::string> line_text(std::string_view kept);
  void push(std::string text);
  const std::deque<std::string>& lines() const noexcept { return lines_; }
  std::optional<std::string> last() const;

 private:
  std::deque<std::string> lines_;
};

}  // namespace corvane::app_host

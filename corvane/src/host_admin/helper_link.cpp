#include "corvane/host_admin/helper_link.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include "zv/app/log.hpp"
#include "zv/platform/pipe_write.hpp"
#include "zv/text/lines.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::host_admin {

namespace {

namespace log = zv::app::log;

constexpr std::string_view kLog = "corvane_lib::admin";
constexpr std::size_t kLineMax = 4096;

bool is_pipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::span<const std::uint8_t> line_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One of the helper's streams, cut into lines as they come.
struct Stream {
  int fd = -1;
  bool output = false;  // its standard output (the line it acts at comes there)
  zv::text::LineCutter cutter{kLineMax, zv::text::LineEnd::CrLf};
};

}  // namespace

void announce_acting(int out, int in, std::chrono::milliseconds wait) {
  if (!is_pipe(out) || !is_pipe(in)) return;
  const std::string line = std::string(kActingLine) + "\n";
  if (!zv::platform::write_fully(out, line_bytes(line))) return;
  // The answer, or the end of the input; whatever else comes before it is skipped.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  zv::text::LineCutter cutter(kLineMax, zv::text::LineEnd::CrLf);
  bool answered = false;
  char buffer[256];
  while (!answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    cutter.feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                [&](std::string_view l, bool) { answered = answered || l == kGoLine; });
  }
}

std::string follow_helper(const zv::platform::ChildProcess& child, zv::platform::StdPipes pipes,
                          const BeforeActing& before_acting) {
  std::string error_output;
  Stream streams[2];
  streams[0].fd = pipes.output.get();
  streams[0].output = true;
  streams[1].fd = pipes.error.get();
  const auto on_line = [&](const Stream& s, std::string_view line) {
    if (s.output && line == kActingLine) {
      ZV_INFO(kLog, "помощник приступает к действию");
      if (before_acting) before_acting();
      const std::string go = std::string(kGoLine) + "\n";
      (void)zv::platform::write_fully(pipes.input.get(), line_bytes(go));
      return;
    }
    ZV_INFO(kLog, "вывод помощника", log::text("line", zv::text::to_valid_utf8(line)));
  };
  bool ended = false;  // the helper itself has ended: what it left in the pipes is read last
  char buffer[4096];
  for (;;) {
    pollfd p[3];
    nfds_t count = 0;
    Stream* of[2] = {};
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      of[count] = &s;
      p[count++] = pollfd{s.fd, POLLIN, 0};
    }
    if (count == 0) break;
    const nfds_t pid_at = count;
    if (!ended) p[count++] = pollfd{child.descriptor(), POLLIN, 0};
    const int ready = ::poll(p, count, ended ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ended && ready == 0) break;  // a child of the helper may hold the pipes: not waited for
    if (!ended && (p[pid_at].revents & POLLIN)) ended = true;
    for (nfds_t i = 0; i < pid_at; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Stream& s = *of[i];
      const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        s.cutter.finish([&](std::string_view l, bool) { on_line(s, l); });
        s.fd = -1;
        continue;
      }
      if (!s.output) {
        error_output.append(buffer, static_cast<std::size_t>(n));
        if (error_output.size() > 2 * kErrorKept)
          error_output.erase(0, error_output.size() - kErrorKept);
      }
      s.cutter.feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                    [&](std::string_view l, bool) { on_line(s, l); });
    }
  }
  pipes.input.reset();
  if (error_output.size() > kErrorKept) error_output.erase(0, error_output.size() - kErrorKept);
  return error_output;
}

}  // namespace corvane::host_admin

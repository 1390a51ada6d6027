#include "corvane/session/viewer_output.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "zv/platform/os_error.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::session {

std::string_view trim_trailing_space(std::string_view text) {
  const std::string_view trimmed = zv::text::trim_unicode_space(text);
  if (trimmed.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

void read_viewer_output(ReaderSetup setup, std::stop_token stop) {
  struct Ended {
    std::shared_ptr<ReadersRunning> running;
    ~Ended() {
      if (running) running->ended();
    }
  } ended{setup.running};

  zv::platform::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [fd = stop_fd.get()] {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });

  bool stopped = false;
  const auto pass_on = [&](std::string_view bytes) {
    const FileTime at = setup.clock();
    std::string text = zv::text::to_valid_utf8(bytes);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    {
      std::lock_guard lock(setup.log->mutex);
      if (auto logged = append_viewer_log_line(*setup.log, setup.tag, text, at); !logged) {
        // The file is closed now: the notice comes once for both readers.
        (void)setup.output->send(ViewerOutput{ViewerOutput::Kind::Stderr,
                                              "Не удалось сохранить лог клиента: " +
                                                  zv::platform::os_error_text(logged.error())},
                                 stop);
      }
    }
    text.resize(trim_trailing_space(text).size());
    if (!setup.output->send(ViewerOutput{setup.kind, std::move(text)}, stop)) {
      stopped = stop.stop_requested();
    }
    (void)setup.wake->try_send(Wake{});  // full: a wake-up is pending already
  };

  LineSplitter lines;
  char buffer[8192];
  while (!stopped) {
    pollfd fds[2] = {{setup.pipe.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, stop_fd ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    const ssize_t n = ::read(setup.pipe.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0 || (n < 0 && errno == EPIPE)) {  // the end of the stream
      lines.finish(pass_on);
      break;
    }
    if (n < 0) break;  // any other failure ends it; the unfinished line is dropped
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), pass_on);
  }
  setup.pipe.reset();
  if (stopped) {
    (void)setup.output->try_send(ViewerOutput{ViewerOutput::Kind::Closed, {}});
  } else {
    (void)setup.output->send(ViewerOutput{ViewerOutput::Kind::Closed, {}}, stop);
  }
  (void)setup.wake->try_send(Wake{});
}

}  // namespace corvane::session

#include "corvane/session/viewer_process.hpp"

#include <signal.h>

#include <array>

#include "corvane/i18n/i18n.hpp"
#include "zv/platform/pipe_write.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::session {

namespace {

bool write_bytes(ViewerProcess& viewer, std::string_view bytes) {
  if (!viewer.input || viewer.input_broken) return false;
  const auto written = zv::platform::write_fully_within(
      viewer.input.get(),
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      viewer.timings.write_timeout);
  if (!written) viewer.input_broken = true;  // part of a line may be in the pipe: no more lines
  return written.has_value();
}

}  // namespace

ViewerProcess::~ViewerProcess() {
  finish_viewer(*this);
}

bool write_viewer_line(ViewerProcess& viewer, std::string_view text) {
  std::string line(zv::text::trim_unicode_space(text));
  line += '\n';
  return write_bytes(viewer, line);
}

void write_quit_once(ViewerProcess& viewer, MonoTime now) {
  if (viewer.first_quit_at) return;
  viewer.first_quit_at = now;
  (void)write_bytes(viewer, "quit\n");
}

std::vector<PollEvent> poll_viewer(ViewerProcess& viewer, MonoTime now) {
  std::vector<PollEvent> events;
  if (viewer.output) {
    while (auto m = viewer.output->try_recv()) {
      switch (m->kind) {
        case ViewerOutput::Kind::Stdout:
          events.push_back({PollEvent::Kind::Stdout, std::move(m->text), std::nullopt});
          break;
        case ViewerOutput::Kind::Stderr:
          events.push_back({PollEvent::Kind::Stderr, std::move(m->text), std::nullopt});
          break;
        case ViewerOutput::Kind::Closed:
          ++viewer.closed_streams;
          break;
      }
    }
  }
  if (!viewer.exit_status) {
    if (const auto ended = viewer.child.exit_status()) {
      viewer.exit_status = ViewerExit{
          ended->signaled ? std::nullopt : std::optional<std::int32_t>(ended->value), now};
    } else if (!viewer.killed && viewer.first_quit_at &&
               now - *viewer.first_quit_at >= viewer.timings.grace) {
      viewer.killed = true;
      (void)viewer.child.signal(SIGKILL);  // a failure: the next poll looks again
    }
  }
  if (viewer.exit_status && !viewer.exit_reported) {
    // Both streams ended, or a child of the viewer holds them: the exit counts all the same.
    if (viewer.closed_streams >= 2 || now - viewer.exit_status->seen >= viewer.timings.linger) {
      viewer.exit_reported = true;
      events.push_back({PollEvent::Kind::Exit, {}, viewer.exit_status->code});
    }
  }
  return events;
}

void finish_viewer(ViewerProcess& viewer) {
  if (viewer.child.valid() && !viewer.child.exit_status()) {
    write_quit_once(viewer, std::chrono::steady_clock::now());
    if (!viewer.child.wait_for(viewer.timings.grace)) {
      viewer.killed = true;
      (void)viewer.child.signal(SIGKILL);
      while (!viewer.child.wait_for(std::chrono::minutes(1))) {
      }
    }
  }
  // The readers end with their streams; a stream that a child of the viewer holds open gets
  // them stopped instead.
  if (!viewer.readers.empty() && !viewer.readers_running->wait_for(viewer.timings.linger)) {
    for (auto& r : viewer.readers) r.request_stop();
  }
  for (auto& r : viewer.readers) {
    if (r.joinable()) r.join();
  }
  viewer.readers.clear();
}

std::vector<std::string> viewer_ui_text_lines(i18n::Lang lang) {
  std::vector<std::string> lines;
  for (const std::string_view key :
       {std::string_view("files.drop_hint"), std::string_view("files.pick_title")}) {
    std::string text = i18n::i18n_text(lang, key);
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    lines.push_back("ui_text " + std::string(key) + " " + text);
  }
  return lines;
}

}  // namespace corvane::session

#pragma once
// A session with a running viewer whose standard input is a pipe the test reads, its model fed
// with viewer lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvane/session/session.hpp"
#include "corvane/session/viewer_process.hpp"

namespace corvane::session {

struct WithViewer {
  std::shared_ptr<Session> session = new_session();
  zv::platform::UniqueFd read_end;

  explicit WithViewer(const std::vector<std::string>& lines) {
    namespace cs = zv::client_shell;
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto rec = session->lock();
    rec->viewer = std::make_unique<ViewerProcess>();
    rec->viewer->input.reset(fds[1]);
    rec->model = cs::start_connecting(cs::reset_idle(), false);
    for (const auto& l : lines)
      cs::apply(rec->model, cs::decode_viewer_line(l), std::chrono::steady_clock::now());
    rec->last_status = build_session_status(*rec, std::chrono::steady_clock::now());
  }
  // What the viewer got so far (and is taken out of the pipe).
  std::string written() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

}  // namespace corvane::session

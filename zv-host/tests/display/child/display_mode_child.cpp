// A capturing process as far as display modes go, for the tests that kill one between a mode
// change and its restore: it runs the display-mode thread on an X display with the restore
// journal at a path, asks for one resolution, prints the answer as
// "result <outcome> <width>x<height>" and then waits for its standard input to close (the
// thread's end puts the original mode back). The tests kill it before that.
//
//   zv-test-display-mode-child :5 /tmp/x/display-restore.json 1280 720
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include "display_mode/journal.hpp"
#include "display_mode/x11_modes.hpp"
#include "display_switch/thread.hpp"

namespace d = zv::host::display;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <x-display> <journal> <width> <height>\n", argv[0]);
    return 2;
  }
  auto events = std::make_shared<zv::Channel<d::DisplayEvent>>(64);
  d::DisplayModeSettings s;
  s.worker.api = std::make_shared<d::X11DisplayModeApi>(argv[1], 0);
  s.worker.journal = std::make_shared<d::FileRestoreJournalStore>(argv[2]);
  auto thread =
      d::spawn_display_mode_thread(std::move(s), std::make_shared<d::ChannelEventSink>(events),
                                   std::make_shared<d::CaptureProgress>(0), nullptr);
  if (!thread) return 1;
  const d::ResolutionRequest req{1, 1, static_cast<std::uint32_t>(std::stoul(argv[3])),
                                 static_cast<std::uint32_t>(std::stoul(argv[4])), 0};
  if (!thread->post_resolution(req)) return 1;
  for (;;) {
    auto r = events->recv(std::chrono::seconds(20));
    if (r.status != zv::runtime::RecvStatus::value) return 1;
    if (const auto* res = std::get_if<d::ResolutionResult>(&*r); res && res->request_id == 1) {
      std::printf("result %u %ux%u\n", res->result, res->width, res->height);
      std::fflush(stdout);
      break;
    }
  }
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

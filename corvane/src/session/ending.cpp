#include "corvane/session/ending.hpp"

#include <algorithm>

#include <chrono>

#include "corvane/session/viewer_process.hpp"
#include "whole_ms.hpp"
#include "zv/app/log.hpp"

namespace corvane::session {

namespace {

namespace cs = zv::client_shell;
namespace log = zv::app::log;

}  // namespace

bool send_quit(Session& session, const SessionEventSink& sink) {
  const auto asked = std::chrono::steady_clock::now();
  auto rec = session.lock();
  const auto locked = std::chrono::steady_clock::now();
  if (rec->viewer) {
    write_quit_once(*rec->viewer, locked);
    const auto written = std::chrono::steady_clock::now();
    ZV_INFO("corvane_lib::session", "сеанс: quit отправлен клиенту",
            log::field("lock_wait_ms", whole_ms(locked - asked)),
            log::field("quit_write_ms", whole_ms(written - locked)));
    if (!rec->quit_sent_at) rec->quit_sent_at = locked;
    cs::begin_closing(rec->model);
    publish_session_status(*rec, sink, locked);
    return true;
  }
  if (rec->pending_trust) {
    rec->pending_trust.reset();
    cs::mark_host_not_trusted(rec->model);
    publish_session_status(*rec, sink, locked);
  }
  if (rec->pending_replace) {
    rec->pending_replace.reset();
    publish_session_status_forced(*rec, sink, locked);
  }
  return false;
}

void end_viewer_at_exit(Session& session, std::optional<std::chrono::milliseconds> grace) {
  std::unique_ptr<ViewerProcess> viewer;
  {
    auto rec = session.lock();
    viewer = std::move(rec->viewer);
  }
  if (!viewer) return;
  if (grace) viewer->timings.grace = std::min(viewer->timings.grace, *grace);
  finish_viewer(*viewer);
}

}  // namespace corvane::session

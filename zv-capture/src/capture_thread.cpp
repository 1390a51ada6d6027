#include "zv/capture/capture_thread.hpp"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "zv/app/log.hpp"

namespace zv::capture {
namespace {

namespace log = app::log;
using namespace std::chrono_literals;

constexpr std::string_view kCaptureThreadTarget = "zv_capture::thread";

using StartResult = std::expected<CaptureStart, CaptureError>;

// Threads that never reported their opening. They are kept, not joined: the call they are
// stuck in does not return, and joining would stop the starter too. The holder is never
// destroyed, so nothing joins them at exit either.
void park_wedged_thread(runtime::EdgeThread thread) {
  static auto* parked = new std::vector<runtime::EdgeThread>();
  static std::mutex mu;
  std::lock_guard lock(mu);
  parked->push_back(std::move(thread));
}

}  // namespace

std::shared_ptr<CaptureChannel> make_capture_channel() {
  return std::make_shared<CaptureChannel>(kCaptureChannelCapacity);
}

CaptureSender::Result ChannelCaptureSender::try_send(CaptureEvent& event) {
  switch (ch_.try_send(std::move(event)).status) {
    case runtime::SendStatus::sent:
      return Result::Sent;
    case runtime::SendStatus::full:
      return Result::Full;
    default:
      return Result::Gone;
  }
}

CaptureSender::Result ChannelCaptureSender::send_until(CaptureEvent& event, MonoNs deadline_ns) {
  const MonoNs now = mono_now_ns();
  const auto left = std::chrono::nanoseconds(deadline_ns > now ? deadline_ns - now : 0);
  switch (ch_.send(std::move(event), left).status) {
    case runtime::SendStatus::sent:
      return Result::Sent;
    case runtime::SendStatus::full:
    case runtime::SendStatus::timed_out:
    case runtime::SendStatus::stopped:
      return Result::TimedOut;
    case runtime::SendStatus::closed:
      return Result::Gone;
  }
  return Result::Gone;
}

std::expected<CaptureThread::Started, CaptureError> CaptureThread::start(
    CaptureOpts opts, std::shared_ptr<CaptureShared> shared, std::shared_ptr<CaptureChannel> events,
    std::shared_ptr<StreamingFlag> streaming, std::chrono::nanoseconds open_wait) {
  if (streaming) register_capture_weak(shared->stats, streaming);
  auto started = std::make_shared<zv::Channel<StartResult>>(1);
  const bool raise = opts.raise_priority;
  auto thread = runtime::EdgeThread::start(
      {.name = "zv-capture",
       .priority =
           raise ? runtime::ThreadPriority::time_critical : runtime::ThreadPriority::normal},
      [opts, shared, events, started](std::stop_token stop) {
        bool timer = false;
        if (opts.fine_timer) {
          auto t = request_1ms_timer();
          if (!t) {
            ZV_WARN(kCaptureThreadTarget, "не удалось поднять разрешение таймеров",
                    log::text("error", t.error()));
          }
          timer = t.has_value();
        }
        ChannelCaptureSender sender(*events);
        CaptureLoopEnv env{opts, *shared, sender, process_capture_clock(), stop};
        auto dup = open_with_retries(env);
        if (!dup) {
          started->try_send(std::unexpected(std::move(dup.error())));
        } else {
          const CaptureGeometry g = (*dup)->geometry();
          shared->set_geometry(g);
          // The starter may have given up waiting: then nobody wants the capture.
          if (started->try_send(CaptureStart{g, (*dup)->device(), (*dup)->pool()}))
            run_capture_loop(env, std::move(*dup));
        }
        if (timer) release_1ms_timer();
        // The encode loop sees the end only after the final events.
        events->close();
      });
  if (!thread) {
    return std::unexpected(CaptureError::os_errno("CreateThread", thread.error().code.value(),
                                                  thread.error().message()));
  }
  if (raise && thread->applied_priority() != runtime::ThreadPriority::time_critical) {
    // The calls the system refused, with their errors, and what it granted instead.
    ZV_WARN(
        kCaptureThreadTarget, "не удалось поднять приоритет потока захвата",
        log::text("error", fmt::format("{}; система дала приоритет {}", thread->priority_refused(),
                                       runtime::describe(thread->applied_priority()))));
  }
  auto opened = started->recv(open_wait);
  started->close();
  if (opened.status == runtime::RecvStatus::timed_out) {
    ZV_ERROR(
        kCaptureThreadTarget, "поток захвата не ответил об открытии — оставлен до конца процесса",
        log::field("wait_ms",
                   static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(open_wait).count())));
    thread->request_stop();
    park_wedged_thread(std::move(*thread));
    return std::unexpected(CaptureError::unavailable("CaptureThread::start", "timeout"));
  }
  if (!opened) return std::unexpected(CaptureError::thread_gone());
  if (!opened->has_value()) return std::unexpected(std::move(opened->error()));
  Started out{std::move(**opened), CaptureThread{std::move(*thread)}};
  return out;
}

}  // namespace zv::capture

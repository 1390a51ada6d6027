#include "zv/input/pointer_mode_thread.hpp"

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"

namespace zv::input {

std::expected<runtime::EdgeThread, runtime::RuntimeError> spawn_pointer_mode_thread(
    std::shared_ptr<PointerModeState> state,
    std::shared_ptr<std::atomic<std::uint64_t>> origin_cell, PointerProbes probes) {
  auto poller = std::make_shared<PointerModePoller>(std::move(state), std::move(origin_cell),
                                                    std::move(probes));
  auto started = runtime::EdgeThread::start(
      {.name = "zv-pointer-mode"}, [poller](std::stop_token stop) mutable {
        for (;;) {
          const std::uint64_t sleep_ms = poller->pass(capture::mono_now_ns());
          if (!runtime::pause_for(stop, std::chrono::milliseconds(sleep_ms))) break;
        }
        // The probes' display connection is closed on this thread.
        poller.reset();
      });
  if (!started) {
    ZV_ERROR(kPointerModeLog, "опрос клипа курсора не запустился",
             app::log::text("error", started.error().message()));
  }
  return started;
}

}  // namespace zv::input

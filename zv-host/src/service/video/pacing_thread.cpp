#include "service/video/pacing_thread.hpp"

#include <exception>

#include "service/video/pacing_loop.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/proto/records/scalars.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kPacingThreadTarget = "zv_host::service::video";
constexpr std::chrono::nanoseconds kTick = std::chrono::milliseconds(1);

void run_loop(PacingSetup& setup, PaceWait& source) {
  PacingLoop loop(setup);
  const auto clock = setup.clock ? setup.clock : [] { return zv::mono_now_ns(); };
  const auto tick = measure_pace_tick(source, 3, clock);
  loop.start(source.name(), tick);
  loop.run(source);
  loop.shutdown();
}

}  // namespace

void pacing_thread_main(std::stop_token stop, PacingSetup& setup,
                        const PaceWaitFactory& tick_source) {
  // A stop of the thread is a stop of the loop: it leaves at the end of its turn.
  // A loop resting in a quiet wait hears of it at once.
  std::stop_callback on_stop(stop, [&setup] {
    setup.stop->store(true);
    if (setup.video) setup.video->wake_slot().wake();
  });
  auto commands = setup.agent_commands;
  try {
    auto source = tick_source ? tick_source() : open_pace_wait(kTick);
    run_loop(setup, *source);
    setup.status->clear();
    // An agent left behind a closed gate would stop encoding for the next session.
    if (setup.gate_control && commands)
      (void)commands->try_send(proto::agent_cmd::Gate{false, proto::mono_now()});
  } catch (...) {
    std::string text = "паника без текста";
    try {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    setup.status->clear();
    ZV_ERROR(kPacingThreadTarget,
             "поток пейсинга упал: сессия закрывается, хост продолжает слушать",
             app::log::text("panic", text));
    setup.stop->store(true);
    if (setup.gate_control && commands)
      (void)commands->try_send(proto::agent_cmd::Gate{false, proto::mono_now()});
  }
}

runtime::EdgeThread spawn_pacing_thread(PacingSetup setup, PaceWaitFactory tick_source) {
  auto owned = std::make_shared<PacingSetup>(std::move(setup));
  auto thread = runtime::EdgeThread::start(
      {.name = "zv-pace",
       .priority = runtime::ThreadPriority::highest,
       .stack_bytes = runtime::default_thread_stack_bytes()},
      [owned, tick_source = std::move(tick_source)](std::stop_token stop) mutable {
        pacing_thread_main(stop, *owned, tick_source);
        owned.reset();  // everything the thread was given goes with it
      });
  if (!thread) {
    ZV_ERROR(kPacingThreadTarget, "поток пейсинга не запустился",
             app::log::display("error", thread.error().message()));
    return {};
  }
  return std::move(*thread);
}

}  // namespace zv::host::service

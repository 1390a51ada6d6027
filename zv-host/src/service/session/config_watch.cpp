#include "service/session/config_watch.hpp"

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

namespace {
constexpr const char* kConfigWatchLog = "zv_host::service";
}

runtime::Task<void> watch_config(ConfigWatch w) {
  using Clock = std::chrono::steady_clock;
  ZV_INFO(kConfigWatchLog, "наблюдаю за конфигом (опрос раз в секунду)",
          app::log::text("path", w.path ? w.path->string() : std::string{}));
  std::optional<std::uint32_t> remembered_fps;
  auto due = Clock::now();  // the first look is at once
  for (;;) {
    if (w.shutdown && w.shutdown->load(std::memory_order_acquire)) co_return;
    co_await runtime::timer_until(due);
    auto outcome = app::reload_config_if_changed(w.source);
    // The next look comes a whole period after this one, never sooner: the re-read refuses
    // to look again within a second of its previous look, and a tick that came a little
    // early against it would be lost (the change then waited a second period).
    due = std::max(due + kConfigWatchPeriod, Clock::now() + kConfigWatchPeriod);
    switch (outcome.kind) {
      case app::ReloadOutcome::Kind::Unchanged:
        continue;
      case app::ReloadOutcome::Kind::Failed:
        ZV_WARN(kConfigWatchLog, "конфиг не перечитан, работаю на прежнем",
                app::log::text("error", outcome.error ? outcome.error->display() : std::string{}));
        continue;
      case app::ReloadOutcome::Kind::Reloaded:
        break;
    }
    const app::ResolvedConfig& config = *outcome.config;
    if (w.reloaded) w.reloaded(config);
    const std::uint32_t fps = config.video.fps;
    if (remembered_fps == fps) continue;
    remembered_fps = fps;
    if (w.live) w.live->fps.store(fps, std::memory_order_relaxed);
    ZV_INFO(kConfigWatchLog, "конфиг изменился: video.fps", app::log::field("fps", fps));
    if (!w.agent_commands) continue;
    auto sent =
        co_await w.agent_commands->async_send(proto::AgentCommand{proto::agent_cmd::SetFps{fps}});
    if (sent.status == runtime::SendStatus::closed) co_return;
  }
}

}  // namespace zv::host::service

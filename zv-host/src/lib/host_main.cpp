#include "lib/host_main.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "lib/set_pin.hpp"
#include "platform/tuning.hpp"
#include "zv/app/config.hpp"
#include "zv/app/log.hpp"

namespace zv::host {
HostOutcome host_main(const Cli& cli) {
  // The first matching rule wins.
  if (cli.app_host) return HostError::not_built("режим --app-host");
  if (cli.purge_data) return HostError::not_built("очистка данных --purge-data");
  set_dpi_awareness();
  if (cli.install) return HostError::not_built("регистрация службы --install");
  if (cli.uninstall) return HostError::not_built("удаление службы --uninstall");
  if (cli.service) return HostError::not_built("режим службы --service");
  if (cli.agent) return HostError::not_built("режим агента --agent");
  if (cli.clip_helper) return HostError::not_built("помощник буфера обмена --clip-helper");
  auto location = resolve_config_path(cli);
  if (!location) return location.error();
  app::LoadArgs args;
  args.cli = cli_config_layer(cli);
  if (location->state != ConfigLocation::State::Absent) args.config_path = location->path;
  args.env = app::snapshot_environment();
  args.use_builtin_rendezvous = false;
  auto config = app::load_config(args);
  if (!config) return HostError::app(config.error());
  if (cli.set_pin) {
    if (auto done = run_set_pin(cli, *location); !done) return done.error();
    return std::monostate{};
  }
  if (cli.set_config) return HostError::not_built("правка конфига --set-config");
  // The interactive host: logging first, then the rest of its start.
  auto guard =
      app::init_logging({config->log.dir, config->log.filter, config->log.stderr}, "zv-host");
  if (!guard) return HostError::app(app::AppError{app::AppError::Logging{guard.error().text}});
  [[maybe_unused]] const TimerResolutionGuard timer_resolution = raise_timer_resolution();
  return HostError::not_built("интерактивный хост");
}

int run_host_entry(const Cli& cli) {
  const HostOutcome outcome = host_main(cli);
  if (const auto* code = std::get_if<ExitCode>(&outcome)) return code->code;
  if (const auto* err = std::get_if<HostError>(&outcome)) {
    const std::string report = error_report(kProgramName, *err);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace zv::host

#include "lib/host_main.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent_proc/agent_mode.hpp"
#include "agent_proc/clip_helper_mode.hpp"
#include "app_host/app_host.hpp"
#include "lib/set_config.hpp"
#include "lib/set_pin.hpp"
#include "platform/tuning.hpp"
#include "purge/purge.hpp"
#include "run/host_run.hpp"
#include "run/media_pipeline.hpp"
#include "service/session/session_handler.hpp"
#include "service_ctl/install.hpp"
#include "service_ctl/service_entry.hpp"
#include "service_ctl/service_main.hpp"
#include "zv/app/config.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host {
namespace {

namespace lg = app::log;
constexpr std::string_view kLog = "zv_host";

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string_view trimmed(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The interactive console host, from its start-up line to its summary.
HostOutcome run_interactive_host(const Cli& cli, const ConfigLocation& location,
                                 const app::ResolvedConfig& config) {
  const bool pin_configured =
      !trimmed(config.auth.pin_hash).empty() || !trimmed(config.auth.pin).empty();
  const std::string source = describe_config_source(location);
  ZV_INFO(
      kLog, "zv-host стартует", lg::text("listen", config.host.listen.to_string()),
      lg::text("codec", app::words::codec[static_cast<std::size_t>(config.video.codec)]),
      lg::field("fps", config.video.fps), lg::field("slices", unsigned{config.video.slices}),
      lg::text("backend", app::words::backend[static_cast<std::size_t>(config.encoder.backend)]),
      lg::text("slice_output",
               app::words::slice_output[static_cast<std::size_t>(config.encoder.slice_output)]),
      lg::text("config", source), lg::field("pin_configured", pin_configured));
  say(fmt::format("конфиг: {}", source));
  // Without a PIN viewers are refused with 37, unless [auth] allow_no_pin lets them in.
  say(fmt::format("PIN: {}",
                  pin_configured
                      ? (!trimmed(config.auth.pin_hash).empty() ? "настроен (auth.pin_hash)"
                         : pin_given_in_environment(config)
                             ? "настроен (ZV_AUTH_PIN в окружении, только для этого запуска)"
                             : "настроен (auth.pin в открытом виде)")
                  : service::no_pin_mode(config)
                      ? "НЕ настроен, [auth] allow_no_pin = true — подключиться сможет любой, кто "
                        "знает отпечаток; задайте: zv-host --set-pin"
                      : "НЕ настроен — зрители получают отказ (37, AUTH_NOT_CONFIGURED); задайте: "
                        "zv-host --set-pin"));
  auto identity = load_device_identity(cli, config);
  if (!identity) return identity.error();
  if ((*identity)->created())
    say(fmt::format("ключ устройства создан: {}", (*identity)->key_path().string()));
  if (const auto& w = (*identity)->access_warning())
    ZV_WARN(kLog, "права на файл ключа устройства не ограничены", lg::text("reason", *w));
  auto auth = check_pin_policy(config);
  if (!auth) return auth.error();

  auto metrics = app::metrics_new(config.metrics);
  auto stop = std::make_shared<StopFlag>();
  std::optional<app::ConfigSource> source_snapshot;
  if (location.state != ConfigLocation::State::Absent && location.path) {
    app::LoadArgs args;
    args.cli = cli_config_layer(cli);
    args.config_path = location.path;
    args.env = app::snapshot_environment();
    source_snapshot = app::snapshot_config_source(std::move(args));
  }
  auto pipeline = start_media_pipeline(config, 0);
  if (!pipeline) return pipeline.error();
  ZV_INFO(kLog, "медиа-конвейер поднят", lg::text("backend", pipeline->backend),
          lg::field("width", pipeline->width), lg::field("height", pipeline->height));

  auto rt = runtime::Runtime::start({.name = "zv-host-rt", .workers = 4, .blocking = 2});
  if (!rt) return HostError::io(rt.error().code);
  auto signals = std::make_shared<runtime::StopSignals>(rt->context().get_executor());
  boost::asio::co_spawn(runtime::make_strand(*rt), watch_ctrl_c(signals, stop),
                        boost::asio::detached);

  HostRunInputs in;
  in.pipeline = &*pipeline;
  in.config_source = std::move(source_snapshot);
  in.config = config;
  in.run_limit_s = cli.seconds;
  in.metrics = metrics;
  in.stop = stop;
  in.identity = *identity;
  in.auth = *auth;
  in.user_data_dir = identity::user_data_dir();
  auto result = runtime::block_on(
      *rt, run_host_async(std::move(in),
                          serving_accept_loop({.print = say, .media = in_process_media})));
  dump_metrics_at_exit(config.metrics.csv_path, *metrics, say);
  if (!result) return result.error();
  ZV_INFO(kLog, "zv-host завершён", lg::field("sessions", result->sessions),
          lg::field("input_ticks", result->input_ticks),
          lg::field("input_events", result->input_events), lg::field("frames", result->frames),
          lg::field("datagrams", result->datagrams), lg::field("bytes", result->bytes),
          lg::field("cursor", result->cursor));
  say(app::metrics_summary_table(*metrics));
  return std::monostate{};
}

// `--install` and `--uninstall` with the machine's service manager.
HostOutcome run_service_command(const Cli& cli) {
  auto manager = platform::system_service_manager();
  std::expected<void, ServiceCtlError> done;
  if (cli.install) {
    auto program = platform::own_program_path();
    if (!program) return HostError::io(program.error());
    done = service_ctl::install_service(
        {.port = cli.port.value_or(kDefaultServicePort),
         .display_name = cli.display_name,
         .program = *program,
         .start_type = cli.start_type.value_or(ServiceStartType::Auto)},
        *manager, std::cout);
  } else {
    done = service_ctl::uninstall_service(*manager, std::cout);
  }
  if (!done) return HostError::service(done.error());
  return std::monostate{};
}

}  // namespace

HostOutcome host_main(const Cli& cli) {
  // The first matching rule wins.
  if (cli.app_host) return ExitCode{app_host::run_app_host(cli)};
  if (cli.purge_data) {
    const int code = run_purge_data(*cli.purge_data == PurgeScope::User,
                                    PurgeEnvironment::process(), std::cout, std::cerr);
    std::cout.flush();
    return ExitCode{code};
  }
  set_dpi_awareness();
  if (cli.install || cli.uninstall) return run_service_command(cli);
  if (cli.service) {
    auto ran = service_ctl::run_service_dispatcher(cli, service_ctl::service_main);
    if (!ran) {
      // Started by hand, not by the service manager: the error, then how to do it instead.
      const auto program = platform::own_program_path();
      const std::string text =
          ran.error().message() + "\n" +
          service_ctl::service_mode_hint(*platform::system_service_manager(),
                                         program ? *program : std::filesystem::path(),
                                         kDefaultServicePort);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      return HostError::service(ran.error());
    }
    if (!*ran) return ExitCode{1};  // the stop already carries the failure
    return std::monostate{};
  }
  if (cli.agent) return agent_proc::run_agent_mode(cli);
  if (cli.clip_helper) return agent_proc::run_clip_helper_mode(cli);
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
  if (cli.set_config) {
    if (auto done = run_set_config(*location, chosen_service_data_dir(), SetConfigIo::standard());
        !done)
      return done.error();
    return std::monostate{};
  }
  // The interactive host: logging first, then the rest of its start.
  auto guard =
      app::init_logging({config->log.dir, config->log.filter, config->log.stderr}, "zv-host");
  if (!guard) return HostError::app(app::AppError{app::AppError::Logging{guard.error().text}});
  warn_refused_run_dir();
  [[maybe_unused]] const TimerResolutionGuard timer_resolution = raise_timer_resolution();
  return run_interactive_host(cli, *location, *config);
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

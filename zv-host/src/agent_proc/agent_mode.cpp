#include "agent_proc/agent_mode.hpp"

#include <cstdlib>
#include <exception>

#include "agent_proc/agent_pipeline.hpp"
#include "ipc/ring_threads.hpp"
#include "mode/startup_checks.hpp"
#include "platform/tuning.hpp"
#include "zv/app/config.hpp"
#include "zv/app/log.hpp"
#include "zv/app/metrics.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::agent_proc {
namespace {
namespace lg = app::log;
constexpr std::string_view kAgentModeTarget = "zv_host::agent";

std::terminate_handler g_previous_terminate = nullptr;

// The fatal-error hook: what ended the program goes into the agent's log first.
[[noreturn]] void log_agent_panic() {
  std::string what = "неизвестная ошибка";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  ZV_ERROR(kAgentModeTarget, "агент: паника", lg::text("panic", what));
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::filesystem::path agent_service_data_dir() {
  if (const char* v = std::getenv("ZV_DATA_DIR"); v && *v) return v;
  return identity::service_data_dir().value_or("/var/lib/zv");
}

app::PartialConfig agent_config_layer(const Cli& cli, const std::filesystem::path& data_dir) {
  app::PartialConfig layer = cli_config_layer(cli);
  layer.log.stderr = false;
  if (!layer.log.dir) layer.log.dir = data_dir / "logs";
  return layer;
}

HostOutcome run_agent_mode(const Cli& cli, PipelineStart start_pipeline) {
  const std::uint32_t session = cli.session.value_or(0);
  const std::string pipe = cli.pipe.value_or(std::string());
  const std::filesystem::path data_dir = agent_service_data_dir();

  app::LoadArgs args;
  args.cli = agent_config_layer(cli, data_dir);
  if (cli.config) {
    args.config_path = *cli.config;
  } else {
    std::error_code ec;
    const auto file = data_dir / "config.toml";
    if (std::filesystem::status(file, ec).type() != std::filesystem::file_type::not_found && !ec)
      args.config_path = file;
  }
  args.env = app::snapshot_environment();
  args.use_builtin_rendezvous = true;
  auto config = app::load_config(args);
  if (!config) return HostError::app(config.error());
  // Whatever the file or the environment say: the agent's standard error is nobody's console.
  auto logging = app::init_logging({config->log.dir, config->log.filter, false}, "zv-agent");
  if (!logging) return HostError::app(app::AppError{app::AppError::Logging{logging.error().text}});
  g_previous_terminate = std::set_terminate(&log_agent_panic);
  warn_refused_run_dir();
  [[maybe_unused]] const TimerResolutionGuard timer_resolution = raise_timer_resolution();
  ZV_INFO(kAgentModeTarget, "zv-host --agent стартует", lg::field("session_id", session),
          lg::text("pipe", pipe));

  // The pipeline's state files (the display-restore journal, the speakers' mute) live in the
  // service's data folder, where the service looks for them.
  set_process_data_dir(data_dir);
  auto metrics = app::metrics_new(config->metrics);

  std::stop_source stop;
  auto rt = runtime::Runtime::start({.name = "zv-agent-rt", .workers = 2});
  if (!rt) return HostError::io(std::make_error_code(std::errc::resource_unavailable_try_again));
  auto guard = ipc::start_agent_exit_guard(ipc::ExitGuardContext{.agent_stop = stop.get_token()});
  if (!guard) {
    rt->stop();
    rt->join();
    return HostError::io(std::make_error_code(std::errc::resource_unavailable_try_again));
  }

  if (!start_pipeline) {
    // The session's X display when it has one; a session without a display (a service
    // session, a headless test) gets the idle pipeline, which still answers the service.
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
      AgentPipelineSettings ps{.config = *config, .x_display = display, .metrics = metrics};
      start_pipeline = [ps = std::move(ps)](std::uint32_t first_frame_id) {
        return start_agent_media_pipeline(ps, first_frame_id);
      };
    } else {
      start_pipeline =
          [](std::uint32_t) -> std::expected<std::unique_ptr<MediaPipeline>, PipelineStartError> {
        ZV_WARN(kAgentModeTarget, "у сессии нет X-дисплея — агент работает без захвата");
        return make_idle_pipeline();
      };
    }
  }
  AgentLinkSettings settings;
  settings.pipe = pipe;
  settings.session_id = session;
  // Ctrl+C (and the service's SIGTERM) only set the stop flag; nothing is logged here.
  runtime::StopSignals signals(rt->context().get_executor());
  auto strand = runtime::make_strand(*rt);
  // The link, its reader, writer and pumps all run on one strand: they share the pipe.
  auto result =
      boost::asio::co_spawn(
          strand,
          runtime::with_task_scope(
              strand,
              [&](runtime::TaskScope& scope)
                  -> runtime::Task<std::expected<AgentLinkEnd, AgentLinkError>> {
                scope.spawn(
                    [](runtime::StopSignals& s, std::stop_source st) -> runtime::Task<void> {
                      (void)co_await s.wait();
                      st.request_stop();
                    }(signals, stop));
                co_return co_await run_agent_ipc(settings, std::move(start_pipeline), stop);
              }),
          boost::asio::use_future)
          .get();
  stop.request_stop();
  if (!result)
    ZV_ERROR(kAgentModeTarget, "агент не запустился", lg::field("session_id", session),
             lg::text("error", result.error().message()));
  rt->stop();
  rt->join();
  logging->reset();
  if (!result) return HostError{HostError::Kind::Ipc, result.error().message()};
  return std::monostate{};
}

}  // namespace zv::host::agent_proc

#include "app_host/app_host.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "mode/startup_checks.hpp"
#include "platform/tuning.hpp"
#include "service_ctl/host_service_state.hpp"
#include "zv/app/log.hpp"
#include "zv/app/metrics.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/platform/single_instance.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::app_host {
namespace {

namespace lg = app::log;
namespace asio = boost::asio;
using service_ctl::HostServiceState;
constexpr std::string_view kAppHostLog = "zv_host::app_host";

void say_error(std::string_view text) {
  const std::string line = fmt::format("{}{}\n", kStderrPrefix, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int fail(std::string_view text) {
  say_error(text);
  return 1;
}

int refuse(const AppHostRefusal& r) {
  say_error(fmt_app_host_exit(r));
  return refusal_exit_code(r);
}

std::string_view trimmed(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The hub of the app-host: its own session as the served one, the console when there is one.
std::shared_ptr<service::ControlHub> app_host_hub_new(
    const app::ResolvedConfig& config, const identity::DeviceIdentity& identity,
    std::optional<std::uint32_t> own_session, std::shared_ptr<const platform::SessionTable> table,
    std::shared_ptr<service::AgentRecords> records) {
  // The app-host does not start without a PIN.
  service::HubInfo info = service::host_summary(config, identity, true);
  service::HubSources sources;
  sources.agent = [own_session] { return own_session; };
  if (table) sources.console = service::console_session_source(std::move(table));
  sources.encoder = [records] { return service::agent_encoder_view(*records); };
  auto hub = std::make_shared<service::ControlHub>(std::move(info), std::move(sources));
  (void)hub->mode.set(zv::control::HostMode::App);
  return hub;
}

}  // namespace

std::filesystem::path app_host_lock_path() {
#if ZV_UI_AUTOMATION
  if (const char* given = std::getenv(kTestLockVariable); given != nullptr && *given == '/')
    return given;
#endif
  return platform::kAppHostLockPath;
}

std::string service_config_refused(const std::filesystem::path& service_data_dir) {
  return fmt::format(
      "конфиг службы ({}) режиму приложения не подходит — нужен host.toml пользователя",
      service_data_dir.string());
}

std::string fmt_app_host_exit(const AppHostRefusal& r) {
  if (std::holds_alternative<RefusalNoPin>(r))
    return "NO_PIN: в конфиге режима приложения нет [auth] pin_hash — без PIN хост не стартует";
  if (const auto* active = std::get_if<RefusalServiceActive>(&r)) {
    if (active->state == HostServiceState::Unknown)
      return "SERVICE_ACTIVE: состояние службы ZV-Host не прочитано из таблицы служб — режим "
             "приложения не стартует";
    return fmt::format("SERVICE_ACTIVE: служба ZV-Host уже принимает подключения ({})",
                       service_ctl::name_of(active->state));
  }
  return "ALREADY_RUNNING: режим приложения уже запущен на этой машине";
}

int refusal_exit_code(const AppHostRefusal& r) {
  if (std::holds_alternative<RefusalNoPin>(r)) return kExitNoPin;
  if (std::holds_alternative<RefusalServiceActive>(r)) return kExitServiceActive;
  return kExitAlreadyRunning;
}

void adjust_app_host_config(app::ResolvedConfig& config) {
  if (config.host.listen.port == kServicePort) config.host.listen.port = kAppHostPort;
  config.auth.pin.clear();
}

BodyResult app_host_runtime_body(runtime::Runtime& rt, runtime::Task<PipelineResult> pipeline,
                                 runtime::Task<AppHostStopReason> session,
                                 std::chrono::steady_clock::duration grace) {
  // The first of the two to report decides; the other one's report finds the slot taken.
  auto decided = std::make_shared<runtime::Channel<BodyResult>>(2);
  asio::co_spawn(
      runtime::make_strand(rt),
      [decided, task = std::move(pipeline)]() mutable -> runtime::Task<void> {
        auto result = co_await std::move(task);
        (void)decided->try_send(BodyResult(std::move(result)));
      },
      asio::detached);
  asio::co_spawn(
      runtime::make_strand(rt),
      [decided, grace, task = std::move(session)]() mutable -> runtime::Task<void> {
        try {
          (void)co_await std::move(task);
        } catch (const std::exception& e) {
          // A failed session leaves the end to the pipeline (Ctrl+C reaches it by the flag).
          ZV_ERROR(kAppHostLog, "режим приложения: сессия завершилась сбоем",
                   lg::text("error", e.what()));
          co_return;
        }
        co_await runtime::timer(grace);
        (void)decided->try_send(BodyResult(PipelineTimedOut{}));
      },
      asio::detached);
  auto first = decided->recv();
  if (!first) return BodyResult(PipelineTimedOut{});
  return std::move(*first);
}

namespace {

// The session task, closing `ended` once it is over (whichever way, also when it is dropped).
runtime::Task<AppHostStopReason> noting_session_end(runtime::Task<AppHostStopReason> task,
                                                    std::shared_ptr<runtime::Channel<char>> ended) {
  struct Close {
    std::shared_ptr<runtime::Channel<char>> channel;
    ~Close() { channel->close(); }
  } close{std::move(ended)};
  co_return co_await std::move(task);
}

}  // namespace

void exit_pipeline_hung() {
  // The restores of the pipeline (display modes, speaker mute) wait for the next start's
  // journals; the run is not reported as a normal end.
  ZV_WARN(kAppHostLog, "режим приложения: конвейер не остановился за 2 с — выход");
  say_error(kPipelineHungText);
  std::_Exit(1);
}

int run_app_host(const Cli& cli) {
  // Standard output is a pipe to the application: a closed one is an error of the write,
  // not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // 1. DPI awareness (nothing to do on this platform, kept for the order of the start).
  set_dpi_awareness();
  // 2. The configuration path: a --config path must exist.
  auto location = resolve_config_path(cli);
  if (!location) return fail(location.error().text);
  // 3. Not the service's own configuration.
  if (location->state != ConfigLocation::State::Absent && location->path) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(HostError::io(ec).text);
    if (const auto data_dir = chosen_service_data_dir();
        check_config_target(*location->path, data_dir, cwd))
      return fail(service_config_refused(data_dir));
  }
  // 4. The configuration.
  app::LoadArgs args;
  args.cli = cli_config_layer(cli);
  if (location->state != ConfigLocation::State::Absent) args.config_path = location->path;
  args.env = app::snapshot_environment();
  // As the service: the built-in rendezvous servers unless configured otherwise.
  args.use_builtin_rendezvous = true;
  auto loaded = app::load_config(args);
  if (!loaded) return fail(HostError::app(loaded.error()).text);
  app::ResolvedConfig config = std::move(*loaded);
  // 5. A PIN record.
  if (trimmed(config.auth.pin_hash).empty()) return refuse(RefusalNoPin{});
  // 6. The service must not serve already (nor be unreadable).
  const HostServiceState state = service_ctl::query_host_service_state();
  if (state == HostServiceState::StartPending || state == HostServiceState::Running ||
      state == HostServiceState::Unknown)
    return refuse(RefusalServiceActive{state});
  // 7. One app-host on the machine.
  auto instance = platform::acquire_single_instance(app_host_lock_path());
  if (!instance)
    return fail(
        fmt::format("мьютекс {} не создан: {}", "Global\\ZV-AppHost", instance.error().message()));
  if (!*instance) return refuse(RefusalAlreadyRunning{});
  // 8. The adjustments.
  adjust_app_host_config(config);
  // 9. Logging.
  auto guard =
      app::init_logging({config.log.dir, config.log.filter, config.log.stderr}, "zv-app-host");
  if (!guard) return fail(app::logging_error_text(guard.error()));
  warn_refused_run_dir();
  // 10. The timer resolution, until the end.
  [[maybe_unused]] const TimerResolutionGuard timer_resolution = raise_timer_resolution();
  // 11. The user's own key, whatever the configuration names.
  if (!config.auth.identity_path.empty())
    ZV_WARN(kAppHostLog,
            "режим приложения: [auth] identity_path не действует — ключ пользователя по "
            "умолчанию");
  auto key_path = identity::resolve_identity_path(identity::IdentityRole::Host);
  if (!key_path) return fail(HostError::identity(key_path.error()).text);
  config.auth.identity_path = *key_path;
  // 12. The device identity (--identity does not apply here either).
  Cli key_cli = cli;
  key_cli.identity.reset();
  auto identity = load_device_identity(key_cli, config);
  if (!identity) return fail(identity.error().text);
  if (const auto& w = (*identity)->access_warning())
    ZV_WARN(kAppHostLog, "права на файл ключа устройства не ограничены", lg::text("reason", *w));
  // 13. The PIN verifier.
  auto auth = check_pin_policy(config);
  if (!auth) return fail(auth.error().text);
  // 14.
  ZV_INFO(kAppHostLog, "zv-host --app-host стартует",
          lg::text("listen", config.host.listen.to_string()),
          lg::text("config", describe_config_source(*location)),
          lg::field("rendezvous", config.rendezvous.enabled));
  // 15. Metrics, the stop flag, the configuration source.
  auto metrics = app::metrics_new(config.metrics);
  auto stop = std::make_shared<StopFlag>();
  std::optional<app::ConfigSource> source_snapshot;
  if (location->state != ConfigLocation::State::Absent && location->path) {
    app::LoadArgs again;
    again.cli = cli_config_layer(cli);
    again.config_path = location->path;
    again.env = app::snapshot_environment();
    again.use_builtin_rendezvous = true;
    source_snapshot = app::snapshot_config_source(std::move(again));
  }
  // 16. The media pipeline in this process.
  auto pipeline = start_media_pipeline(config, 0);
  if (!pipeline) return fail(pipeline.error().text);
  // 17. The hub and the first line.
  const auto own_session = service_ctl::current_session_id();
  std::shared_ptr<const platform::SessionTable> table = platform::system_session_table();
  std::optional<std::uint32_t> console;
  if (table) {
    const platform::SessionId c = table->active_console_session();
    if (c != 0 && c != platform::kNoConsoleSession) console = c;
  }
  auto records = std::make_shared<service::AgentRecords>();
  auto hub = app_host_hub_new(config, **identity, own_session, table, records);
  const auto hello = app_host_initial_state(own_session.value_or(0), console);
  // 18. The run time.
  auto rt = runtime::Runtime::start({.name = "zv-app-host-rt", .workers = 4, .blocking = 2});
  if (!rt) return fail(HostError::io(rt.error().code).text);
  // 19. Ctrl+C, the two stream threads, the session.
  auto signals = std::make_shared<runtime::StopSignals>(rt->context().get_executor());
  asio::co_spawn(runtime::make_strand(*rt), app_host_watch_ctrl_c(signals, stop), asio::detached);
  auto lines = spawn_app_host_stdin_thread(STDIN_FILENO);
  auto out_written = std::make_shared<runtime::Channel<char>>(1);
  auto out = spawn_app_host_stdout_thread(STDOUT_FILENO, out_written);
  if (!lines || !out) return fail("поток стандартного ввода или вывода не запустился");
  AppHostSession session{hello,
                         kServiceWatchPeriod,
                         hub,
                         stop,
                         [] { return service_ctl::query_host_service_state(); },
                         lines,
                         out};
  // 20. The pipeline against the session.
  HostRunInputs in;
  in.pipeline = &*pipeline;
  in.config_source = std::move(source_snapshot);
  in.config = config;
  in.metrics = metrics;
  in.stop = stop;
  in.identity = *identity;
  in.auth = *auth;
  in.user_data_dir = identity::user_data_dir();
  ServeOptions serve;
  // Standard output is the control channel: the host's own lines go to the log.
  serve.print = [](std::string_view line) { ZV_INFO(kAppHostLog, "хост", lg::text("line", line)); };
  serve.media = in_process_media;
  serve.hub = hub;
  serve.records = records;
  auto session_ended = std::make_shared<runtime::Channel<char>>(1);
  auto body = app_host_runtime_body(
      *rt, run_host_async(std::move(in), serving_accept_loop(serve)),
      noting_session_end(run_app_host_session(std::move(session)), session_ended));
  // 21. The end.
  if (std::holds_alternative<PipelineTimedOut>(body)) exit_pipeline_hung();
  stop->set();
  // A pipeline that ended first (Ctrl+C) leaves the session its next tick to see the flag and
  // record why the run ended, before the run time drops what it still holds.
  (void)session_ended->recv(kPipelineGrace);
  // The session has ended or ends at its next tick; what the run time still holds is dropped.
  rt->stop();
  rt->join();
  // The lines queued last still reach the application, for at most the shutdown's 200 ms.
  out->close();
  (void)out_written->recv(kRuntimeShutdown);
  pipeline->stop();
  instance->reset();
  auto& result = std::get<PipelineResult>(body);
  if (!result) return fail(result.error().text);
  return 0;
}

}  // namespace zv::host::app_host

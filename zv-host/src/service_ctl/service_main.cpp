#include "service_ctl/service_main.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agent_proc/supervisor.hpp"
#include "config_write/config_file.hpp"
#include "dir_guard/dir_guard.hpp"
#include "mode/startup_checks.hpp"
#include "run/host_run.hpp"
#include "service/control_handler/control_handler.hpp"
#include "service/control_pipe/pipe_server.hpp"
#include "service/session/accept_loop.hpp"
#include "service/session/input_link.hpp"
#include "service/session/media_run.hpp"
#include "service/session/session_files.hpp"
#include "zv/app/log.hpp"
#include "zv/app/metrics.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/session_records.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service_ctl {
namespace {

namespace fs = std::filesystem;
namespace lg = app::log;
using namespace std::chrono_literals;
constexpr std::string_view kMainLog = "zv_host::service";
constexpr std::uint64_t kServiceRingBytes = 8'388'608;
constexpr auto kGeometryPoll = 50ms;
constexpr auto kGeometryWait = 20s;
constexpr std::uint32_t kFallbackWidth = 1920;
constexpr std::uint32_t kFallbackHeight = 1080;

HostError start_failure(const HostError& e) {
  (void)report_event_log(fmt::format("служба ZV-Host не стартует: {}", e.message()));
  return e;
}

// The secret files of the data folder are root's alone; the device key must be, or any local
// user could read it and pose as this host.
std::expected<void, HostError> restrict_secret_files(const fs::path& dir) {
  for (const char* name :
       {"config.toml", "config.toml.bak", "config.toml.t1.bak", "identity.key"}) {
    const fs::path file = dir / name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || ::chmod(file.c_str(), 0600) != 0 ||
        (st.st_uid != 0 && ::chown(file.c_str(), 0, 0) != 0))
      return std::unexpected(HostError::service(ServiceCtlError::data_dir(
          fmt::format("файл {} не удалось сделать доступным только владельцу", file.string()))));
  }
  return {};
}

// Puts a missing "config.toml" back from the newer of its backups: true when it did. Without a
// configuration the service would take sessions without a PIN, so a backup that cannot be put
// back stops the start.
std::expected<bool, HostError> restore_config(const fs::path& dir) {
  auto restored = restore_config_from_backup(dir / "config.toml", production_config_file_ops());
  if (!restored)
    return std::unexpected(HostError::service(ServiceCtlError::config_restore(restored.error())));
  return *restored;
}

// What the viewer sessions of the service take of the agent: its slices, progress and the
// stream its encoder gives.
service::SessionMediaFactory agent_media(agent_proc::AgentSupervisor& sup,
                                         const app::ResolvedConfig& config,
                                         const StreamDescription& stream,
                                         std::shared_ptr<app::MetricsHub> metrics) {
  service::SessionMediaProcess process;
  process.slices = sup.slices();
  process.audio = sup.audio();
  process.metrics = std::move(metrics);
  // The clipboard of the console session runs through the supervised helper.
  process.clip_link = sup.clip_link();
  // The agent captures and injects in the user's X session, where nothing asks for either.
  process.platform_status = std::make_shared<service::control::FixedPlatformStatus>(
      service::control::PlatformStatusSource{.screen_capture_perm = service::control::kPermGranted,
                                             .input_perm = service::control::kPermGranted});
  agent_proc::AgentSupervisorContext* ctx = &sup.context();
  process.agent_progress = [ctx] {
    std::lock_guard g(ctx->status_mutex);
    const auto& s = ctx->agent_stats;
    return service::AgentProgress{s.frames_encoded, s.keepalive_frames, s.skipped_backpressure,
                                  s.dropped_fps, s.idr_frames};
  };
  // The agent's long-term-reference statistics and forced key frames, as its last AgentStats
  // brought them, for the pacing thread's LTR records and the session summary.
  process.ltr_stats = [link = ctx->link] {
    const agent_proc::AgentLtrStats l = link->ltr_snapshot();
    service::LtrReading r;
    r.stats = service::LtrWindowStats{l.ltr_marks_total,         l.encode_ltr_ack_total,
                                      l.ltr_ack_stale_total,     l.encode_ltr_miss_total,
                                      l.recovery_p_frames_total, l.ltr_slots_acked,
                                      l.ack_latency_median_us,   l.ack_latency_samples};
    r.idr_no_ltr = link->forced_idr_no_ltr.load(std::memory_order_relaxed);
    r.idr_refused = link->forced_idr_refused.load(std::memory_order_relaxed);
    r.idr_unrecoverable = link->forced_idr_unrecoverable.load(std::memory_order_relaxed);
    return r;
  };
  process.video.profile.codec = static_cast<proto::CodecKind>(stream.codec);
  process.video.profile.chroma = config.video.chroma == app::ConfigChroma::Yuv444
                                     ? proto::ChromaFormat::Yuv444
                                     : proto::ChromaFormat::Yuv420;
  process.video.fps = stream.fps;
  process.video.width = stream.width;
  process.video.height = stream.height;
  process.video.audio = session_audio_settings(config);
  return service::session_media_factory(std::move(process));
}

agent_proc::SessionNoticeKind notice_kind(platform::SessionChangeKind k) {
  using K = platform::SessionChangeKind;
  using N = agent_proc::SessionNoticeKind;
  switch (k) {
    case K::Logon:
      return N::Logon;
    case K::Logoff:
      return N::Logoff;
    case K::ConsoleConnect:
      return N::ConsoleConnect;
    case K::ConsoleDisconnect:
      return N::ConsoleDisconnect;
    case K::Lock:
      return N::Lock;
    case K::Unlock:
      return N::Unlock;
  }
  return N::Other;
}

// Without logind the sessions are the records of the run folder: their changes become the
// session events the supervision acts on, as the service manager's would.
std::optional<runtime::EdgeThread> watch_sessions(std::shared_ptr<SessionEventChannel> events) {
  if (!platform::session_records_in_use()) return std::nullopt;
  auto thread =
      runtime::EdgeThread::start({.name = "zv-session-watch"}, [events](std::stop_token stop) {
        bool first = true;
        auto watched = platform::watch_session_records(
            platform::session_record_dir(), stop,
            [&](const platform::SessionRecordScan& scan,
                const std::vector<platform::SessionChange>& changes) {
              for (const auto& s : scan.skipped)
                ZV_WARN(kMainLog, "запись сессии пропущена", lg::text("path", s.path.string()),
                        lg::text("reason", s.reason));
              // The supervision reads the table itself when it starts.
              if (std::exchange(first, false)) return;
              for (const auto& c : changes) {
                const ServiceControlEvent event{notice_kind(c.kind), c.session};
                ZV_INFO(kMainLog, "событие сессии из записей",
                        lg::text("event", agent_proc::to_string(event)));
                (void)events->try_send(event);
              }
            });
        if (!watched)
          ZV_WARN(kMainLog, "записи сессий не отслеживаются",
                  lg::text("error", watched.error().message()));
      });
  if (!thread) {
    ZV_WARN(kMainLog, "записи сессий не отслеживаются",
            lg::text("error", thread.error().message()));
    return std::nullopt;
  }
  return std::move(*thread);
}

// The control pipe's requests go to the request handler; the connection's greeting state and
// its event subscription travel with each request and come back changed.
class HandlerDispatch final : public service::ControlDispatch {
 public:
  explicit HandlerDispatch(std::shared_ptr<service::ControlHandler> handler)
      : handler_(std::move(handler)) {}
  runtime::Task<service::RequestOutcome> handle(service::RequestItem item,
                                                service::ConnectionContext& ctx) override {
    service::ControlInput input = item ? service::ControlInput(std::move(*item))
                                       : service::ControlInput(std::move(item.error()));
    const service::ControlCaller caller{ctx.level, ctx.identity.sid, ctx.identity.session_id,
                                        ctx.info.console_session};
    service::ControlConnectionState conn{ctx.hello_state, ctx.subscription};
    auto out = co_await handler_->handle_control_request(std::move(input), caller, conn);
    ctx.hello_state = conn.hello;
    ctx.subscription = std::move(conn.subscription);
    co_return out;
  }

 private:
  std::shared_ptr<service::ControlHandler> handler_;
};

// A restart that changed configuration keys ask for: it comes once the changes have been
// quiet for a second (a burst of changes restarts once), in the same process.
inline constexpr auto kRestartQuiet = 1s;
// How long RUNNING waits for the control pipe server's first try at its listening socket.
inline constexpr auto kPipeFirstTryWait = 2s;
struct RestartRequest {
  std::shared_ptr<runtime::Channel<bool>> changes = std::make_shared<runtime::Channel<bool>>(16);
  std::atomic<bool> requested{false};
};

// Waits for the first change, then for a quiet second; then ends the service's run as a stop
// would, marked as a restart.
runtime::Task<void> restart_when_quiet(std::shared_ptr<RestartRequest> restart,
                                       std::shared_ptr<StopFlag> stop) {
  using namespace runtime::operators;
  if (!co_await restart->changes->async_receive()) co_return;
  for (;;) {
    auto next = co_await (restart->changes->async_receive() || runtime::timer(kRestartQuiet));
    if (next.index() == 1) break;
    if (!std::get<0>(next)) co_return;
  }
  restart->requested.store(true, std::memory_order_release);
  ZV_INFO(kMainLog, "служба перезапускается с новой конфигурацией (в том же процессе)");
  stop->set();
}

struct ServiceRun {
  ServiceMainInputs& in;
  app::ResolvedConfig config;
  std::optional<fs::path> config_path;
  fs::path data_dir;
  identity::SharedIdentity identity;
  std::optional<session::SharedAuthState> auth;
  std::shared_ptr<RestartRequest> restart;
};

runtime::Task<std::expected<void, HostError>> service_async_main(ServiceRun run,
                                                                 runtime::Strand strand) {
  // 1. The program the agents run is this one.
  auto program = platform::own_program_path();
  if (!program) co_return std::unexpected(HostError::io(program.error()));

  // 2-3. Agent supervision with the slice queue the pacer's queue time asks for.
  agent_proc::SupervisorConfig sc;
  sc.agent_exe = *program;
  sc.config_path = run.config_path;
  sc.run_dir = platform::service_run_dir();
  sc.data_dir = run.data_dir;
  sc.agent_as_user = run.config.host.agent_as_user;
  sc.slice_capacity = slice_queue_capacity(run.config.transport.pacer_queue_ms,
                                           run.config.video.fps, run.config.video.slices,
                                           run.config.video.chroma == app::ConfigChroma::Yuv444);
  sc.sessions = platform::system_session_table();
  sc.extra_env = {"ZV_DATA_DIR=" + run.data_dir.string()};
  sc.clip_helper = true;
  // The handler's session events reach the supervision as they come, and so do the
  // changes of the session records.
  auto watcher = watch_sessions(run.in.events);
  auto sup = agent_proc::AgentSupervisor::start(sc, strand, run.in.events);
  if (!sup) co_return std::unexpected(HostError::internal(sup.error().message()));
  (*sup)->context().ring_capacity = kServiceRingBytes;
  auto& ctx = (*sup)->context();

  // 4-5. The agent's display size, or the fallback after 20 s (or at a stop).
  const auto deadline = std::chrono::steady_clock::now() + kGeometryWait;
  std::uint32_t width = kFallbackWidth, height = kFallbackHeight;
  while (true) {
    agent_proc::DisplayGeometry g;
    {
      std::lock_guard lk(ctx.status_mutex);
      g = ctx.agent_display;
    }
    if (g.present) {
      ZV_INFO(kMainLog, "геометрия от агента", lg::field("width", g.width),
              lg::field("height", g.height), lg::field("refresh_hz", g.refresh_hz));
      width = g.width;
      height = g.height;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline || run.in.stop->is_set()) {
      ZV_WARN(kMainLog,
              "агент не поднялся за 20 с (в системе нет интерактивной сессии?) — объявляю "
              "1920×1080 до подключения агента; настоящий размер уедет клиенту в CodecSwitch");
      break;
    }
    co_await runtime::timer(kGeometryPoll);
  }

  // 11-12. The accept loop over the agent's channels.
  const StreamDescription stream = initial_stream_description(run.config, width, height);
  auto host = host_session_settings(*run.identity, run.config, stream);
  if (!host) {
    co_await (*sup)->stop();
    co_return std::unexpected(std::move(host.error()));
  }
  auto stop = std::make_shared<StopFlag>();
  auto metrics = app::metrics_new(run.config.metrics);
  service::AcceptLoopInputs loop;
  loop.settings = run.config;
  loop.identity = run.identity;
  loop.auth = run.auth.value_or(nullptr);
  loop.shutdown = stop->flag();
  loop.shutdown_wake = stop->wake();
  loop.notices = (*sup)->events();
  loop.agent_commands = (*sup)->commands();
  if (run.config_path) {
    app::LoadArgs args;
    args.cli = cli_config_layer(run.in.cli);
    args.config_path = run.config_path;
    args.env = app::snapshot_environment();
    args.use_builtin_rendezvous = true;
    service::ConfigWatch watch;
    watch.source = app::snapshot_config_source(std::move(args));
    watch.path = *run.config_path;
    loop.watch = std::move(watch);
  }
  loop.input = std::make_shared<service::AgentPipeInputLink>((*sup)->frames());
  loop.link =
      service::AgentLinkNotice{std::make_shared<std::atomic<bool>>(false), (*sup)->frames()};
  loop.host = std::move(*host);
  loop.print_line = [](std::string_view line) {
    ZV_INFO(kMainLog, "служба", lg::text("line", line));
  };
  loop.metrics = metrics;
  loop.per_session_metrics = !run.config.metrics.csv_path.empty();
  loop.metrics_name = "zv-service";
  loop.receive_account = service::process_receive_account(service::ReceiveFor::ConsoleSessionUser);
  loop.media = agent_media(**sup, run.config, stream, metrics);

  // The control hub and the local control pipe "<run dir>/ZV-control".
  // The agent's encoder as its notices last named it, for the status replies, also between
  // sessions.
  auto records = std::make_shared<service::AgentRecords>();
  loop.records = records;
  auto hub = std::make_shared<service::ControlHub>(
      service::host_summary(run.config, *run.identity, run.auth.value_or(nullptr) != nullptr),
      // The served session is the agent's; the console counts only while there is none.
      service::HubSources{service::agent_cell_source(ctx.agent_session),
                          service::console_session_source(sc.sessions),
                          [records] { return service::agent_encoder_view(*records); }});
  (void)hub->mode.set(control::HostMode::Service);
  // Keys that only a restart applies: logged, then the service starts again once the changes
  // have been quiet for a second.
  (void)hub->restart_hook.set([restart = run.restart](const std::vector<std::string>& keys) {
    std::string list;
    for (const auto& k : keys) (list.empty() ? list : list += ", ") += k;
    ZV_INFO(kMainLog, "изменения конфигурации ждут перезапуска службы", lg::text("keys", list));
    (void)restart->changes->try_send(true);
  });
  loop.hub = hub;
  service::ControlPipeOptions pipe;
  pipe.path = service::control_pipe_path();
  // The handler reads and patches the service's configuration file (created at the first
  // change when there is none), under the same layers as the start.
  auto handler = std::make_shared<service::ControlHandler>(hub);
  (void)handler->attach_store(std::make_shared<service::ControlStore>(
      ConfigStore{run.config_path.value_or(run.data_dir / "config.toml"),
                  cli_config_layer(run.in.cli), app::snapshot_environment(), true,
                  &production_config_file_ops(), run.config_path.has_value()}));
  pipe.deps = service::ConnectionDeps{hub, std::make_shared<HandlerDispatch>(std::move(handler)),
                                      sc.sessions, service::steady_control_clock()};
  pipe.stop = stop->flag();
  // The pipe server says when it has first tried to open its listening socket (or ended
  // before), so that RUNNING below is reported only once a client told so can find the pipe.
  auto pipe_tried = std::make_shared<runtime::Channel<bool>>(1);
  pipe.first_attempt = [pipe_tried] { (void)pipe_tried->try_send(true); };

  // The handler's stop flag ends the accept loop, and with it the control pipe; the pipe's
  // server and connections end with the scope.
  std::stop_callback on_stop(run.in.stop->token(), [stop] { stop->set(); });
  using Served = std::expected<service::SessionSummary, service::SessionError>;
  auto ran = co_await runtime::with_task_scope(
      strand, [&](runtime::TaskScope& pipe_tasks) -> runtime::Task<Served> {
        pipe_tasks.spawn(service::run_control_pipe_server(std::move(pipe), pipe_tasks));
        pipe_tasks.spawn(restart_when_quiet(run.restart, stop));
        // 9. RUNNING, once the control pipe serves (its first try is logged when it fails; the
        // wait is bounded so that a pipe server that never runs cannot hold the service back).
        {
          using namespace runtime::operators;
          (void)co_await (pipe_tried->async_receive() || runtime::timer(kPipeFirstTryWait));
        }
        run.in.report_running();
        // 10. The GPU clock floor over the data folder's "gpu-floor.json", for the encoder the
        // agent reports; the loop starts it first and ends it last.
        service::GpuFloorSetup floor;
        floor.config = service::gpu_floor_config(run.config.video);
        floor.deps = service::gpu_floor_marker_path(run.data_dir, [&ctx] {
          std::lock_guard lk(ctx.status_mutex);
          return ctx.agent_backend;
        });
        loop.gpu_floor = std::move(floor);
        auto result = co_await service::run_accept_loop(std::move(loop));
        stop->set();
        co_return result;
      });
  auto served = std::move(ran);

  // 13-16. The encoder's counters, then supervision is stopped (6.5 s at most).
  std::uint64_t frames_encoded = 0, keepalive = 0;
  {
    std::lock_guard lk(ctx.status_mutex);
    frames_encoded = ctx.agent_stats.frames_encoded;
    keepalive = ctx.agent_stats.keepalive_frames;
  }
  co_await (*sup)->stop();
  if (!served) co_return std::unexpected(host_error_of(served.error()));
  ZV_INFO(kMainLog, "служба ZV остановлена", lg::field("sessions", served->sessions),
          lg::field("frames", served->frames), lg::field("datagrams", served->datagrams),
          lg::field("input_ticks", served->input_ticks),
          lg::field("frames_encoded", frames_encoded), lg::field("keepalive", keepalive));
  co_return std::expected<void, HostError>{};
}

}  // namespace

std::size_t slice_queue_capacity(std::uint32_t pacer_queue_ms, std::uint32_t fps,
                                 std::uint32_t slices, bool yuv444) {
  const std::uint64_t product = std::uint64_t{pacer_queue_ms} * fps;
  const std::uint64_t frames = std::max<std::uint64_t>(2, (product + 999) / 1000);
  std::uint64_t per_frame = std::max<std::uint32_t>(1, slices);
  if (yuv444) per_frame <<= 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(256, frames * per_frame));
}

StreamDescription initial_stream_description(const app::ResolvedConfig& config, std::uint32_t width,
                                             std::uint32_t height) {
  const bool software = config.encoder.backend == app::EncoderBackend::Software;
  StreamDescription d;
  d.codec = software || config.video.codec == app::ConfigCodec::H264 ? 1 : 2;
  d.chroma = !software && config.video.chroma == app::ConfigChroma::Yuv444 ? 2 : 1;
  d.width = width;
  d.height = height;
  d.fps = config.video.fps;
  d.slices = config.video.slices;
  return d;
}

namespace {

constexpr std::string_view kStartLog = "zv_host::service_ctl";

// Start arguments after the service's name replace the image path's command line when they
// parse; otherwise the warning goes to the event log (no log runs yet) and is kept for the
// log once it runs.
std::optional<std::string> take_start_arguments(ServiceMainInputs& in) {
  if (!in.start_args_refused.empty()) {
    const std::string text = fmt::format("аргументы `{} {}` не приняты — работаю по ImagePath: {}",
                                         in.start_command, kServiceName, in.start_args_refused);
    (void)report_event_log(text);
    return text;
  }
  if (in.start_args.size() <= 1) return std::nullopt;
  std::vector<std::string> args(in.start_args.begin() + 1, in.start_args.end());
  auto scanned = scan_cli(args);
  if (auto* cli = std::get_if<Cli>(&scanned)) {
    in.cli = std::move(*cli);
    in.cli.service = true;
    return std::nullopt;
  }
  const std::string text = fmt::format("аргументы `{}` не разобрались — работаю по ImagePath: {}",
                                       in.start_command, std::get<CliExit>(scanned).text);
  (void)report_event_log(text);
  return text;
}

}  // namespace

std::expected<void, HostError> service_main(ServiceMainInputs in) {
  // 1. The command line: the start arguments when they parse, else the image path's.
  const auto start_warning = take_start_arguments(in);

  // 2. The data folder, root's and closed to others, its "logs" and "runs" trees free of
  // links, and its secret files root's alone; what the guard changed is logged once the log
  // runs.
  const fs::path data_dir = chosen_service_data_dir();
  auto guard = secure_service_data_dir(data_dir);
  if (!guard)
    return std::unexpected(
        start_failure(HostError::service(ServiceCtlError::data_dir(guard.error().message()))));
  if (auto secret = restrict_secret_files(data_dir); !secret)
    return std::unexpected(start_failure(secret.error()));

  // 3-4. The configuration path, and a missing config.toml put back from its newer backup.
  auto restored = restore_config(data_dir);
  if (!restored) return std::unexpected(start_failure(restored.error()));

  // The command line's layer takes the service's own log folder (unless --log-dir), its own
  // key and no standard error, over whatever the file or the environment say.
  if (!in.cli.log_dir) in.cli.log_dir = data_dir / "logs";
  in.cli.identity = data_dir / "identity.key";
  std::optional<app::LogGuard> logging;
  std::optional<runtime::Runtime> rt;
  std::optional<runtime::Strand> strand;
  // From the log's start on, a failure is logged while the log still runs: the service entry's
  // own record of it comes after this function has closed the log.
  const auto failed = [](HostError e) {
    ZV_ERROR(kMainLog, "служба остановлена с ошибкой", lg::text("error", e.message()));
    return std::unexpected(std::move(e));
  };
  // A restart asked for by the configuration starts again here, in the same process.
  for (bool first = true;; first = false) {
    // 5-6. The configuration: --config, else the data folder's own config.toml.
    std::optional<fs::path> config_path;
    if (in.cli.config) {
      config_path = *in.cli.config;
    } else if (std::error_code ec; fs::is_regular_file(data_dir / "config.toml", ec)) {
      config_path = data_dir / "config.toml";
    }
    app::LoadArgs args;
    args.cli = cli_config_layer(in.cli);
    args.cli.log.stderr = false;
    args.cli.auth.identity_path = data_dir / "identity.key";
    args.config_path = config_path;
    args.env = app::snapshot_environment();
    // The service registers with the built-in rendezvous servers unless configured otherwise.
    args.use_builtin_rendezvous = true;
    auto config = app::load_config(args);
    if (!config) {
      if (!first) return failed(HostError::app(config.error()));
      return std::unexpected(start_failure(HostError::app(config.error())));
    }

    if (first) {
      // 8. The log: "zv-service" in the data folder's logs unless --log-dir, not on stderr.
      std::error_code ec;
      fs::create_directories(*in.cli.log_dir, ec);
      auto started = app::init_logging({*in.cli.log_dir, config->log.filter, false}, "zv-service");
      if (!started)
        return std::unexpected(start_failure(
            HostError::app(app::AppError{app::AppError::Logging{started.error().text}})));
      logging.emplace(std::move(*started));
      // 10.
      guard_service_data_dir(*guard, data_dir);
      warn_refused_run_dir();
      if (start_warning) ZV_WARN(kStartLog, *start_warning);
      // 11. The restore.
      if (*restored)
        ZV_WARN(kStartLog, "config.toml не было — восстановлен из config.toml.bak (ADR-0162 п.1)",
                lg::text("config", (data_dir / "config.toml").string()));
    }
    // 11. The start with what it runs on.
    ZV_INFO(kStartLog, "служба ZV стартует", lg::text("listen", config->host.listen.to_string()),
            lg::text("data", data_dir.string()),
            lg::text("config", config_path ? config_path->string() : std::string("none")),
            lg::text("codec", config->video.codec == app::ConfigCodec::H264 ? "h264" : "hevc"),
            lg::field("fps", config->video.fps),
            lg::display("agent_as_user", config->host.agent_as_user),
            lg::field("diag_bulk_duration_s", config->diag.bulk_duration_s),
            lg::field("diag_bulk_start_after_s", config->diag.bulk_start_after_s),
            lg::field("diag_bulk_max_bytes", config->diag.bulk_max_bytes),
            lg::field("diag_video_extra_delay_ms", config->diag.video_extra_delay_ms));

    // 12-13. The device key, always the data folder's.
    auto identity = load_device_identity(in.cli, *config);
    if (!identity) return failed(identity.error());
    if (const auto& w = (*identity)->access_warning())
      return failed(HostError::service(ServiceCtlError::data_dir(
          fmt::format("ключ устройства {} не удалось сделать доступным только владельцу: {}",
                      (*identity)->key_path().string(), *w))));
    if (auto secret = restrict_secret_files(data_dir); !secret) return failed(secret.error());

    // 14. The PIN policy.
    auto auth = check_pin_policy(*config);
    if (!auth) return failed(auth.error());
    if (!*auth)
      ZV_WARN(kStartLog,
              fmt::format("PIN не настроен (auth.pin_hash пуст): подключиться может любой, кто "
                          "знает отпечаток — задайте PIN командой `zv-host --set-pin --config {}`",
                          (data_dir / "config.toml").string()));

    // 17-18.
    if (!rt) {
      auto built = runtime::Runtime::start({.name = "zv-service-rt", .workers = 4, .blocking = 2});
      if (!built) return failed(HostError::io(built.error().code));
      rt.emplace(std::move(*built));
      strand.emplace(runtime::make_strand(*rt));
    }
    auto restart = std::make_shared<RestartRequest>();
    ServiceRun run{in, *config, config_path, data_dir, *identity, *auth, restart};
    auto served = runtime::block_on(*rt, service_async_main(std::move(run), *strand));
    if (!served) return failed(std::move(served.error()));
    if (!restart->requested.load(std::memory_order_acquire) || in.stop->is_set()) return served;
  }
}

}  // namespace zv::host::service_ctl

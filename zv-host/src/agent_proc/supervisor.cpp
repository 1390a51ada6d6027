#include "agent_proc/supervisor.hpp"

#include "agent_proc/pipe_io.hpp"
#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::agent_proc {
namespace {
namespace lg = app::log;
using runtime::Task;
constexpr std::string_view kSupervisorTarget = "zv_host::agent_proc";

void post_detached(AgentSupervisorContext& ctx, const std::string& reason) {
  (void)ctx.agent_events->try_send(ipc::AgentEvent{ipc::agent_event::AgentDetached{reason}});
}

// Runs `task` on `scope`, keeping `owner` (what the task works on) alive until it ends, and
// closes `done` when it ends, however it ends.
void spawn_until_done(runtime::TaskScope& scope, std::shared_ptr<void> owner, Task<void> task,
                      std::shared_ptr<Channel<int>> done) {
  scope.spawn(
      [](std::shared_ptr<void>, Task<void> t, std::shared_ptr<Channel<int>> d) -> Task<void> {
        struct Closes {
          std::shared_ptr<Channel<int>> d;
          ~Closes() { d->close(); }
        } closes{std::move(d)};
        co_await std::move(t);
      }(std::move(owner), std::move(task), std::move(done)));
}

std::optional<std::string> target_text(std::optional<std::uint32_t> t) {
  if (!t) return std::nullopt;
  return std::to_string(*t);
}

}  // namespace

void run_agent_command_thread(std::stop_token stop, AgentCommandChannel& commands,
                              ipc::FrameQueue& to_agent) {
  while (true) {
    auto cmd = commands.recv(stop);
    if (!cmd) return;
    std::vector<std::uint8_t> frame;
    frame.reserve(64);
    ipc::encode_ipc_msg(ipc::IpcMsg{ipc::Command{std::move(*cmd)}}, frame);
    if (!to_agent.send(std::move(frame), stop)) return;
  }
}

std::expected<runtime::EdgeThread, runtime::RuntimeError> start_agent_command_thread(
    std::shared_ptr<AgentCommandChannel> commands, std::shared_ptr<ipc::FrameQueue> to_agent) {
  return runtime::EdgeThread::start({.name = "zv-agent-cmd", .stack_bytes = 2u << 20},
                                    [commands, to_agent](std::stop_token stop) {
                                      run_agent_command_thread(stop, *commands, *to_agent);
                                    });
}

Task<void> fan_out_session_notices(std::shared_ptr<SessionNoticeChannel> source,
                                   std::vector<std::shared_ptr<SessionNoticeChannel>> outs) {
  while (true) {
    auto n = co_await source->async_receive();
    if (!n) break;
    for (auto& o : outs) (void)o->try_send(*n);
  }
  for (auto& o : outs) o->close();
}

Task<void> supervise_agent(AgentSupervisorContext& ctx, LaunchFn launch) {
  if (!launch)
    launch = [](AgentSupervisorContext& c, std::uint32_t s) { return launch_agent(c, s); };
  SupervisorCore core;
  auto console = [&] { return ctx.sessions->active_console_session(); };
  SupervisorCore::Step step = core.start(console());
  {
    const auto t = target_text(core.initial_target());
    if (t)
      ZV_INFO(kSupervisorTarget, "супервизор агента запущен", lg::text("target", *t));
    else
      ZV_INFO(kSupervisorTarget, "супервизор агента запущен");
  }
  using namespace runtime::operators;
  while (true) {
    if (ctx.stop_requested.stop_requested()) co_return;
    if (std::holds_alternative<SupervisorCore::End>(step)) co_return;
    if (std::holds_alternative<SupervisorCore::WaitForSession>(step)) {
      auto got = co_await (ctx.session_notices->async_receive() ||
                           wait_stopped(ctx.stop_requested.get_token()));
      if (got.index() == 1) co_return;
      auto& n = std::get<0>(got);
      if (!n) co_return;
      step = core.notice_while_waiting(*n, console());
      continue;
    }
    if (auto* pause = std::get_if<SupervisorCore::Pause>(&step)) {
      const auto until =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause->pause);
      std::optional<SupervisorCore::Step> next;
      while (!next) {
        auto got = co_await (ctx.session_notices->async_receive() || runtime::timer_until(until) ||
                             wait_stopped(ctx.stop_requested.get_token()));
        if (got.index() == 2) co_return;
        if (got.index() == 1) {
          next = core.pause_elapsed(console());
          break;
        }
        auto& n = std::get<0>(got);
        if (!n) co_return;
        next = core.notice_while_pausing(*n, console());
      }
      step = *next;
      continue;
    }
    const auto session = std::get<SupervisorCore::Launch>(step).session_id;
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await launch(ctx, session);
    ctx.agent_session->store(kNoAgentSession);
    const AgentRunOutcome outcome =
        result ? *result : AgentRunOutcome::restart(result.error().message());
    const auto after = core.run_ended(outcome, std::chrono::steady_clock::now() - started);
    if (after.detached) {
      ZV_INFO(kSupervisorTarget, "агент отсоединён — сессия в Detached",
              lg::text("reason", outcome.text), lg::field("session_id", after.session_id));
    } else if (after.restarting) {
      ZV_WARN(kSupervisorTarget, "агент перезапускается", lg::text("reason", outcome.text),
              lg::field("session_id", after.session_id), lg::field("pause_ms", after.pause_ms));
    }
    if (after.detached_reason) post_detached(ctx, *after.detached_reason);
    step = after.next;
  }
}

std::expected<std::unique_ptr<AgentSupervisor>, runtime::RuntimeError> AgentSupervisor::start(
    SupervisorConfig config, runtime::Strand strand,
    std::shared_ptr<SessionNoticeChannel> notices) {
  std::unique_ptr<AgentSupervisor> s(new AgentSupervisor());
  auto ctx = std::make_shared<AgentSupervisorContext>();
  ctx->agent_exe = std::move(config.agent_exe);
  ctx->config_path = std::move(config.config_path);
  ctx->run_dir = std::move(config.run_dir);
  ctx->data_dir = std::move(config.data_dir);
  ctx->agent_as_user = config.agent_as_user;
  ctx->sessions = config.sessions ? config.sessions : platform::system_session_table();
  ctx->extra_env = std::move(config.extra_env);
  ctx->timings = config.timings;
  ctx->slices =
      std::make_shared<ipc::SliceChannel>(std::max<std::size_t>(config.slice_capacity, 2));
  ctx->agent_events = std::make_shared<AgentEventChannel>(4096);
  s->commands_ = std::make_shared<AgentCommandChannel>(kAgentCommandCapacity);
  ctx->agent_commands = s->commands_;
  ctx->to_agent = std::make_shared<ipc::FrameQueue>(kToAgentCapacity);
  auto cmd = start_agent_command_thread(s->commands_, ctx->to_agent);
  if (!cmd) return std::unexpected(cmd.error());
  s->command_thread_ = std::move(*cmd);
  ctx->session_notices = std::make_shared<SessionNoticeChannel>(256);
  std::vector<std::shared_ptr<SessionNoticeChannel>> notice_outs{ctx->session_notices};
  if (config.clip_helper) {
    // The clipboard of the console session runs through a helper as its user; it hears the
    // same session events as the agent.
    auto clip = std::make_shared<ClipHelperContext>();
    clip->exe = ctx->agent_exe;
    clip->run_dir = ctx->run_dir;
    clip->sessions = ctx->sessions;
    clip->link = std::make_shared<service::clip::ClipLinkState>();
    clip->extra_env = ctx->extra_env;
    if (!ctx->data_dir.empty()) clip->own_log_dir = ctx->data_dir / "logs";
    clip->timings = config.clip_timings;
    auto forwarder = clip_helper_link(*clip);
    if (!forwarder) return std::unexpected(forwarder.error());
    s->clip_forwarder_ = std::move(*forwarder);
    notice_outs.push_back(clip->events);
    s->clip_ = std::move(clip);
    s->clip_done_ = std::make_shared<Channel<int>>(1);
  }
  s->source_ = notices;
  s->ctx_ = ctx;
  s->done_ = std::make_shared<Channel<int>>(1);
  s->scope_ = std::make_unique<runtime::TaskScope>(strand);
  s->scope_->spawn(fan_out_session_notices(notices, std::move(notice_outs)));
  if (s->clip_)
    spawn_until_done(*s->scope_, s->clip_,
                     supervise_clip_helper(*s->clip_, ctx->stop_requested.get_token()),
                     s->clip_done_);
  spawn_until_done(*s->scope_, ctx, supervise_agent(*ctx), s->done_);
  return s;
}

AgentSupervisor::~AgentSupervisor() {
  for (auto* t : {&command_thread_, &clip_forwarder_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
}

Task<void> AgentSupervisor::stop(std::chrono::milliseconds wait) {
  ctx_->stop_requested.request_stop();
  (void)source_->try_send(SessionNotice{SessionNoticeKind::Other, platform::kNoConsoleSession});
  const bool ended = co_await runtime::wait_at_most(
      wait, [](std::shared_ptr<Channel<int>> d, std::shared_ptr<Channel<int>> clip) -> Task<void> {
        (void)co_await d->async_receive();
        if (clip) (void)co_await clip->async_receive();
      }(done_, clip_done_));
  if (!ended)
    ZV_WARN(kSupervisorTarget, "супервизор агента не закончил разбор — снимаю",
            lg::field("wait_ms", static_cast<std::int64_t>(wait.count())));
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await scope_->close();
  command_thread_.request_stop();
  clip_forwarder_.request_stop();
  ctx_->to_agent->close();
  co_await runtime::run_blocking([this] {
    if (command_thread_.joinable()) command_thread_.join();
    if (clip_forwarder_.joinable()) clip_forwarder_.join();
    return 0;
  });
}

}  // namespace zv::host::agent_proc

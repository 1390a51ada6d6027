#include "agent_proc/clip_helper_link.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "agent_proc/launch.hpp"
#include "agent_proc/pipe_io.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/random.hpp"

namespace zv::host::agent_proc {

namespace {

namespace lg = app::log;
namespace clip = service::clip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHelperLinkLog = "zv_host::service::clip_helper";
constexpr std::uint32_t kHelperRefusedCode = 0x0110;
constexpr int kUnansweredPings = 3;

void set_status_connected(clip::ClipLinkState& link, std::string sid, std::uint32_t session,
                          std::uint64_t& version) {
  std::lock_guard lock(link.status_mu);
  link.status.connected = true;
  link.status.text.clear();
  link.status.user_sid = std::move(sid);
  link.status.session_id = session;
  version = ++link.status.version;
  link.version.store(version);
}

void set_status_text(clip::ClipLinkState& link, const std::string& text) {
  std::lock_guard lock(link.status_mu);
  link.status.connected = false;
  link.status.user_sid.reset();
  link.status.text = text;
  link.version.store(++link.status.version);
}

Task<void> end_child(const platform::ChildProcess& child, std::chrono::milliseconds wait) {
  co_await runtime::run_blocking([&] {
    child.terminate(wait);
    return 0;
  });
}

clip::HelperExit failed(std::string text) {
  return clip::HelperFailed{std::move(text)};
}

// The service's session events and the supervisor's share their kinds and numbers.
static_assert(static_cast<int>(SessionNoticeKind::Logon) ==
                  static_cast<int>(clip::HelperEventKind::Logon) &&
              static_cast<int>(SessionNoticeKind::ConsoleDisconnect) ==
                  static_cast<int>(clip::HelperEventKind::ConsoleDisconnect) &&
              static_cast<int>(SessionNoticeKind::Other) ==
                  static_cast<int>(clip::HelperEventKind::Other));
clip::HelperSessionEvent helper_event(const SessionNotice& n) {
  return {static_cast<clip::HelperEventKind>(n.kind), n.session_id};
}

// After this many frames of the helper in a row, the run lets the run time's other tasks in.
constexpr int kHelperFramesBeforeYield = 32;

}  // namespace

std::optional<std::filesystem::path> user_logs_folder(const platform::UserAccount& user) {
  if (user.home.empty()) return std::nullopt;
  return user.home / ".local" / "share" / "zv" / "logs";
}

std::optional<std::string> clip_pipe_name(std::uint32_t session) {
  std::array<std::uint8_t, 8> nonce{};
  if (!platform::system_random(nonce)) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < nonce.size(); ++i) n |= std::uint64_t{nonce[i]} << (8 * i);
  return fmt::format("ZV-clip-{}-{:016x}", session, n);
}

void report_helper_down(clip::ClipLinkState& link, const std::string& reason) {
  bool change = false;
  {
    std::lock_guard lock(link.status_mu);
    change = link.status.connected || link.status.text != reason;
  }
  if (change) set_status_text(link, reason);
}

Task<clip::HelperExit> run_clip_helper(ClipHelperContext& ctx, std::uint32_t session,
                                       std::stop_token stop) {
  const auto& t = ctx.timings;
  // ---- the session's user ----
  auto info = ctx.sessions->session(session);
  if (!info || !info->uid)
    co_return clip::HelperNoUser{
        fmt::format("нет пользователя в сеансе {}: {}", session, "сеанс без пользователя")};
  auto user = platform::lookup_user(*info->uid);
  if (!user)
    co_return clip::HelperNoUser{
        fmt::format("нет пользователя в сеансе {}: {}", session, user.error().message())};
  const std::string sid = fmt::format("S-1-22-1-{}", user->uid);

  // ---- the pipe ----
  const auto name = clip_pipe_name(session);
  if (!name) co_return failed("nonce пайпа помощника: нет случайных байтов");
  const auto pipe_path = ctx.run_dir / *name;
  platform::PipeAccess access;
  access.user = user->uid;
  auto listener = platform::create_pipe_listener(pipe_path, access);
  if (!listener)
    co_return failed(fmt::format("пайп помощника не создан: {}", listener.error().code.message()));
  struct Unlink {
    std::filesystem::path p;
    ~Unlink() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } unlink_pipe{pipe_path};
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex, asio::local::stream_protocol(),
                                                  listener->release());

  // ---- the process ----
  platform::SpawnRequest req;
  req.program = ctx.exe;
  req.args = {"--clip-helper", "--session", std::to_string(session), "--pipe", pipe_path.string()};
  const bool as_user = user->uid != ::geteuid();
  if (auto logs =
          as_user ? (ctx.user_log_dir ? ctx.user_log_dir(*user) : std::nullopt) : ctx.own_log_dir) {
    req.args.push_back("--log-dir");
    req.args.push_back(logs->string());
  }
  req.env = agent_environment(*info, as_user ? std::optional(*user) : std::nullopt, ctx.extra_env);
  if (as_user) req.as_user = *user;
  auto spawned = platform::Spawner::process().spawn(req);
  if (!spawned)
    co_return failed(fmt::format("помощник не запустился: {}: {}", spawned.error().call,
                                 spawned.error().code.message()));
  platform::ChildProcess child = std::move(*spawned);
  const std::uint32_t pid = child.pid();
  const auto deadline = Clock::now() + t.handshake;
  ZV_INFO(kHelperLinkLog, "помощник буфера запущен под токеном пользователя",
          lg::field("session_id", session), lg::field("pid", pid), lg::text("user", sid),
          lg::text("pipe", pipe_path.string()));

  // ---- connection and handshake ----
  // A stop ends the wait for the helper at once: the supervision's stop waits for this.
  using namespace runtime::operators;
  auto waited =
      co_await (runtime::wait_at_most(deadline - Clock::now(),
                                      acceptor.async_accept(asio::as_tuple(asio::use_awaitable))) ||
                wait_stopped(stop));
  if (waited.index() == 1) {
    co_await end_child(child, t.terminate_wait);
    co_return clip::HelperStopped{};
  }
  auto accepted = std::move(std::get<0>(waited));
  if (!accepted) {
    co_await end_child(child, t.terminate_wait);
    co_return failed("помощник не подключился к пайпу");
  }
  auto [accept_ec, socket] = std::move(*accepted);
  if (accept_ec) {
    co_await end_child(child, t.terminate_wait);
    co_return failed(fmt::format("подключение к пайпу помощника: {}", accept_ec.message()));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (auto ok = check_agent_peer(socket.native_handle(), pid, ctx.exe); !ok) {
    ZV_WARN(kHelperLinkLog, "клиент пайпа помощника буфера отклонён",
            lg::text("error", ok.error().text), lg::field("pid", pid));
    co_await end_child(child, t.terminate_wait);
    co_return failed(ok.error().text);
  }

  const auto strand = runtime::make_strand(ex);
  auto outcome = co_await runtime::with_task_scope(
      strand, [&](runtime::TaskScope& scope) -> Task<clip::HelperExit> {
        auto messages = std::make_shared<MessageChannel>(64);
        scope.spawn(pump_messages(socket, messages));
        auto write = [&](const ipc::IpcMsg& m,
                         std::chrono::milliseconds limit) -> Task<std::optional<std::string>> {
          auto frame = encode_frame(m);
          auto w = co_await runtime::wait_at_most(limit, write_frame(socket, frame));
          if (!w)
            co_return fmt::format("запись в пайп помощника не прошла за {} с — помощник не читает",
                                  limit.count() / 1000);
          if (!*w) co_return fmt::format("запись в пайп помощника: {}", w->error().message());
          co_return std::nullopt;
        };
        auto left = [&] {
          return std::max<std::chrono::milliseconds>(
              0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        };
        const ipc::IpcMsg hello{ipc::ChannelVersion{ipc::kChannelVersion}};
        if (auto e = co_await write(hello, left()))
          co_return failed(fmt::format("ServiceHello не ушёл: {}", *e));
        std::uint64_t next_seq = 1;
        const ipc::IpcMsg first_ping{ipc::ServiceHello{next_seq, mono_now_ns()}};
        if (auto e = co_await write(first_ping, left()))
          co_return failed(fmt::format("пинг не ушёл: {}", *e));
        ++next_seq;
        auto first = co_await runtime::wait_at_most(left(), messages->async_receive());
        if (!first) co_return failed(fmt::format("помощник не ответил за {} с", 15));
        if (!*first || !**first)
          co_return failed(
              fmt::format("канал помощника: {}", *first ? (**first).error().message() : "закрыт"));
        {
          const ipc::IpcMsg& m = ***first;
          const auto* pong = std::get_if<ipc::AgentPong>(&m);
          if (!pong || pong->seq != 1)
            co_return failed(
                fmt::format("первым ответом помощника обязан быть Pong {}, пришло "
                            "0x{:04X}",
                            1, ipc::ipc_message_code(m)));
        }

        // ---- link up ----
        auto frames = std::make_shared<HelperFrames>(kHelperOutgoingFrames);
        {
          std::lock_guard lock(ctx.slot->mu);
          if (ctx.slot->sender) ctx.slot->sender->close();
          ctx.slot->sender = frames;
        }
        std::uint64_t version = 0;
        set_status_connected(*ctx.link, sid, session, version);
        ctx.connected_in_run = true;
        ZV_INFO(kHelperLinkLog, "помощник буфера подключён", lg::field("session_id", session),
                lg::field("pid", pid));

        using namespace runtime::operators;
        int unanswered = 0;
        int frames_in_a_row = 0;
        auto next_tick = Clock::now() + t.ping;
        for (;;) {
          if (stop.stop_requested()) co_return clip::HelperStopped{};
          {
            std::lock_guard lock(ctx.link->status_mu);
            if (ctx.link->status.violation_version == version)
              co_return failed("помощник сообщил о нарушении направления буфера");
          }
          if (frames_in_a_row >= kHelperFramesBeforeYield) {
            frames_in_a_row = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
          // Whichever comes first; when several are there at once, in this order.
          auto got =
              co_await (ctx.events->async_receive() || runtime::timer_until(next_tick) ||
                        frames->async_receive() || messages->async_receive() || wait_stopped(stop));
          if (got.index() != 3) frames_in_a_row = 0;
          if (got.index() == 4) co_return clip::HelperStopped{};
          if (got.index() == 0) {
            auto& n = std::get<0>(got);
            if (!n) co_return clip::HelperStopped{};
            const auto e = helper_event(*n);
            using Step = clip::HelperSupervisorCore::LoopStep;
            switch (clip::HelperSupervisorCore::event_while_running(session, e)) {
              case Step::Ignore:
                break;
              case Step::LockChanged: {
                ipc::ClipRequest lock_changed;
                lock_changed.head.kind = clip::helper::kLockChanged;
                if (auto err = co_await write(ipc::IpcMsg{lock_changed}, t.write))
                  co_return failed(*err);
                break;
              }
              case Step::ConsoleMoved:
                co_return clip::HelperConsoleMoved{e.session_id};
              case Step::SessionEnded:
                co_return clip::HelperSessionEnded{std::string(clip::helper_event_name(e.kind))};
              case Step::Stopped:
                co_return clip::HelperStopped{};
            }
            continue;
          }
          if (got.index() == 1) {
            next_tick = Clock::now() + t.ping;
            if (child.exit_status()) co_return failed("процесс помощника завершился");
            if (auto console = clip::helper_console(ctx.sessions->active_console_session());
                console && *console != session)
              co_return clip::HelperConsoleMoved{*console};
            if (unanswered >= kUnansweredPings)
              co_return failed(
                  fmt::format("помощник не ответил на {} пингов подряд", kUnansweredPings));
            const ipc::IpcMsg ping{ipc::ServiceHello{next_seq, mono_now_ns()}};
            if (auto e = co_await write(ping, t.write)) co_return failed(*e);
            ++next_seq;
            ++unanswered;
            continue;
          }
          if (got.index() == 2) {
            auto& f = std::get<2>(got);
            if (!f) continue;
            auto w = co_await runtime::wait_at_most(t.write, write_frame(socket, *f));
            if (!w)
              co_return failed(
                  fmt::format("запись в пайп помощника не прошла за {} с — помощник не читает", 4));
            if (!*w)
              co_return failed(fmt::format("запись в пайп помощника: {}", w->error().message()));
            continue;
          }
          ++frames_in_a_row;
          auto& r = std::get<3>(got);
          if (!r) co_return failed("пайп закрыт помощником");
          if (!*r) {
            if (r->error().kind == ipc::IpcError::Kind::Closed)
              co_return failed("пайп закрыт помощником");
            co_return failed(fmt::format("канал помощника: {}", r->error().message()));
          }
          ipc::IpcMsg& m = **r;
          if (auto* pong = std::get_if<ipc::AgentPong>(&m)) {
            if (pong->seq != 0 && pong->seq < next_seq) unanswered = 0;
          } else if (auto* item = std::get_if<ipc::ClipMessage>(&m)) {
            if (!ctx.link->messages->try_send(std::move(*item)))
              ZV_DEBUG(kHelperLinkLog,
                       "clipboard: очередь хаба полна — сообщение помощника выброшено");
          } else {
            co_return failed(
                fmt::format("помощник прислал чужое сообщение 0x{:04X}", ipc::ipc_message_code(m)));
          }
        }
      });

  // ---- stop ----
  {
    std::lock_guard lock(ctx.slot->mu);
    if (ctx.slot->sender) ctx.slot->sender->close();
    ctx.slot->sender.reset();
  }
  set_status_text(*ctx.link, clip::helper_exit_status(outcome));
  if (!child.exit_status()) {
    const ipc::IpcMsg stop_msg{ipc::Command{proto::agent_cmd::Stop{}}};
    auto frame = encode_frame(stop_msg);
    (void)co_await runtime::wait_at_most(t.write, write_frame(socket, frame));
  }
  socket.close(ignored);
  const auto grace_end = Clock::now() + t.grace;
  while (!child.exit_status() && Clock::now() < grace_end) co_await runtime::timer(20ms);
  if (!child.exit_status()) {
    ZV_WARN(kHelperLinkLog, "помощник буфера не вышел сам — завершаю", lg::field("pid", pid));
    co_await end_child(child, t.terminate_wait);
  }
  ZV_INFO(kHelperLinkLog, "помощник буфера остановлен", lg::field("session_id", session),
          lg::field("pid", pid), lg::text("exit", clip::helper_exit_status(outcome)));
  co_return outcome;
}

// Whether a helper started for `session` would refuse to run: a service running as root
// starts it as the session's user, and root's own session is no user's session to it.
static bool helper_would_refuse(const ClipHelperContext& ctx, std::uint32_t session) {
  if (::geteuid() != 0) return false;
  const auto info = ctx.sessions->session(session);
  return info && info->uid && *info->uid == 0;
}

Task<void> supervise_clip_helper(ClipHelperContext& ctx, std::stop_token stop) {
  clip::HelperSupervisorCore core;
  std::optional<std::uint32_t> target = core.start(ctx.sessions->active_console_session());
  ZV_INFO(kHelperLinkLog, "супервизор помощника буфера запущен",
          lg::text("target", target ? std::to_string(*target) : std::string("None")));
  auto down = [&](const std::string& reason) {
    report_helper_down(*ctx.link, reason);
    if (core.warn_reason(reason))
      ZV_WARN(kHelperLinkLog, "clipboard: помощник буфера не запущен — буфер выключен",
              lg::text("reason", reason));
  };
  using namespace runtime::operators;
  while (!stop.stop_requested()) {
    if (!target) {
      // Nobody on the console: the next logon or console connect names the session.
      down("нет консольного сеанса с пользователем");
      auto got = co_await (ctx.events->async_receive() || wait_stopped(stop));
      if (got.index() == 1) co_return;
      auto& n = std::get<0>(got);
      if (!n) co_return;
      target = clip::HelperSupervisorCore::event_while_waiting(helper_event(*n));
      continue;
    }
    const auto session = *target;
    if (helper_would_refuse(ctx, session)) {
      // The helper refuses root outside a user's session: starting it would only fail again
      // and again. That session's clipboard stays off until the console moves.
      down(
          fmt::format("сеанс {} принадлежит root — помощник буфера под root не запускается, "
                      "буфер этого сеанса выключен (запись сеанса должна назвать пользователя)",
                      session));
      auto got = co_await (ctx.events->async_receive() || wait_stopped(stop));
      if (got.index() == 1) co_return;
      auto& n = std::get<0>(got);
      if (!n) co_return;
      target = clip::HelperSupervisorCore::pause_ended(
          session, helper_event(*n), ctx.sessions->active_console_session(), false);
      continue;
    }
    const auto started = Clock::now();
    ctx.connected_in_run = false;
    auto exit = co_await run_clip_helper(ctx, session, stop);
    // A run that got as far as connecting clears the warned reason.
    if (ctx.connected_in_run) core.helper_connected();
    auto after = core.run_ended(session, exit, Clock::now() - started);
    if (after.end) co_return;
    if (after.reason) down(*after.reason);
    target = after.target;
    if (!after.pause) continue;
    if (after.restarting)
      ZV_WARN(
          kHelperLinkLog, "помощник буфера перезапускается",
          lg::text("reason", after.reason.value_or("")), lg::field("session_id", session),
          lg::field("pause_ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(*after.pause).count()));
    // The pause ends at its time or at the first session event, whichever comes first.
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(*after.pause);
    auto got =
        co_await (ctx.events->async_receive() || runtime::timer_until(until) || wait_stopped(stop));
    if (got.index() == 2) co_return;
    std::optional<clip::HelperSessionEvent> event;
    bool closed = false;
    if (got.index() == 0) {
      auto& n = std::get<0>(got);
      if (n)
        event = helper_event(*n);
      else
        closed = true;
    }
    target = clip::HelperSupervisorCore::pause_ended(
        session, event, ctx.sessions->active_console_session(), closed);
    if (closed) co_return;
  }
}

std::expected<runtime::EdgeThread, runtime::RuntimeError> start_clip_forwarder(
    std::shared_ptr<clip::ClipLinkState> link, std::shared_ptr<HelperSenderSlot> slot) {
  return runtime::EdgeThread::start(
      runtime::EdgeThreadOptions{.name = "zv-clip-helper-in"}, [link, slot](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto r = link->requests->recv(stop);
          if (r.status == runtime::RecvStatus::closed) return;
          if (!r) continue;
          const bool data_request = r->head.kind == clip::helper::kDataRequest;
          std::shared_ptr<HelperFrames> sender;
          {
            std::lock_guard lock(slot->mu);
            sender = slot->sender;
          }
          bool sent = false;
          if (sender) sent = static_cast<bool>(sender->try_send(encode_frame(ipc::IpcMsg{*r})));
          if (sent || !data_request) continue;
          ZV_INFO(kHelperLinkLog, "clipboard: запрос без помощника буфера отклонён (0x0110)",
                  lg::text("direction", "to_client"), lg::text("outcome", "no_helper"));
          ipc::ClipMessage e;
          e.head.kind = clip::hub::kRequestError;
          e.head.w2 = kHelperRefusedCode;
          (void)link->messages->try_send(std::move(e));
        }
      });
}

std::expected<runtime::EdgeThread, runtime::RuntimeError> clip_helper_link(ClipHelperContext& ctx) {
  ctx.link->supervised = true;
  report_helper_down(*ctx.link, "помощник буфера ещё не запущен");
  return start_clip_forwarder(ctx.link, ctx.slot);
}

}  // namespace zv::host::agent_proc

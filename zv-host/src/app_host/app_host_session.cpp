#include "app_host/app_host_session.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/control/frame.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::app_host {
namespace {

namespace lg = app::log;
namespace asio = boost::asio;
using namespace runtime::operators;
using zv::control::ControlErrorCode;
using zv::control::Reply;
constexpr std::string_view kSessionLog = "zv_host::app_host";
constexpr std::uint32_t kNoConsoleSessionId = 0xFFFFFFFFu;

// Queues one reply; false when standard output is gone (closed queue, or no room for 5 s).
// A reply without a line form is dropped by the encoder and counts as sent. The wait for
// room blocks, so it runs on the blocking pool.
runtime::Task<bool> send_line(AppHostSession& s, const Reply& reply) {
  const auto sent = co_await runtime::run_blocking(
      [&] { return zv::control::app_host_encode_line(reply, *s.out); });
  co_return sent != zv::control::LineSend::Closed;
}

Reply error_reply(std::uint32_t id, ControlErrorCode code, std::string_view message) {
  return Reply(zv::control::control_error(id, code, message));
}

// What one line asks for: none to go on, or the reason to end.
runtime::Task<std::optional<AppHostStopReason>> handle_line(AppHostSession& s,
                                                            std::string_view line) {
  auto parsed = zv::control::parse_ctl_line(line);
  if (std::holds_alternative<zv::control::NotControlLine>(parsed)) {
    ZV_DEBUG(kSessionLog, "режим приложения: строка stdin без ZVCTL — пропущена");
    co_return std::nullopt;
  }
  if (std::holds_alternative<zv::control::Quit>(parsed)) co_return AppHostStopReason::Quit;
  std::optional<Reply> reply;
  if (auto* refused = std::get_if<zv::control::ErrorRecord>(&parsed)) {
    if (refused->code == ControlErrorCode::Denied)
      ZV_WARN(kSessionLog, "режим приложения: команда T2 по stdio — denied",
              lg::text("request", refused->request_name.value_or("?")));
    reply.emplace(std::move(*refused));
  } else {
    auto& request = std::get<zv::control::Request>(parsed);
    const std::uint32_t id = zv::control::request_id(request);
    if (std::holds_alternative<zv::control::GetStatus>(request)) {
      reply.emplace(zv::control::Status{id, s.hub->build_status_report()});
    } else if (auto* d = std::get_if<zv::control::DisconnectClient>(&request)) {
      const std::uint64_t session = d->session;
      auto completion = s.hub->request_session_disconnect(session);
      if (!completion) {
        reply.emplace(error_reply(id, ControlErrorCode::NotFound, "сессия не найдена"));
      } else {
        // The entry's removal ends the completion; the session closes itself when asked.
        const auto ended =
            co_await runtime::wait_at_most(kDisconnectWait, (*completion)->async_receive());
        std::string_view outcome = "closed";
        if (!ended) {
          s.hub->force_close_session(session);
          outcome = "forced";
        }
        ZV_INFO(kSessionLog, "режим приложения: клиент отключён пользователем хоста",
                lg::text("request", "DisconnectClient"), lg::field("session", session),
                lg::text("outcome", outcome));
        reply.emplace(zv::control::Disconnected{id, session});
      }
    } else {
      ZV_WARN(kSessionLog, "режим приложения: команда вне stdio-контракта — denied",
              lg::text("request", zv::control::request_name(request)));
      reply.emplace(error_reply(id, ControlErrorCode::Denied, zv::control::kDeniedText));
    }
  }
  if (!co_await send_line(s, *reply)) co_return AppHostStopReason::StdoutClosed;
  co_return std::nullopt;
}

struct Tick {};
// A line (none: the stdin queue is closed), an event of the hub, or a tick.
using LoopInput = std::variant<std::optional<StdinLine>, service::HubEvent, Tick>;
using LoopInputs = runtime::Channel<LoopInput>;

runtime::Task<void> pump_lines(std::shared_ptr<StdinQueue> lines, std::shared_ptr<LoopInputs> to) {
  for (;;) {
    auto got = co_await lines->async_receive();
    LoopInput input{std::optional<StdinLine>()};
    if (got) input = LoopInput(std::optional<StdinLine>(std::move(*got)));
    const auto sent = co_await to->async_send(std::move(input));
    if (!got || !sent) co_return;
  }
}

runtime::Task<void> pump_events(std::shared_ptr<service::EventSubscription> events,
                                std::shared_ptr<LoopInputs> to) {
  for (;;) {
    // A lag report is an event of its own (Lagged with the count); the end of the broadcast
    // (the hub gone) ends the forwarding.
    auto event = co_await events->async_receive();
    if (!event) co_return;
    LoopInput input{std::move(*event)};
    const auto sent = co_await to->async_send(std::move(input));
    if (!sent) co_return;
  }
}

runtime::Task<void> pump_ticks(std::shared_ptr<LoopInputs> to) {
  for (;;) {
    LoopInput input{Tick{}};
    const auto sent = co_await to->async_send(std::move(input));
    if (!sent) co_return;
    co_await runtime::timer(kControlTick);
  }
}

}  // namespace

std::string_view stop_reason_word(AppHostStopReason r) noexcept {
  switch (r) {
    case AppHostStopReason::Quit:
      return "quit";
    case AppHostStopReason::StdinEof:
      return "stdin_eof";
    case AppHostStopReason::StdoutClosed:
      return "stdout_closed";
    case AppHostStopReason::ServiceStarted:
      return "service_started";
    case AppHostStopReason::Stopped:
      return "stopped";
  }
  return "stopped";
}

zv::control::HelloAck app_host_initial_state(std::uint32_t own_session,
                                             std::optional<std::uint32_t> console_session) {
  zv::control::HelloAck ack;
  ack.id = 0;
  ack.level = zv::control::AccessLevel::T1;
  ack.caller_session = own_session;
  if (console_session && *console_session != 0 && *console_session != kNoConsoleSessionId)
    ack.console_session = console_session;
  ack.mode = zv::control::HostMode::App;
  return ack;
}

runtime::Task<AppHostStopReason> run_app_host_control(AppHostSession& s) {
  auto events = s.hub->subscribe_events();
  if (!co_await send_line(s, Reply(s.hello))) co_return AppHostStopReason::StdoutClosed;
  // The three sources feed one queue of one slot, each through a task of its own, so that no
  // line or event taken from its source is lost to a race, and none is taken while the loop
  // handles the one before.
  auto inputs = std::make_shared<runtime::Channel<LoopInput>>(1);
  const auto strand = runtime::make_strand(co_await asio::this_coro::executor);
  auto reason = co_await runtime::with_task_scope(
      strand, [&](runtime::TaskScope& scope) -> runtime::Task<AppHostStopReason> {
        scope.spawn(pump_lines(s.lines, inputs));
        scope.spawn(pump_events(events, inputs));
        scope.spawn(pump_ticks(inputs));
        for (;;) {
          auto next = co_await inputs->async_receive();
          if (!next) co_return AppHostStopReason::StdinEof;
          LoopInput input = std::move(*next);
          if (std::holds_alternative<Tick>(input)) {
            if (s.stop->is_set()) co_return AppHostStopReason::Stopped;
            s.hub->poll_encoder_status();
            continue;
          }
          if (auto* event = std::get_if<service::HubEvent>(&input)) {
            if (!co_await send_line(s, *event)) co_return AppHostStopReason::StdoutClosed;
            continue;
          }
          auto& got = std::get<std::optional<StdinLine>>(input);
          if (!got || std::holds_alternative<StdinEof>(*got)) co_return AppHostStopReason::StdinEof;
          if (std::holds_alternative<StdinRejected>(*got)) {
            ZV_WARN(kSessionLog, "режим приложения: строка stdin длиннее предела или не UTF-8");
            if (!co_await send_line(
                    s, error_reply(0, ControlErrorCode::BadRequest, zv::control::kBadRequestText)))
              co_return AppHostStopReason::StdoutClosed;
            continue;
          }
          auto& text = std::get<StdinText>(*got).text;
          auto end = co_await handle_line(s, zv::control::view_of(text));
          zv::control::wipe_string(text);
          if (end) co_return *end;
        }
      });
  co_return reason;
}

runtime::Task<AppHostStopReason> run_app_host_service_watch(AppHostSession& s) {
  for (;;) {
    if (s.stop->is_set()) co_return AppHostStopReason::Stopped;
    const auto state = co_await runtime::run_blocking([&] {
      try {
        return s.service_state();
      } catch (const std::exception&) {
        return service_ctl::HostServiceState::Unknown;  // tried again at the next tick
      }
    });
    if (state == service_ctl::HostServiceState::StartPending ||
        state == service_ctl::HostServiceState::Running)
      co_return AppHostStopReason::ServiceStarted;
    co_await runtime::timer(s.service_period);
  }
}

runtime::Task<std::size_t> close_viewer_sessions(service::ControlHub& hub,
                                                 std::chrono::steady_clock::duration limit) {
  std::vector<std::pair<std::uint64_t, service::StopCompletion>> asked;
  for (const auto& client : hub.registry().active_sessions())
    if (auto completion = hub.request_session_disconnect(client.session))
      asked.emplace_back(client.session, std::move(*completion));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t forced = 0;
  for (auto& [id, completion] : asked) {
    const auto left = deadline - std::chrono::steady_clock::now();
    bool ended = false;
    if (left > std::chrono::steady_clock::duration::zero())
      ended = (co_await runtime::wait_at_most(left, completion->async_receive())).has_value();
    else
      ended = completion->try_recv().status == runtime::RecvStatus::closed;
    if (!ended) {
      hub.force_close_session(id);
      ++forced;
    }
  }
  co_return forced;
}

runtime::Task<AppHostStopReason> run_app_host_session(AppHostSession s) {
  auto first = co_await (run_app_host_control(s) || run_app_host_service_watch(s));
  const AppHostStopReason reason = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  // The reading thread ends at its next line once nobody takes them.
  s.lines->close();
  ZV_INFO(kSessionLog, "режим приложения: штатная остановка",
          lg::text("reason", stop_reason_word(reason)));
  if (reason != AppHostStopReason::Stopped)
    (void)co_await close_viewer_sessions(*s.hub, kViewerCloseWait);
  s.stop->set();
  co_return reason;
}

runtime::Task<void> app_host_watch_ctrl_c(std::shared_ptr<runtime::StopSignals> signals,
                                          std::shared_ptr<StopFlag> stop) {
  try {
    (void)co_await signals->wait();
  } catch (const std::exception&) {
    co_return;
  }
  stop->set();
}

}  // namespace zv::host::app_host

#include "service/control_pipe/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <random>
#include <utility>
#include <variant>

#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {
namespace {

namespace asio = boost::asio;
namespace ctl = zv::control;
namespace lg = app::log;
using namespace runtime::operators;
constexpr std::string_view kLog = "zv_host::service::control_pipe";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view level_word(ctl::AccessLevel level) {
  return ctl::wire_name(level);
}

// The first frame, decoded before the caller is known.
runtime::Task<std::expected<RequestItem, ctl::FrameError>> read_first_request(
    ControlSocket& socket) {
  auto value = co_await read_control_frame(socket);
  if (!value) co_return std::unexpected(value.error());
  co_return ctl::decode_request_and_wipe(std::move(*value), std::nullopt);
}

struct Connection {
  ControlSocket socket;
  SidSlot slot;
  ConnectionDeps deps;
  ConnectionContext ctx;
  std::minstd_rand random{std::random_device{}()};

  // Steps before the main loop; false closes the connection.
  runtime::Task<bool> greet() {
    ControlClock& clock = *deps.clock;
    auto first =
        co_await (read_first_request(socket) || clock.sleep_until(clock.now() + kHelloDeadline));
    if (first.index() == 1) {
      ZV_WARN(kLog, "канал службы: Hello не пришёл за 5 с — закрываю");
      co_return false;
    }
    auto& got = std::get<0>(first);
    if (!got) {
      ZV_WARN(kLog, "канал службы: первый кадр отвергнут — закрываю",
              lg::text("category", ctl::frame_error_category(got.error())));
      co_return false;
    }
    if (!*got) {
      ZV_WARN(kLog, "канал службы: первый кадр не Hello — закрываю",
              lg::text("code", ctl::wire_name(got->error().code)));
      co_return false;
    }
    const ctl::Request& request = **got;
    if (!std::holds_alternative<ctl::Hello>(request)) {
      ZV_WARN(kLog, "канал службы: запрос до Hello — закрываю",
              lg::text("request", ctl::request_name(request)));
      co_return false;
    }

    // The caller, as the kernel knows it.
    auto identity = identify_pipe_client(socket.native_handle(), *deps.sessions);
    if (!identity) {
      ZV_WARN(kLog, "канал службы: токен клиента не прочитан — закрываю");
      co_return false;
    }
    ctx.identity = *identity;
    const auto served = deps.hub->served_session();
    const auto level = assign_access_level(*identity, served);
    if (!level) {
      ZV_WARN(kLog, "канал службы: анонимный, ниже Medium или не интерактивный — закрываю",
              lg::field("pid", identity->pid), lg::text("sid", identity->sid),
              lg::field("il", identity->integrity_rid),
              lg::field("impersonation", identity->impersonation_level));
      co_return false;
    }
    // The per-user slot was taken when the connection was accepted.
    ctx.level = *level;
    ctx.info = ctl::HelloConnectionInfo{*level, identity->session_id, served};

    ctx.hello_state = ctl::kHelloWaiting;
    auto outcome = ctl::handle_hello(ctx.hello_state, request, ctx.info);
    if (outcome.kind == ctl::HelloOutcome::Kind::Ack && outcome.reply) {
      if (auto* ack = std::get_if<ctl::HelloAck>(&*outcome.reply)) {
        ack->mode = deps.hub->mode.get();
        ack->service_version = ctx.version;
      }
      if (!co_await write_control_reply(socket, *outcome.reply, clock)) co_return false;
      ZV_INFO(kLog, "канал службы: клиент подключился", lg::field("pid", identity->pid),
              lg::text("sid", identity->sid), lg::field("session", identity->session_id),
              lg::text("level", level_word(*level)),
              lg::text("client", std::get<ctl::Hello>(request).client));
      co_return true;
    }
    ZV_WARN(kLog, "канал службы: Hello отвергнут (версия) — закрываю",
            lg::field("pid", identity->pid), lg::text("sid", identity->sid));
    if (outcome.reply) (void)co_await write_control_reply(socket, *outcome.reply, clock);
    co_return false;
  }

  // Writes what the level lets through; false when a write failed.
  runtime::Task<bool> forward(ctl::Reply reply) {
    auto shown = filter_reply_for_level(std::move(reply), ctx.level);
    if (!shown) co_return true;
    co_return co_await write_control_reply(socket, *shown, *deps.clock);
  }

  runtime::Task<void> serve(runtime::TaskScope& scope) {
    ControlClock& clock = *deps.clock;
    auto requests = std::make_shared<runtime::Channel<RequestItem>>(1);
    scope.spawn(read_control_requests(socket, requests, ctx.level));

    auto last_request = clock.now();
    auto window_start = last_request;
    std::uint32_t window_count = 0;
    using EventResult = EventSubscription::Result;
    for (;;) {
      std::optional<runtime::RecvResult<RequestItem>> item;
      std::optional<EventResult> event;
      // What is ready now, looked at in a random order so that neither source starves.
      const bool events_first = ctx.subscription && (random() & 1) != 0;
      if (events_first) {
        if (auto e = ctx.subscription->try_recv(); e.status != runtime::RecvStatus::empty)
          event = std::move(e);
      }
      if (!event) {
        if (auto r = requests->try_recv(); r.status != runtime::RecvStatus::empty)
          item = std::move(r);
      }
      if (!event && !item && ctx.subscription && !events_first) {
        if (auto e = ctx.subscription->try_recv(); e.status != runtime::RecvStatus::empty)
          event = std::move(e);
      }
      if (!event && !item) {
        if (ctx.subscription) {
          auto sub = ctx.subscription;  // kept alive while it is waited on
          auto r = co_await (requests->async_receive() || sub->async_receive());
          if (r.index() == 0)
            item = std::move(std::get<0>(r));
          else
            event = std::move(std::get<1>(r));
        } else {
          auto r =
              co_await (requests->async_receive() || clock.sleep_until(last_request + kIdleLimit));
          if (r.index() == 1) {
            ZV_INFO(kLog, "канал службы: 60 с без запросов и подписки — закрываю",
                    lg::text("sid", ctx.identity.sid));
            co_return;
          }
          item = std::move(std::get<0>(r));
        }
      }

      if (event) {
        if (event->status == runtime::RecvStatus::closed) {
          ctx.subscription.reset();
          continue;
        }
        if (event->status != runtime::RecvStatus::value) continue;
        if (!co_await forward(std::move(*event->item))) co_return;
        continue;
      }

      if (item->status != runtime::RecvStatus::value) co_return;  // the reader has ended
      const auto t = clock.now();
      last_request = t;
      if (t >= window_start && t - window_start < std::chrono::seconds(1)) {
        if (++window_count > kRequestsPerWindow) {
          ZV_WARN(kLog, "канал службы: больше 20 запросов/с — закрываю",
                  lg::text("sid", ctx.identity.sid), lg::field("limit", kRequestsPerWindow));
          co_return;
        }
      } else {
        window_start = t;
        window_count = 1;
      }
      RequestOutcome outcome = co_await deps.dispatch->handle(std::move(*item->item), ctx);
      if (outcome.close) {
        if (outcome.reply) (void)co_await write_control_reply(socket, *outcome.reply, clock);
        co_return;
      }
      if (outcome.reply && !co_await forward(std::move(*outcome.reply))) co_return;
    }
  }
};

}  // namespace

std::optional<ctl::Reply> filter_reply_for_level(ctl::Reply reply, ctl::AccessLevel level) {
  if (level != ctl::AccessLevel::T0) return reply;
  if (std::holds_alternative<ctl::ClientConnected>(reply) ||
      std::holds_alternative<ctl::ClientDisconnected>(reply) ||
      std::holds_alternative<ctl::PinAttemptsFailed>(reply) ||
      std::holds_alternative<ctl::FilesReceived>(reply))
    return std::nullopt;
  if (auto* status = std::get_if<ctl::Status>(&reply)) status->report.clients.clear();
  return reply;
}

runtime::Task<bool> write_control_reply(ControlSocket& socket, const ctl::Reply& reply,
                                        ControlClock& clock) {
  auto frame = ctl::encode_control_frame(reply);
  if (!frame) {
    ZV_ERROR(kLog, "ответ канала службы не кодируется",
             lg::text("category", ctl::frame_error_category(frame.error())));
    co_return false;
  }
  const auto deadline = clock.now() + kWriteDeadline;
  auto r =
      co_await (asio::async_write(socket, asio::buffer(frame->data(), frame->size()), kTuple) ||
                clock.sleep_until(deadline));
  ctl::wipe_and_free_bytes(*frame);
  if (r.index() == 1) {
    ZV_WARN(kLog, "канал службы: клиент не читает 5 с — закрываю");
    co_return false;
  }
  const auto [ec, written] = std::get<0>(r);
  (void)written;
  if (ec) {
    ZV_DEBUG(kLog, "канал службы: запись не удалась", lg::text("error", ec.message()));
    co_return false;
  }
  co_return true;
}

runtime::Task<void> read_control_requests(ControlSocket& socket,
                                          std::shared_ptr<runtime::Channel<RequestItem>> requests,
                                          ctl::AccessLevel level) {
  struct CloseAtEnd {
    runtime::Channel<RequestItem>& ch;
    ~CloseAtEnd() { ch.close(); }
  } close_at_end{*requests};
  for (;;) {
    auto value = co_await read_control_frame(socket);
    if (!value) {
      // Cancelled by the connection's close: nothing to report.
      if (value.error().source.value() == ECANCELED) co_return;
      if (value.error().eof)
        ZV_DEBUG(kLog, "канал службы: клиент закрыл соединение");
      else
        ZV_WARN(kLog, "канал службы: кадр отвергнут — закрываю",
                lg::text("category", ctl::frame_error_category(value.error())));
      co_return;
    }
    RequestItem item = ctl::decode_request_and_wipe(std::move(*value), level);
    if (!co_await requests->async_send(std::move(item))) co_return;
  }
}

runtime::Task<void> run_control_connection(ControlSocket socket, SidSlot slot,
                                           ConnectionDeps deps) {
  Connection c{std::move(socket), std::move(slot), std::move(deps), {}};
  c.ctx.hub = c.deps.hub;
  c.ctx.version = std::string(ctl::kServiceVersion);
  if (auto report = c.deps.hub->build_status_report(); report.service)
    c.ctx.version = report.service->version;
  if (!co_await c.greet()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  co_await runtime::with_task_scope(runtime::make_strand(executor),
                                    [&](runtime::TaskScope& scope) { return c.serve(scope); });
  ZV_INFO(kLog, "канал службы: соединение закрыто", lg::field("pid", c.ctx.identity.pid),
          lg::text("sid", c.ctx.identity.sid));
}

}  // namespace zv::host::service

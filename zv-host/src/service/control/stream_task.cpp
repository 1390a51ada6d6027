#include "service/control/stream_task.hpp"

#include <algorithm>
#include <random>

#include "service/control/pin_check_task.hpp"
#include "zv/base/clock.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service::control {
namespace {

using namespace runtime::operators;
using SteadyClock = std::chrono::steady_clock;

// One item from one of the task's receivers. The receivers are drained into one queue by a
// forwarding task each, so that the task's wait races a single receive against its timers:
// a receive that loses a race can never have taken an item.
namespace input {
struct Bytes {
  SharedBytes chunk;
};
struct BytesClosed {};
struct Notice {
  AgentNotice notice;
};
struct Disconnect {};
}  // namespace input
using Input = std::variant<input::Bytes, input::BytesClosed, input::Notice, input::Disconnect>;
using Inputs = runtime::Channel<Input>;

// Puts one item into the task's queue, waiting for room. The item is a named local: GCC 12
// destroys a braced temporary passed into a co_await'd call twice.
runtime::Task<bool> put(Inputs& to, Input item) {
  auto sent = co_await to.async_send(std::move(item), boost::asio::use_awaitable);
  co_return static_cast<bool>(sent);
}

// The bytes chunks: backpressure reaches the control I/O through the small queue.
runtime::Task<void> forward_bytes(session::ControlInbound& from, Inputs& to) {
  for (;;) {
    auto r = co_await from.async_receive(boost::asio::use_awaitable);
    if (!r) {
      if (r.status == runtime::RecvStatus::closed) {
        Input closed{input::BytesClosed{}};
        (void)co_await put(to, std::move(closed));
      }
      co_return;
    }
    Input chunk{input::Bytes{std::move(*r)}};
    if (!co_await put(to, std::move(chunk))) co_return;
  }
}

// The agent's notices; a closed notices queue carries nothing more for the task.
runtime::Task<void> forward_notices(AgentNotices& from, Inputs& to) {
  for (;;) {
    auto r = co_await from.async_receive(boost::asio::use_awaitable);
    if (!r) co_return;
    Input notice{input::Notice{std::move(*r)}};
    if (!co_await put(to, std::move(notice))) co_return;
  }
}

// The host user's request; when the handle is gone it never comes.
runtime::Task<void> forward_disconnect(session::DisconnectSignal& from, Inputs& to) {
  for (;;) {
    auto r = co_await from.channel().async_receive(boost::asio::use_awaitable);
    if (!r) co_return;
    if (!*r) continue;  // a change to false is not acted on
    Input request{input::Disconnect{}};
    (void)co_await put(to, std::move(request));
    co_return;
  }
}

}  // namespace

MonoNs process_mono_now() noexcept {
  return zv::mono_now_ns();
}

runtime::Task<ControlOutcome> run_control_stream(ControlSession& session, ControlServices& services,
                                                 session::ControlPort& port, ControlStart start,
                                                 MonoClock clock) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto bytes = start.bytes;
  auto notices = start.notices;
  auto disconnect = start.disconnect;
  ControlStreamCore core(session, services, port, std::move(start));

  auto inputs = std::make_shared<Inputs>(4);
  // A steady instant for a MonoNs deadline.
  auto steady_at = [&](MonoNs due) {
    const MonoNs now = clock();
    return SteadyClock::now() + std::chrono::nanoseconds(due > now ? due - now : 0);
  };

  runtime::Strand strand = runtime::make_strand(executor);
  co_return co_await runtime::with_task_scope(
      strand, [&](runtime::TaskScope& scope) -> runtime::Task<ControlOutcome> {
        if (bytes) scope.spawn(forward_bytes(*bytes, *inputs));
        if (notices) scope.spawn(forward_notices(*notices, *inputs));
        if (disconnect) scope.spawn(forward_disconnect(*disconnect, *inputs));

        // Runs the PIN checks a step asks for, then the actions that follow every step.
        auto settle = [&](StreamStep step) -> runtime::Task<std::optional<ControlOutcome>> {
          while (std::holds_alternative<read::NeedPin>(step)) {
            PinCheckBody body = core.pin_check_body();
            const auto delay =
                co_await verify_pin_blocking(core.pending_pin_check(), services, std::move(body));
            step = core.resume_pin(delay, clock());
          }
          if (auto* ended = std::get_if<ControlOutcome>(&step)) co_return std::move(*ended);
          co_return core.after_action(clock());
        };

        auto handle = [&](Input in) -> StreamStep {
          if (auto* b = std::get_if<input::Bytes>(&in)) return core.on_bytes(b->chunk, clock());
          if (std::holds_alternative<input::BytesClosed>(in)) return core.on_bytes_closed(clock());
          if (auto* n = std::get_if<input::Notice>(&in)) return core.on_notice(n->notice, clock());
          return core.on_disconnect(clock());
        };

        StreamStep first = core.start(clock());
        if (auto ended = co_await settle(std::move(first))) co_return std::move(*ended);

        std::minstd_rand rotation(std::random_device{}());
        auto next_tick = SteadyClock::now();  // the first tick at once
        for (;;) {
          if (auto ended = core.check_ends(clock())) co_return std::move(*ended);

          // Whatever is ready now, in a rotation that starts at a random branch.
          std::optional<StreamStep> step;
          const unsigned first = rotation() % 4;
          for (unsigned i = 0; i < 4 && !step; ++i) {
            switch ((first + i) % 4) {
              case 0:
                if (SteadyClock::now() >= next_tick) {
                  next_tick += kControlTick;
                  if (next_tick <= SteadyClock::now())
                    next_tick = SteadyClock::now() + kControlTick;
                  step = core.on_tick(clock());
                }
                break;
              case 1:
                if (auto due = core.delayed_due(); due && clock() >= *due)
                  step = core.on_delayed(clock());
                break;
              case 2:
                if (auto due = core.idr_deadline(); due && clock() >= *due)
                  step = core.on_idr_deadline(clock());
                break;
              case 3:
                if (auto r = inputs->try_recv()) step = handle(std::move(*r));
                break;
            }
          }

          if (!step) {
            // Nothing is ready: wait for an input or the earliest of the timed branches. One
            // timer serves all three (a disabled branch has no deadline), so a wake-up arms
            // and cancels one timer instead of three.
            const auto delayed = core.delayed_due();
            const auto idr = core.idr_deadline();
            auto until = next_tick;
            if (delayed) until = std::min(until, steady_at(*delayed));
            if (idr) until = std::min(until, steady_at(*idr));
            auto woke = co_await (runtime::timer_until(until) ||
                                  inputs->async_receive(boost::asio::use_awaitable));
            if (woke.index() != 1) continue;  // the timer: the rotation takes what is due
            auto r = std::get<1>(std::move(woke));
            if (!r) continue;
            step = handle(std::move(*r));
          }
          if (auto ended = co_await settle(std::move(*step))) co_return std::move(*ended);
        }
      });
}

}  // namespace zv::host::service::control

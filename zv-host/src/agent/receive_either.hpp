#pragma once
// Waiting on a thread for whichever of two channels delivers first, at most until a
// deadline: the channels' awaitable receives and a timer race on a small io_context that the
// waiting thread runs itself. The first to complete cancels the others; a receive that had
// already taken an item when the cancellation came completes with it, so both results are
// returned and no item is lost.
//
//   ReceiveEither<CaptureEvent, AgentCommand> either;
//   auto r = either.wait(captures, commands, now + 50ms);
//   if (r.first) ... if (r.second) ...   // each a RecvResult: value, closed, stopped
//
// The wait is bounded by its deadline and does not look at a stop token.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "zv/runtime/channel.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::agent {

template <typename A, typename B>
class ReceiveEither {
 public:
  struct Result {
    runtime::RecvResult<A> first;  // `stopped` when the other one or the deadline won
    runtime::RecvResult<B> second;
    bool timed_out() const {
      return first.status == runtime::RecvStatus::stopped &&
             second.status == runtime::RecvStatus::stopped;
    }
  };

  Result wait(runtime::Channel<A>& a, runtime::Channel<B>& b,
              std::chrono::steady_clock::time_point deadline) {
    namespace asio = boost::asio;
    asio::cancellation_signal cancel_a, cancel_b;
    asio::steady_timer timer(ctx_, deadline);
    std::optional<runtime::RecvResult<A>> ra;
    std::optional<runtime::RecvResult<B>> rb;
    auto ex = ctx_.get_executor();
    a.async_receive(asio::bind_cancellation_slot(
        cancel_a.slot(), asio::bind_executor(ex, [&](runtime::RecvResult<A> r) {
          ra = std::move(r);
          if (!rb) cancel_b.emit(asio::cancellation_type::all);
          timer.cancel();
        })));
    b.async_receive(asio::bind_cancellation_slot(
        cancel_b.slot(), asio::bind_executor(ex, [&](runtime::RecvResult<B> r) {
          rb = std::move(r);
          if (!ra) cancel_a.emit(asio::cancellation_type::all);
          timer.cancel();
        })));
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      if (!ra) cancel_a.emit(asio::cancellation_type::all);
      if (!rb) cancel_b.emit(asio::cancellation_type::all);
    });
    ctx_.restart();
    ctx_.run();
    return {std::move(*ra), std::move(*rb)};
  }

 private:
  boost::asio::io_context ctx_{1};
};

}  // namespace zv::host::agent

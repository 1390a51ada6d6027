#pragma once
// Tasks on the run time: Asio C++20 coroutines (`Task<T>` = asio::awaitable<T>) on strands,
// owned by a TaskScope, with the helpers their algorithms are written with.
//
//   using namespace zv::runtime::operators;  // a || b (first_of), a && b
//
//   Task<void> Session::run() {             // on the session's strand
//     scope_.spawn(read_control());          // the scope holds each task's cancellation
//     scope_.spawn(send_keepalives());
//     auto got = co_await wait_at_most(5s, hello_.async_receive());  // "wait for A, at most T"
//     auto which = co_await (bytes_.async_receive() || events_.async_receive() || timer(1s));
//     auto record = co_await run_blocking([&] { return check_pin(pin); });  // blocking pool
//     co_await scope_.close();               // cancels and awaits the tasks, newest first
//   }
//
// Cancelling a task (its scope closing, or it losing `a || b`) ends the operation it waits
// on; its next co_await throws asio's operation_aborted, which ends the task. That exception
// never leaves the run time: the scope takes it as the normal end of a cancelled task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "zv/runtime/first_of.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::runtime {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
// The owner's strand: everything an owner holds is touched only on it.
using Strand = asio::strand<Executor>;

// `a || b` is first_of (first_of.hpp): Asio's own operator of this Boost can reach a finished
// branch's freed cancellation handler. `a && b` stays Asio's.
namespace operators {
using namespace first_of_operators;
using boost::asio::experimental::awaitable_operators::operator&&;
}  // namespace operators

inline Strand make_strand(Runtime& rt) {
  return Strand(Executor(rt.context().get_executor()));
}
inline Strand make_strand(const Executor& ex) {
  return Strand(ex);
}

// Waits `d` on the task's executor (a cancelled wait throws operation_aborted).
Task<void> timer(std::chrono::steady_clock::duration d);
Task<void> timer_until(std::chrono::steady_clock::time_point deadline);

// "Wait for A, at most T": A's result, or nullopt (false for a Task<void>) when T passed
// first; A is then cancelled.
template <typename T>
Task<std::optional<T>> wait_at_most(std::chrono::steady_clock::duration limit, Task<T> a) {
  using namespace operators;
  auto r = co_await (std::move(a) || timer(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
Task<bool> wait_at_most(std::chrono::steady_clock::duration limit, Task<void> a);

// Runs `fn` on the blocking pool and resumes the task with its result. The wait is not cut
// short by cancellation (the call cannot be), so give blocking calls their own deadlines; a
// cancellation that came meanwhile ends the task at its next co_await. The call gets no
// cancellation slot: a signal handed over to the pool could reach it from another thread
// while it ends.
template <typename F>
Task<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.get_executor(), [&fn]() -> Task<R> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}
// The same on the blocking pool of the run time this task runs on.
template <typename F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  asio::thread_pool* pool = Runtime::current_blocking_pool();
  if (!pool) std::terminate();  // only tasks on a run time's workers have a blocking pool
  co_return co_await run_blocking(*pool, std::move(fn));
}

// Ctrl+C and SIGTERM, caught from construction on (a signal that came before the wait is kept
// for it).
class StopSignals {
 public:
  explicit StopSignals(const Executor& ex);
  // The next signal number (SIGINT or SIGTERM).
  Task<int> wait();

 private:
  asio::signal_set set_;
};

// Runs `task` on the run time, on a strand of its own, and waits for its result on the
// calling thread (the process's top-level task, or a test's). Not from a worker of `rt`.
// Everything the task awaits itself, the branches of its `a || b` races included, runs on
// that strand: the workers never run two of its steps at once.
template <typename T>
T block_on(Runtime& rt, Task<T> task) {
  return asio::co_spawn(make_strand(rt), std::move(task), asio::use_future).get();
}

// The tasks of one owner. Each runs on the owner's strand with a cancellation signal the scope
// holds; close() cancels them in the reverse order of their start, awaiting each one's end
// before cancelling the next, so that no task outlives its owner. Only tasks are detached from
// their caller, never from the scope.
class TaskScope {
 public:
  explicit TaskScope(Strand strand);
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  // A scope is closed before it goes. If tasks are still live, they are cancelled and waited
  // for here when the calling thread is not a run-time thread; on a run-time thread waiting
  // could never end, and the process stops with a message instead.
  ~TaskScope();

  const Strand& strand() const noexcept { return strand_; }

  // Starts `task` on the strand. Once close() has begun it starts nothing and returns false.
  bool spawn(Task<void> task);

  // Cancels every live task, newest first, and waits for each to end; the caller's own
  // cancellation does not cut it short. Spawning is refused from here on. A task that is being
  // cancelled cannot begin a co_await until it says so (Asio throws at once otherwise):
  //
  //   co_await asio::this_coro::throw_if_cancelled(false);
  //   co_await scope.close();
  //
  // with_task_scope below does that for a scope that lives as long as one call.
  Task<void> close();

  // Tasks started and not yet ended.
  std::size_t live() const;
  // The first exception other than cancellation that ended one of the tasks.
  std::exception_ptr first_failure() const;

  struct State;

 private:
  Strand strand_;
  std::shared_ptr<State> state_;
};

namespace detail {

// Carries the cancellation of a task into a task it runs on another strand. The caller's
// slot holds a forwarder that hands each signal over to the strand, where the spawned task's
// slot is signalled; the signal lives as long as a forwarder or a handed-over signal needs
// it, so a cancellation that reaches the strand after the task has ended meets a live slot
// (and does nothing).
class StrandCancellation {
 public:
  explicit StrandCancellation(Strand strand);
  // The slot of the task spawned on the strand.
  asio::cancellation_slot slot() const noexcept;
  // Installs the forwarder in `from`, the calling task's slot (nothing when it is not
  // connected).
  void forward_from(asio::cancellation_slot from) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

template <typename R>
using ScopedResult = std::conditional_t<std::is_void_v<R>, void, std::optional<R>>;

// with_task_scope's body and the closing of its scope, on the scope's strand.
template <typename R, typename F>
Task<ScopedResult<R>> run_scoped(Strand strand, F body) {
  TaskScope scope(std::move(strand));
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(scope);
      result = true;
    } else {
      result.emplace(co_await body(scope));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await scope.close();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(result);
}

}  // namespace detail

// Runs `body(scope)` on `strand`, with a scope of its own on the same strand, whatever
// executor the caller runs on: the owner's state and the branches of its races (`a || b`)
// are touched by one worker at a time. However the body ends (a value, an exception, or its
// task being cancelled) the scope is closed before this returns; then the body's result is
// returned or its exception rethrown. Cancelling the calling task cancels the body.
//
//   co_await with_task_scope(strand, [&](TaskScope& scope) -> Task<void> {
//     scope.spawn(reader());
//     co_await writer();
//   });
template <typename F>
requires std::is_invocable_v<F&, TaskScope&>
auto with_task_scope(Strand strand, F body) -> std::invoke_result_t<F&, TaskScope&> {
  using R = typename std::invoke_result_t<F&, TaskScope&>::value_type;
  const detail::StrandCancellation cancellation(strand);
  const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  cancellation.forward_from(caller.slot());
  auto scoped = detail::run_scoped<R>(strand, std::move(body));
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(strand, std::move(scoped),
                            asio::bind_cancellation_slot(cancellation.slot(), asio::use_awaitable));
  } else {
    co_return std::move(*co_await asio::co_spawn(
        strand, std::move(scoped),
        asio::bind_cancellation_slot(cancellation.slot(), asio::use_awaitable)));
  }
}

}  // namespace zv::runtime

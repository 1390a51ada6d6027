/*
 * Timers, signal waits, cancellation passed between strands, and a scope that owns a group of
 * tasks, built on Boost.Asio coroutines. TaskScope::spawn lists an entry and starts the task from
 * the strand; when the task ends, its completion handler unlists the entry and sends one value on
 * the entry's channel. close() and the destructor refuse new tasks, then cancel the live ones
 * newest first, waiting for each before cancelling the next. The mutex guards the list, the flags
 * and the first failure, while the signals belong to the strand.
 */
#include "zv/runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "exception_text.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/diagnostics.hpp"
#include "zv/runtime/task_clock.hpp"

namespace zv::runtime {
namespace {

constexpr std::string_view kTaskTarget = "zv_runtime::task";
// How long a scope dropped off the run time waits for its tasks before it gives up.
constexpr auto kDropWait = std::chrono::seconds(10);

// `ep` must not be null, as rethrowing a null pointer is undefined; the callers test it first.
bool is_cancellation(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

Task<void> timer(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> timer_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}

Task<bool> wait_at_most(std::chrono::steady_clock::duration limit, Task<void> a) {
  using namespace operators;
  // The side that finishes first cancels the other. Index 0 means `a` won, 1 that the limit ran
  // out.
  auto r = co_await (std::move(a) || timer(limit));
  co_return r.index() == 0;
}

namespace detail {

// Shared with the forwarding handler and the work it dispatches, so the signal outlives the
// StrandCancellation object while either is left.
struct StrandCancellation::State {
  explicit State(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;  // emitted on the strand only
};

namespace {

// Sits in the calling task's slot.
class ForwardCancellation {
 public:
  explicit ForwardCancellation(std::shared_ptr<StrandCancellation::State> to) noexcept
      : to_(std::move(to)) {}
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    // The calling task may be on another thread, so the emit goes through the strand; it runs at
    // once if already there. The captured copy keeps the state alive until then.
    asio::dispatch(to_->strand, [to = to_, type] { to->signal.emit(type); });
  }

 private:
  std::shared_ptr<StrandCancellation::State> to_;
};

}  // namespace

StrandCancellation::StrandCancellation(Strand strand)
    : state_(std::make_shared<State>(std::move(strand))) {}

asio::cancellation_slot StrandCancellation::slot() const noexcept {
  return state_->signal.slot();
}

void StrandCancellation::forward_from(asio::cancellation_slot from) const {
  // An unconnected slot cannot hold a handler. In a connected one this replaces the handler
  // already there.
  if (from.is_connected()) from.emplace<ForwardCancellation>(state_);
}

}  // namespace detail

// The signals are registered here, not in wait(), so one that arrives before the wait is queued
// for it instead of ending the process.
StopSignals::StopSignals(const Executor& ex) : set_(ex, SIGINT, SIGTERM) {}

Task<int> StopSignals::wait() {
  co_return co_await set_.async_wait(asio::use_awaitable);
}

// Held by shared_ptr in the posted work and the completion handlers, so it can outlive the scope.
struct TaskScope::State {
  struct Entry {
    asio::cancellation_signal signal;  // used on the strand only
    // Room for one value, so the end is recorded even if nobody is waiting yet.
    Channel<char> ended{1};
    bool cancel_requested = false;  // under the state's mutex
  };

  // The entry leaves `live` before the value is sent, so whoever was waiting no longer finds it
  // counted. Cancellation is not a failure, and only the first real failure is kept. The sink is
  // called outside the lock.
  void finished(const std::shared_ptr<Entry>& e, const std::exception_ptr& ep) {
    {
      std::lock_guard lk(mutex);
      if (ep && !is_cancellation(ep) && !failure) failure = ep;
      std::erase(live, e);
    }
    if (ep && !is_cancellation(ep))
      diagnostic(DiagnosticLevel::warn, kTaskTarget, "задача завершилась исключением",
                 exception_text(ep));
    e->ended.try_send('\0');
  }

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> live;  // in the order of start
  bool closing = false;
  std::exception_ptr failure;
};

namespace {

using Entry = TaskScope::State::Entry;

// The task's completion handler; a handler destroyed unrun (its context went away) still
// reports the end, so nobody waits for a task that can no longer run.
class Ended {
 public:
  Ended(std::shared_ptr<TaskScope::State> s, std::shared_ptr<Entry> e)
      : state_(std::move(s)), entry_(std::move(e)) {}
  Ended(Ended&& other) noexcept = default;
  Ended& operator=(Ended&&) = delete;
  // A moved-from handler has a null entry, so only the final holder reports.
  ~Ended() {
    if (entry_) state_->finished(entry_, nullptr);
  }
  void operator()(std::exception_ptr ep) {
    // Emptying entry_ keeps the destructor from reporting the same end twice.
    auto e = std::move(entry_);
    state_->finished(e, ep);
  }
  TaskScope::State& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<TaskScope::State> state_;
  std::shared_ptr<Entry> entry_;
};

// Cancels one task on the strand (where its cancellation slot is used).
void cancel_on_strand(const Strand& strand, const std::shared_ptr<TaskScope::State>& state,
                      const std::shared_ptr<Entry>& e) {
  asio::post(strand, [state, e] {
    {
      std::lock_guard lk(state->mutex);
      // Another thread can see the entry in `live` before spawn has posted its start. The emit
      // then finds an empty slot and is lost, and this flag stops the task from starting.
      e->cancel_requested = true;
    }
    e->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

TaskScope::TaskScope(Strand strand)
    : strand_(std::move(strand)), state_(std::make_shared<State>()) {}

TaskScope::~TaskScope() {
  std::vector<std::shared_ptr<Entry>> tasks;
  {
    std::lock_guard lk(state_->mutex);
    state_->closing = true;
    tasks = state_->live;
  }
  if (tasks.empty()) return;
  // Blocking here could hold up the very thread the tasks need in order to end.
  if (Runtime::on_runtime_thread() || strand_.running_in_this_thread()) {
    std::fputs(
        "zv-runtime: владелец задач уничтожен с живыми задачами на потоке run time; "
        "сначала co_await close()\n",
        stderr);
    std::abort();
  }
  // One deadline for the whole loop: the tasks share the ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + kDropWait;
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    cancel_on_strand(strand_, state_, *it);
    if ((*it)->ended.recv(deadline).status == RecvStatus::timed_out) {
      std::fputs("zv-runtime: задачи владельца не завершились после отмены\n", stderr);
      std::abort();
    }
  }
}

// Returns false once the scope is closing; the task is then destroyed without having run.
bool TaskScope::spawn(Task<void> task) {
  auto e = std::make_shared<Entry>();
  {
    std::lock_guard lk(state_->mutex);
    if (state_->closing) return false;
    // Listed before the post, so a close() from now on waits for this task too.
    state_->live.push_back(e);
  }
  // Started from the strand, so the slot is set up where it is later signalled.
  asio::post(strand_,
             [strand = strand_, e, ended = Ended(state_, e), task = std::move(task)]() mutable {
               bool cancelled = false;
               {
                 std::lock_guard lk(ended.state().mutex);
                 cancelled = e->cancel_requested;
               }
               if (cancelled) return ended(nullptr);  // cancelled before it began
               asio::co_spawn(strand, std::move(task),
                              asio::bind_cancellation_slot(e->signal.slot(), std::move(ended)));
             });
  return true;
}

Task<void> TaskScope::close() {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  // A cancelled caller must still wait for every task, so its awaits stop throwing here, and the
  // receives below get an empty slot to keep its cancellation from ending them. The saved setting
  // is put back at the end.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::shared_ptr<Entry>> tasks;
  {
    std::lock_guard lk(state_->mutex);
    state_->closing = true;
    tasks = state_->live;
  }
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    cancel_on_strand(strand_, state_, *it);
    (void)co_await (*it)->ended.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
}

std::size_t TaskScope::live() const {
  std::lock_guard lk(state_->mutex);
  return state_->live.size();
}

// Null while no task has failed with something other than cancellation.
std::exception_ptr TaskScope::first_failure() const {
  std::lock_guard lk(state_->mutex);
  return state_->failure;
}

}  // namespace zv::runtime

namespace zv::runtime {
namespace {

class SteadyTaskClock final : public TaskClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(time_point deadline) override { co_await timer_until(deadline); }
};

}  // namespace

std::shared_ptr<TaskClock> steady_task_clock() {
  // Created at the first call and shared by all callers; the clock holds no state of its own.
  static const auto clock = std::make_shared<SteadyTaskClock>();
  return clock;
}

}  // namespace zv::runtime

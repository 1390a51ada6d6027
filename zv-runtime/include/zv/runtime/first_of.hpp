#pragma once
// "The first of these awaitables": `first_of(a, b, …)` runs each awaitable as a branch on the
// calling task's executor (its strand), and when one ends with a value it cancels the branches
// still running and waits until every branch has ended; then it returns the winner's value as
// the variant's alternative of that branch (std::monostate for a Task<void>). A branch that
// ends with an exception does not win; when every branch did, the first one's exception is
// thrown. The caller's cancellation is handed on to the branches still running. The caller
// runs on a strand, as tasks do: the branches and the race's own state are kept on it.
//
// Each branch has a cancellation signal of its own that lives until the last branch has ended,
// and a branch is sent a cancellation only while it still runs: nothing is ever emitted into a
// branch that has finished. (Asio's own `a || b` of this Boost emits the cancellation of the
// other branches from a group whose finished branches may already have destroyed what the
// signal reaches: a use after free under load.)
//
// `a || b || c` in zv::runtime::operators is built on it, flattened as Asio's operator is.
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv::runtime {

// What a branch of first_of gives: its value, or std::monostate for a Task<void>.
template <typename T>
using BranchValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <typename Variant, std::size_t N>
class FirstOfState : public std::enable_shared_from_this<FirstOfState<Variant, N>> {
 public:
  using Executor = boost::asio::any_io_executor;

  explicit FirstOfState(Executor ex) : ex_(std::move(ex)) {}

  // Runs on the caller's executor once the caller is suspended: the branches start here.
  template <typename Handler, typename... T>
  void start(Handler handler, boost::asio::awaitable<T>... tasks) {
    auto parent = boost::asio::get_associated_cancellation_slot(handler);
    waiter_.emplace(std::move(handler));
    if (parent.is_connected()) {
      parent_ = parent;
      // The caller's cancellation may come from another thread: it is handed on on the strand.
      parent.assign([weak = this->weak_from_this(), ex = ex_](boost::asio::cancellation_type t) {
        boost::asio::dispatch(ex, [weak, t] {
          if (auto self = weak.lock()) self->cancel_running(t);
        });
      });
    }
    spawn_all(std::index_sequence_for<T...>{}, std::move(tasks)...);
  }

  Variant take() {
    if (winner_) return std::move(*winner_);
    std::rethrow_exception(first_error_);
  }

 private:
  template <std::size_t... I, typename... T>
  void spawn_all(std::index_sequence<I...>, boost::asio::awaitable<T>... tasks) {
    (spawn_one<I>(std::move(tasks)), ...);
  }

  // The branch as it runs: it says it has finished (on the strand, before its completion is
  // even queued), so that no cancellation is emitted into it from then on. A value comes in an
  // optional: the completion of a branch that threw has no value to make.
  template <std::size_t I, typename T>
  static boost::asio::awaitable<std::optional<BranchValue<T>>> tracked(
      std::shared_ptr<FirstOfState> self, boost::asio::awaitable<T> task) {
    struct Finished {
      FirstOfState* s;
      ~Finished() { s->running_[I] = false; }
    } finished{self.get()};
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(task);
    }
  }

  template <std::size_t I, typename T>
  void spawn_one(boost::asio::awaitable<T> task) {
    auto self = this->shared_from_this();
    running_[I] = true;
    boost::asio::co_spawn(
        ex_, tracked<I, T>(self, std::move(task)),
        boost::asio::bind_cancellation_slot(
            signals_[I].slot(), [self](std::exception_ptr e, std::optional<BranchValue<T>> value) {
              self->template ended<I>(e, std::move(value));
            }));
  }

  template <std::size_t I, typename V>
  void ended(std::exception_ptr e, std::optional<V> value) {
    running_[I] = false;
    // Decided before any cancellation goes out: a branch that ended meanwhile (on another
    // thread, or inside the emit) cannot make the caller resume twice.
    const bool last = left_.fetch_sub(1) == 1;
    bool won = false;
    {
      std::lock_guard lock(mutex_);
      if (!winner_) {
        if (!e && value) {
          winner_.emplace(std::in_place_index<I>, std::move(*value));
          won = true;
        } else if (!first_error_) {
          first_error_ = e;
        }
      }
    }
    if (won) cancel_running(boost::asio::cancellation_type::terminal);
    if (last) finish();
  }

  void cancel_running(boost::asio::cancellation_type t) {
    for (std::size_t i = 0; i < N; ++i)
      if (running_[i]) signals_[i].emit(t);
  }

  // Every branch has ended: the caller resumes, after the last branch's own steps are done.
  void finish() {
    if (parent_.is_connected()) parent_.clear();
    if (!waiter_) return;
    boost::asio::post(ex_, [self = this->shared_from_this(), w = std::move(*waiter_)]() mutable {
      std::move(w)();
    });
    waiter_.reset();
  }

  Executor ex_;
  std::array<boost::asio::cancellation_signal, N> signals_;
  std::array<std::atomic<bool>, N> running_{};
  std::atomic<std::size_t> left_{N};
  std::mutex mutex_;  // the winner's choice, for a caller whose branches run on several threads
  std::optional<Variant> winner_;
  std::exception_ptr first_error_;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  boost::asio::cancellation_slot parent_;
};

template <typename Out, typename In, std::size_t... I>
Out widen(In&& in, std::index_sequence<I...>) {
  std::optional<Out> out;
  ((in.index() == I ? (out.emplace(std::in_place_index<I>, std::get<I>(std::move(in))), 0) : 0),
   ...);
  return std::move(*out);
}

}  // namespace detail

template <typename... T>
boost::asio::awaitable<std::variant<BranchValue<T>...>> first_of(
    boost::asio::awaitable<T>... tasks) {
  static_assert(sizeof...(T) >= 1, "first_of of nothing");
  using Result = std::variant<BranchValue<T>...>;
  using State = detail::FirstOfState<Result, sizeof...(T)>;
  auto state = std::make_shared<State>(co_await boost::asio::this_coro::executor);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) { state->start(std::move(handler), std::move(tasks)...); },
      boost::asio::use_awaitable);
  co_return state->take();
}

namespace first_of_operators {

template <typename T, typename U>
boost::asio::awaitable<std::variant<BranchValue<T>, BranchValue<U>>> operator||(
    boost::asio::awaitable<T> a, boost::asio::awaitable<U> b) {
  return first_of(std::move(a), std::move(b));
}

// A race on the left is flattened: (a || b) || c gives a variant of three.
template <typename... T, typename U>
boost::asio::awaitable<std::variant<T..., BranchValue<U>>> operator||(
    boost::asio::awaitable<std::variant<T...>> a, boost::asio::awaitable<U> b) {
  using Out = std::variant<T..., BranchValue<U>>;
  auto r = co_await first_of(std::move(a), std::move(b));
  if (r.index() == 1) co_return Out(std::in_place_index<sizeof...(T)>, std::move(std::get<1>(r)));
  co_return detail::widen<Out>(std::move(std::get<0>(r)), std::index_sequence_for<T...>{});
}

}  // namespace first_of_operators

}  // namespace zv::runtime

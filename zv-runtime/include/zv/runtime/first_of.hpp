#pragma once
// "The first of these awaitables": `first_of(a, b, …)` runs each awaitable as a branch on the
// calling task's executor (its strand), in the written order; the first branch that has a
// value wins at that moment: the branches still running are cancelled, those not yet started
// are never started, and once every started branch has ended the race returns the winner's
// value as the variant's alternative of that branch (std::monostate for a Task<void>). So a
// branch that could end at once (a receive of a queued item) takes nothing after another one
// has won: what it would have taken stays queued. A branch that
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
// `a || b || c` in zv::runtime::operators is one first_of over the three branches.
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
#include <tuple>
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

  // The branch as it runs. The race is decided the moment a branch has its value, on the
  // strand, before its completion is even queued: the branches still running are cancelled
  // then, and a branch not started yet is never started. A branch whose awaitable can end at
  // once (a receive that takes a queued item) thus never takes anything once another branch
  // has won: the item stays where it was. It also says it has finished before its completion
  // is queued, so that no cancellation is emitted into it from then on.
  template <std::size_t I, typename T>
  static boost::asio::awaitable<void> tracked(std::shared_ptr<FirstOfState> self,
                                              boost::asio::awaitable<T> task) {
    struct Finished {
      FirstOfState* s;
      ~Finished() { s->running_[I] = false; }
    } finished{self.get()};
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      self->template decide<I>(std::monostate{});
    } else {
      self->template decide<I>(co_await std::move(task));
    }
  }

  template <std::size_t I, typename T>
  void spawn_one(boost::asio::awaitable<T> task) {
    auto self = this->shared_from_this();
    if (decided()) {
      // Another branch won while the earlier ones were started: this one never runs.
      if (left_.fetch_sub(1) == 1) finish();
      return;
    }
    running_[I] = true;
    boost::asio::co_spawn(
        ex_, tracked<I, T>(self, std::move(task)),
        boost::asio::bind_cancellation_slot(
            signals_[I].slot(), [self](std::exception_ptr e) { self->template ended<I>(e); }));
  }

  bool decided() {
    std::lock_guard lock(mutex_);
    return winner_.has_value();
  }

  // Branch I has its value: the first one wins, and the others still running are cancelled.
  template <std::size_t I, typename V>
  void decide(V&& value) {
    {
      std::lock_guard lock(mutex_);
      if (winner_) return;
      winner_.emplace(std::in_place_index<I>, std::forward<V>(value));
    }
    cancel_running(boost::asio::cancellation_type::terminal, I);
  }

  template <std::size_t I>
  void ended(std::exception_ptr e) {
    running_[I] = false;
    // Counted before anything else: a branch that ended meanwhile (on another thread) cannot
    // make the caller resume twice.
    const bool last = left_.fetch_sub(1) == 1;
    if (e) {
      std::lock_guard lock(mutex_);
      if (!winner_ && !first_error_) first_error_ = e;
    }
    if (last) finish();
  }

  // Every branch still running but `except` (the winner, which is ending by itself).
  void cancel_running(boost::asio::cancellation_type t, std::size_t except = N) {
    for (std::size_t i = 0; i < N; ++i)
      if (i != except && running_[i]) signals_[i].emit(t);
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

namespace detail {
template <typename... T>
using Branches = std::tuple<boost::asio::awaitable<T>...>;

template <typename... T>
boost::asio::awaitable<std::variant<BranchValue<T>...>> run_race(
    std::shared_ptr<Branches<T...>> branches) {
  co_return co_await std::apply([](auto&... t) { return first_of(std::move(t)...); }, *branches);
}
}  // namespace detail

// `a || b || …`: one first_of over every branch, however many `||` joined them. (A race
// nested in another one would decide late: the inner race ends only after its own losers
// have, and meanwhile a branch of the outer race could take a queued item that then belongs
// to nobody.) It is the awaitable of that race; until it is awaited, a further `||` takes its
// branches over, and what is left of it is never started.
template <typename... T>
class [[nodiscard]] Race : public boost::asio::awaitable<std::variant<BranchValue<T>...>> {
 public:
  explicit Race(std::shared_ptr<detail::Branches<T...>> branches)
      : boost::asio::awaitable<std::variant<BranchValue<T>...>>(detail::run_race<T...>(branches)),
        branches_(std::move(branches)) {}

  detail::Branches<T...> take_branches() && { return std::move(*branches_); }

 private:
  std::shared_ptr<detail::Branches<T...>> branches_;
};

template <typename... T>
Race<T...> make_race(detail::Branches<T...> branches) {
  return Race<T...>(std::make_shared<detail::Branches<T...>>(std::move(branches)));
}

template <typename T, typename U>
Race<T, U> operator||(boost::asio::awaitable<T> a, boost::asio::awaitable<U> b) {
  return make_race(std::make_tuple(std::move(a), std::move(b)));
}

template <typename... T, typename U>
Race<T..., U> operator||(Race<T...> a, boost::asio::awaitable<U> b) {
  return make_race(std::tuple_cat(std::move(a).take_branches(), std::make_tuple(std::move(b))));
}

template <typename T, typename... U>
Race<T, U...> operator||(boost::asio::awaitable<T> a, Race<U...> b) {
  return make_race(std::tuple_cat(std::make_tuple(std::move(a)), std::move(b).take_branches()));
}

template <typename... T, typename... U>
Race<T..., U...> operator||(Race<T...> a, Race<U...> b) {
  return make_race(std::tuple_cat(std::move(a).take_branches(), std::move(b).take_branches()));
}

}  // namespace first_of_operators

}  // namespace zv::runtime

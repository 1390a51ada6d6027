#pragma once
// The awaitable side of zv::Channel<T> (see channel.hpp): `async_receive` and `async_send`
// for tasks on the run time.
//
//   asio::awaitable<void> encode_loop(zv::Channel<Frame>& frames) {
//     for (;;) {
//       auto r = co_await frames.async_receive();
//       if (!r) co_return;  // closed (or cancelled)
//       encode(*r);
//     }
//   }
//
// The operations take any Asio completion token; without one they return an
// asio::awaitable. Their handler must have an associated executor (a task's executor, or
// asio::bind_executor): the completion runs there, never inside the sender's call.
// Cancellation through the handler's cancellation slot (a task scope closing, the loser of
// `a || b`) ends a waiting operation with `stopped`; an operation that ends takes its
// cancellation handler out of the slot before its completion runs. A receive that is
// cancelled never loses an item: the item stays in the channel until an operation completes
// with it. The rule holds when the cancellation and the completion run on one strand, which
// is how tasks run.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "zv/runtime/channel.hpp"

namespace zv::runtime {

namespace detail {

// Storage and work tracking shared by the two awaitable operations.
template <typename Handler>
struct OpTraits {
  using DefaultAlloc = boost::asio::recycling_allocator<void>;
  using HandlerAlloc = boost::asio::associated_allocator_t<Handler, DefaultAlloc>;
  using HandlerExecutor = boost::asio::associated_executor_t<Handler>;
  static_assert(!std::is_same_v<HandlerExecutor, boost::asio::system_executor>,
                "a channel operation completes on its handler's executor: bind one");
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const HandlerExecutor&>(), boost::asio::execution::outstanding_work.tracked))>;

  static WorkExecutor work_for(const Handler& h) {
    return boost::asio::prefer(boost::asio::get_associated_executor(h),
                               boost::asio::execution::outstanding_work.tracked);
  }
  template <typename Op>
  using Alloc = typename std::allocator_traits<HandlerAlloc>::template rebind_alloc<Op>;

  template <typename Op, typename... Args>
  static Op* create(const Handler& h, Args&&... args) {
    Alloc<Op> a(boost::asio::get_associated_allocator(h, DefaultAlloc()));
    Op* p = std::allocator_traits<Alloc<Op>>::allocate(a, 1);
    try {
      return ::new (static_cast<void*>(p)) Op(std::forward<Args>(args)...);
    } catch (...) {
      std::allocator_traits<Alloc<Op>>::deallocate(a, p, 1);
      throw;
    }
  }
  template <typename Op>
  static void destroy(Op* p, const Handler& h) noexcept {
    Alloc<Op> a(boost::asio::get_associated_allocator(h, DefaultAlloc()));
    p->~Op();
    std::allocator_traits<Alloc<Op>>::deallocate(a, p, 1);
  }
};

}  // namespace detail

// Installed in the operation's cancellation slot; the channel finds the operation by the
// handler's address, so a late signal for an operation that already ended does nothing.
template <typename T>
class Channel<T>::CancelHandler {
 public:
  explicit CancelHandler(Channel* ch) noexcept : ch_(ch) {}
  void operator()(boost::asio::cancellation_type type) noexcept {
    if (type != boost::asio::cancellation_type::none) ch_->cancel_key(this);
  }

 private:
  Channel* ch_;
};

// What both awaitable operations hold: the handler, the executor's work, the resumption on
// the handler's executor after a wake, and the cancellation handler.
template <typename T>
template <typename Op, typename Handler>
class Channel<T>::AsyncOp : public detail::Waiter {
 public:
  void listen_for_cancellation() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) cancel_key = &slot.template emplace<CancelHandler>(ch_);
  }

 protected:
  using Traits = detail::OpTraits<Handler>;

  AsyncOp(Channel& ch, Handler&& h)
      : ch_(&ch), handler_(std::move(h)), work_(Traits::work_for(handler_)) {
    deferred = true;
    wake = &AsyncOp::on_wake;
  }

  // Frees the operation and runs the handler; called where the handler runs. The
  // cancellation handler leaves the slot first: the slot is then free for the caller's next
  // operation, and a signal emitted later (the channel perhaps gone by then) finds nothing.
  template <typename R>
  void finish(R&& result) {
    auto handler = std::move(handler_);
    auto work = std::move(work_);  // the executor keeps its work until the handler has run
    const bool listened = cancel_key != nullptr;
    Traits::destroy(static_cast<Op*>(this), handler);
    if (listened) leave_slot(handler);
    std::move(handler)(std::forward<R>(result));
  }

  Channel* ch_;

 private:
  // Owns the operation while its resumption is queued on the executor.
  struct Resume {
    AsyncOp* op;
    explicit Resume(AsyncOp* o) noexcept : op(o) {}
    Resume(Resume&& other) noexcept : op(std::exchange(other.op, nullptr)) {}
    Resume& operator=(Resume&&) = delete;
    ~Resume() {
      if (op) op->abandon();
    }
    void operator()() { static_cast<Op*>(std::exchange(op, nullptr))->resume(); }
  };

  static void leave_slot(const Handler& h) noexcept {
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
  }

  static void on_wake(detail::Waiter& w) noexcept {
    auto& op = static_cast<AsyncOp&>(w);
    boost::asio::post(op.work_, Resume(&op));
  }

  // The executor went away with the resumption queued.
  void abandon() noexcept {
    if (!orphaned) {
      std::lock_guard lk(ch_->mutex_);
      ch_->pending_.remove(*this);
    }
    auto handler = std::move(handler_);
    const bool listened = cancel_key != nullptr;
    Traits::destroy(static_cast<Op*>(this), handler);
    if (listened) leave_slot(handler);
  }

  Handler handler_;
  typename Traits::WorkExecutor work_;
};

// A waiting async_receive. On a wake it resumes on its handler's executor and takes an item
// there, so an item leaves the channel only together with the completion that carries it.
template <typename T>
template <typename Handler>
class Channel<T>::ReceiveOp final : public AsyncOp<ReceiveOp<Handler>, Handler> {
  using Base = AsyncOp<ReceiveOp<Handler>, Handler>;

 public:
  ReceiveOp(Channel& ch, Handler&& h) : Base(ch, std::move(h)) {}

  void resume() {
    RecvResult<T> r;
    if (this->orphaned) {
      r.status = RecvStatus::closed;
      return this->finish(std::move(r));
    }
    Channel& ch = *this->ch_;
    {
      detail::DeferredWakes wakes;
      std::lock_guard lk(ch.mutex_);
      ch.pending_.remove(*this);
      if (this->gave_up) {
        if (this->woken) ch.pass_on_receive(wakes);
        r.status = RecvStatus::stopped;
      } else if (ch.take_locked(r.item, wakes)) {
        r.status = RecvStatus::value;
      } else if (ch.closed_) {
        r.status = RecvStatus::closed;
      } else {  // another receiver took it first: wait again, first in line
        this->woken = false;
        this->queued = true;
        ch.receivers_.push_front(*this);
        return;
      }
    }
    this->finish(std::move(r));
  }
};

// A waiting async_send; it holds the item until there is room for it.
template <typename T>
template <typename Handler>
class Channel<T>::SendOp final : public AsyncOp<SendOp<Handler>, Handler> {
  using Base = AsyncOp<SendOp<Handler>, Handler>;

 public:
  SendOp(Channel& ch, T&& value, Handler&& h) : Base(ch, std::move(h)), value_(std::move(value)) {}

  void resume() {
    if (this->orphaned) return this->finish(SendResult{SendStatus::closed});
    Channel& ch = *this->ch_;
    SendResult r;
    {
      detail::DeferredWakes wakes;
      std::lock_guard lk(ch.mutex_);
      ch.pending_.remove(*this);
      if (this->gave_up) {
        if (this->woken) ch.pass_on_send(wakes);
        r.status = SendStatus::stopped;
      } else if (ch.closed_) {
        r.status = SendStatus::closed;
      } else if (ch.has_room()) {
        ch.push_locked(std::move(value_), wakes);
        r.status = SendStatus::sent;
      } else {
        this->woken = false;
        this->queued = true;
        ch.senders_.push_front(*this);
        return;
      }
    }
    this->finish(r);  // an unsent item goes with the operation
  }

 private:
  T value_;
};

template <typename T>
template <typename Handler>
void Channel<T>::start_receive(Handler&& handler) {
  using H = std::decay_t<Handler>;
  RecvResult<T> r;
  {
    detail::DeferredWakes wakes;
    std::lock_guard lk(mutex_);
    if (take_locked(r.item, wakes)) {
      r.status = RecvStatus::value;
    } else if (closed_) {
      r.status = RecvStatus::closed;
    } else {
      auto* op =
          detail::OpTraits<H>::template create<ReceiveOp<H>>(handler, *this, std::move(handler));
      op->listen_for_cancellation();
      op->queued = true;
      receivers_.push_back(*op);
      return;
    }
  }
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, boost::asio::append(std::move(handler), std::move(r)));
}

template <typename T>
template <typename Handler>
void Channel<T>::start_send(T&& value, Handler&& handler) {
  using H = std::decay_t<Handler>;
  SendResult r;
  {
    std::optional<T> victim;
    detail::DeferredWakes wakes;
    std::lock_guard lk(mutex_);
    if (closed_) {
      r.status = SendStatus::closed;
    } else if (has_room() || overflow_ == Overflow::drop_oldest) {
      if (!has_room()) {
        remove_at_locked(0, victim);
        r.evicted = true;
      }
      push_locked(std::move(value), wakes);
      r.status = SendStatus::sent;
    } else {
      auto* op = detail::OpTraits<H>::template create<SendOp<H>>(handler, *this, std::move(value),
                                                                 std::move(handler));
      op->listen_for_cancellation();
      op->queued = true;
      senders_.push_back(*op);
      return;
    }
  }
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, boost::asio::append(std::move(handler), r));
}

template <typename T>
template <typename CompletionToken>
auto Channel<T>::async_receive(CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(RecvResult<T>)>(
      [this](auto&& handler) { start_receive(std::forward<decltype(handler)>(handler)); }, token);
}

template <typename T>
auto Channel<T>::async_receive() {
  // What is queued is taken at once, without a turn through the executor.
  return [](Channel& ch) -> boost::asio::awaitable<RecvResult<T>> {
    if (auto r = ch.try_recv(); r.status != RecvStatus::empty) co_return r;
    co_return co_await ch.async_receive(boost::asio::use_awaitable);
  }(*this);
}

template <typename T>
template <typename CompletionToken>
auto Channel<T>::async_send(T value, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(SendResult)>(
      [this](auto&& handler, auto&& v) {
        start_send(std::move(v), std::forward<decltype(handler)>(handler));
      },
      token, std::move(value));
}

template <typename T>
auto Channel<T>::async_send(T value) {
  // With room the item goes in at once, without a turn through the executor.
  return [](Channel& ch, T v) -> boost::asio::awaitable<SendResult> {
    if (auto r = ch.try_send(std::move(v)); r.status != SendStatus::full) co_return r;
    co_return co_await ch.async_send(std::move(v), boost::asio::use_awaitable);
  }(*this, std::move(value));
}

}  // namespace zv::runtime

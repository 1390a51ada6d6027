#include "service/pace_wait.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>

#include "zv/app/log.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/process_tuning.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kPaceWaitTarget = "zv_host::service::pace_wait";
namespace asio = boost::asio;
using runtime::RecvResult;
using runtime::RecvStatus;
using SteadyClock = std::chrono::steady_clock;

// A small generator for the choice among ready sources.
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : s_(seed | 1) {}
  std::uint32_t roll(std::uint32_t n) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<std::uint32_t>(s_ % n);
  }

 private:
  std::uint64_t s_;
};

std::uint64_t seed_from(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) ^
         static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count());
}

// Which source an event came from.
enum class Source : std::uint8_t { Slices, Wake, Ticks };

// Waits on the calling thread for the first of up to three channel receives (and an optional
// deadline). The receives race on a small io_context that the waiting thread runs itself; the
// first to complete cancels the others. A receive that had already taken its item when the
// cancellation came completes with it, so every item taken is handed back and none is lost.
class Select {
 public:
  struct Outcome {
    std::optional<RecvResult<EncodedSlice>> slice;
    std::optional<RecvResult<Signal>> wake;
    std::optional<RecvResult<Signal>> tick;
  };

  Outcome wait(SliceChannel& slices, WakeChannel* wake, WakeChannel* ticks,
               std::optional<SteadyClock::time_point> deadline) {
    Outcome out;
    asio::cancellation_signal cancel_slices, cancel_wake, cancel_ticks;
    bool settled = false;
    auto settle = [&] {
      if (settled) return;
      settled = true;
      if (!out.slice) cancel_slices.emit(asio::cancellation_type::all);
      if (wake && !out.wake) cancel_wake.emit(asio::cancellation_type::all);
      if (ticks && !out.tick) cancel_ticks.emit(asio::cancellation_type::all);
      if (deadline) timer_->cancel();
    };
    auto ex = io_.get_executor();
    slices.async_receive(asio::bind_cancellation_slot(
        cancel_slices.slot(), asio::bind_executor(ex, [&](RecvResult<EncodedSlice> r) {
          out.slice = std::move(r);
          settle();
        })));
    if (wake)
      wake->async_receive(asio::bind_cancellation_slot(
          cancel_wake.slot(), asio::bind_executor(ex, [&](RecvResult<Signal> r) {
            out.wake = std::move(r);
            settle();
          })));
    if (ticks)
      ticks->async_receive(asio::bind_cancellation_slot(
          cancel_ticks.slot(), asio::bind_executor(ex, [&](RecvResult<Signal> r) {
            out.tick = std::move(r);
            settle();
          })));
    if (deadline) {
      // Only the timed source needs a timer; without one the context waits without a
      // reactor, and a wake-up from another thread costs one futex call instead of an
      // epoll_ctl.
      if (!timer_) timer_.emplace(io_);
      timer_->expires_at(*deadline);
      timer_->async_wait([&](const boost::system::error_code& ec) {
        if (!ec) settle();
      });
    }
    io_.restart();
    io_.run();
    return out;
  }

 private:
  asio::io_context io_{1};
  std::optional<asio::steady_timer> timer_;
};

// What the two sources share: the choice among ready channels, events held back when more
// than one completed at once, and the wake channel once it has closed.
class WaitBase : public PaceWait {
 protected:
  // Ready now, without blocking: one source chosen at random among those with something.
  std::optional<PaceEvent> poll(SliceChannel& slices, WakeChannel& wake, WakeChannel* ticks) {
    if (!held_.empty()) {
      // g++ 12, once this is inlined into the waits, reads the fields of a held event's slice
      // as maybe uninitialized when the event is moved out (its optional slice is only read
      // when engaged); the move itself is plain.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
      PaceEvent e = std::move(held_.front());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      held_.pop_front();
      return e;
    }
    std::array<Source, 3> order{Source::Slices, Source::Wake, Source::Ticks};
    std::size_t n = ticks ? 3 : 2;
    for (std::size_t i = n; i > 1; --i)
      std::swap(order[i - 1], order[dice_.roll(static_cast<std::uint32_t>(i))]);
    for (std::size_t i = 0; i < n; ++i) {
      switch (order[i]) {
        case Source::Slices: {
          auto r = slices.try_recv();
          if (r.status != RecvStatus::empty) return from_slice(std::move(r));
          break;
        }
        case Source::Wake:
          if (wake_closed_ == &wake) break;
          if (auto r = wake.try_recv(); r.status != RecvStatus::empty) {
            if (auto e = from_wake(r, wake)) return e;
          }
          break;
        case Source::Ticks:
          // Only the first `n` sources are looked at, so without ticks this is never reached;
          // g++ 12 cannot see that and warns of a null `this`.
          if (ticks == nullptr) break;
          if (auto r = ticks->try_recv(); r.status != RecvStatus::empty) return from_tick(r);
          break;
      }
    }
    return std::nullopt;
  }

  // Blocks until one source delivers (or the deadline passes: Tick). Further events that
  // completed in the same turn are held for the next waits.
  std::optional<PaceEvent> block(SliceChannel& slices, WakeChannel& wake, WakeChannel* ticks,
                                 std::optional<SteadyClock::time_point> deadline) {
    WakeChannel* w = wake_closed_ == &wake ? nullptr : &wake;
    auto out = select_.wait(slices, w, ticks, deadline);
    std::array<std::optional<PaceEvent>, 3> got;
    if (out.slice && out.slice->status != RecvStatus::stopped)
      got[0] = from_slice(std::move(*out.slice));
    if (out.wake && out.wake->status != RecvStatus::stopped) got[1] = from_wake(*out.wake, wake);
    if (out.tick && out.tick->status != RecvStatus::stopped) got[2] = from_tick(*out.tick);
    std::optional<PaceEvent> first;
    const std::uint32_t start = dice_.roll(3);
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto& g = got[(start + i) % 3];
      if (!g) continue;
      if (!first)
        first = std::move(*g);
      else
        held_.push_back(std::move(*g));
    }
    return first;
  }

  // A slice or a wake-up, else Tick once `span` has passed since the call.
  PaceEvent timed(SliceChannel& slices, WakeChannel& wake, std::chrono::nanoseconds span) {
    if (auto e = poll(slices, wake, nullptr)) return std::move(*e);
    for (;;) {
      const auto now = SteadyClock::now();
      std::optional<SteadyClock::time_point> deadline;
      if (span < SteadyClock::time_point::max() - now) deadline = now + span;
      if (auto e = block(slices, wake, nullptr, deadline)) return std::move(*e);
      if (deadline && SteadyClock::now() >= *deadline)
        return PaceEvent{PaceEvent::Kind::Tick, std::nullopt};
      // The wake channel closed: wait again with a new deadline.
    }
  }

  // The metronome's tick channel closed: the source ticks by timed receives from now on.
  virtual std::optional<PaceEvent> from_tick(const RecvResult<Signal>& r) = 0;

 private:
  static PaceEvent from_slice(RecvResult<EncodedSlice>&& r) {
    if (r.status == RecvStatus::value) return PaceEvent{PaceEvent::Kind::Slice, std::move(r.item)};
    return PaceEvent{PaceEvent::Kind::SlicesClosed, std::nullopt};
  }
  std::optional<PaceEvent> from_wake(const RecvResult<Signal>& r, WakeChannel& wake) {
    if (r.status == RecvStatus::value) return PaceEvent{PaceEvent::Kind::Wake, std::nullopt};
    wake_closed_ = &wake;  // never ready again
    return std::nullopt;
  }

  Dice dice_{seed_from(this)};
  Select select_;
  std::deque<PaceEvent> held_;
  const WakeChannel* wake_closed_ = nullptr;
};

class TimedRecvWait final : public WaitBase {
 public:
  explicit TimedRecvWait(std::chrono::nanoseconds period) : period_(period) {}

  PaceEvent wait(SliceChannel& slices, WakeChannel& wake) override {
    return timed(slices, wake, period_);
  }
  PaceEvent wait_quiet(SliceChannel& slices, WakeChannel& wake,
                       std::chrono::nanoseconds longest) override {
    return timed(slices, wake, std::max(longest, period_));
  }
  std::string_view name() const override { return kTimedRecvName; }

 private:
  std::optional<PaceEvent> from_tick(const RecvResult<Signal>&) override {
    return PaceEvent{PaceEvent::Kind::Tick, std::nullopt};
  }
  std::chrono::nanoseconds period_;
};

// Whether the metronome ticks: the pacing thread rests it while its loop has nothing to
// send, and wakes it through `resume` (a full channel: a wake-up is on its way).
struct MetronomeRest {
  std::atomic<bool> resting{false};
  WakeChannel resume{1};
};

void metronome_body(std::stop_token stop, const std::shared_ptr<runtime::Channel<bool>>& ready,
                    const std::shared_ptr<WakeChannel>& ticks, std::chrono::nanoseconds period,
                    const DeadlineTimerFactory& factory, MetronomeRest& rest) {
  struct Closer {
    const std::shared_ptr<runtime::Channel<bool>>& ready;
    const std::shared_ptr<WakeChannel>& ticks;
    ~Closer() {
      ready->close();
      ticks->close();
    }
  } closer{ready, ticks};
  auto timer = factory ? factory() : nullptr;
  ready->try_send(timer != nullptr);
  if (!timer) return;
  auto next = SteadyClock::now() + period;
  while (!stop.stop_requested()) {
    if (rest.resting.load(std::memory_order_acquire)) {
      // No ticks while resting; the first one after comes a period after the wake-up.
      if (rest.resume.recv(stop).status != runtime::RecvStatus::value) return;
      next = SteadyClock::now() + period;
      continue;
    }
    if (!timer->wait_until(next)) {
      ZV_WARN(kPaceWaitTarget,
              "ожидание на таймере высокого разрешения не удалось: метроном остановлен");
      return;
    }
    if (ticks->try_send(Signal{}).status == runtime::SendStatus::closed) return;
    // The next deadline on the grid; after a long stall the ticks missed are not made up.
    next += period;
    if (const auto now = SteadyClock::now(); next <= now) next = now + period;
  }
}

class MetronomeWait final : public WaitBase {
 public:
  MetronomeWait(std::chrono::nanoseconds period, std::shared_ptr<WakeChannel> ticks,
                std::shared_ptr<MetronomeRest> rest, runtime::EdgeThread thread)
      : period_(period),
        ticks_(std::move(ticks)),
        rest_(std::move(rest)),
        thread_(std::move(thread)) {}
  ~MetronomeWait() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ticks_->close();
  }

  PaceEvent wait(SliceChannel& slices, WakeChannel& wake) override {
    if (!running_) return fallback_.wait(slices, wake);
    if (rest_->resting.exchange(false, std::memory_order_acq_rel)) {
      (void)ticks_->try_recv();  // a tick from before the rest is not this period's
      (void)rest_->resume.try_send(Signal{});
    }
    if (auto e = poll(slices, wake, ticks_.get())) return std::move(*e);
    for (;;) {
      if (auto e = block(slices, wake, ticks_.get(), std::nullopt)) return std::move(*e);
    }
  }
  PaceEvent wait_quiet(SliceChannel& slices, WakeChannel& wake,
                       std::chrono::nanoseconds longest) override {
    if (!running_) return fallback_.wait_quiet(slices, wake, longest);
    rest_->resting.store(true, std::memory_order_release);
    return timed(slices, wake, std::max(longest, period_));
  }
  std::string_view name() const override { return kMetronomeName; }

 private:
  std::optional<PaceEvent> from_tick(const RecvResult<Signal>& r) override {
    if (r.status != RecvStatus::value && running_) {
      ZV_WARN(kPaceWaitTarget, "метроном потока пейсинга остановился: такт по recv_timeout");
      running_ = false;
      if (thread_.joinable()) thread_.join();  // it has ended: its tick channel is closed
    }
    return PaceEvent{PaceEvent::Kind::Tick, std::nullopt};
  }

  std::chrono::nanoseconds period_;
  std::shared_ptr<WakeChannel> ticks_;
  std::shared_ptr<MetronomeRest> rest_;
  runtime::EdgeThread thread_;
  bool running_ = true;
  TimedRecvWait fallback_{period_};
};

class PlatformTimer final : public DeadlineTimer {
 public:
  explicit PlatformTimer(platform::HiresTimer t) : t_(std::move(t)) {}
  std::expected<void, std::error_code> wait_until(SteadyClock::time_point deadline) override {
    return t_.wait_until(deadline);
  }

 private:
  platform::HiresTimer t_;
};

}  // namespace

std::unique_ptr<DeadlineTimer> open_platform_timer() {
  auto t = platform::HiresTimer::open();
  if (!t) {
    ZV_WARN(kPaceWaitTarget, "таймер высокого разрешения недоступен: такт по recv_timeout",
            app::log::display("error", platform::os_error_text(t.error())));
    return nullptr;
  }
  return std::make_unique<PlatformTimer>(std::move(*t));
}

std::unique_ptr<PaceWait> make_timed_recv_wait(std::chrono::nanoseconds period) {
  return std::make_unique<TimedRecvWait>(period);
}

std::unique_ptr<PaceWait> start_metronome(std::chrono::nanoseconds period,
                                          DeadlineTimerFactory timer) {
  auto ready = std::make_shared<runtime::Channel<bool>>(1);
  auto ticks = std::make_shared<WakeChannel>(1);
  auto rest = std::make_shared<MetronomeRest>();
  auto thread = runtime::EdgeThread::start(
      {.name = "zv-pace-tick",
       .priority = runtime::ThreadPriority::highest,
       .stack_bytes = runtime::default_thread_stack_bytes()},
      [ready, ticks, rest, period, timer = std::move(timer)](std::stop_token stop) {
        metronome_body(stop, ready, ticks, period, timer, *rest);
      });
  if (!thread) return nullptr;
  auto got = ready->recv();
  if (!got || !*got) {
    thread->join();
    return nullptr;
  }
  return std::make_unique<MetronomeWait>(period, std::move(ticks), std::move(rest),
                                         std::move(*thread));
}

std::unique_ptr<PaceWait> open_pace_wait(std::chrono::nanoseconds period,
                                         DeadlineTimerFactory timer) {
  if (auto m = start_metronome(period, std::move(timer))) return m;
  return make_timed_recv_wait(period);
}

std::chrono::nanoseconds measure_pace_tick(PaceWait& source, unsigned n,
                                           const std::function<std::uint64_t()>& now_ns) {
  SliceChannel slices(1);
  WakeChannel wake(1);
  (void)source.wait(slices, wake);
  std::uint64_t longest = 0;
  for (unsigned i = 0; i < n; ++i) {
    const std::uint64_t before = now_ns();
    (void)source.wait(slices, wake);
    const std::uint64_t after = now_ns();
    if (after > before) longest = std::max(longest, after - before);
  }
  return std::chrono::nanoseconds(longest);
}

void WakeSlot::register_sender(std::shared_ptr<WakeChannel> wake) {
  std::shared_ptr<WakeChannel> previous;
  std::lock_guard lock(mu_);
  previous = std::exchange(wake_, std::move(wake));
}

void WakeSlot::unregister_if(const std::shared_ptr<WakeChannel>& wake) {
  std::lock_guard lock(mu_);
  if (wake_ == wake) wake_.reset();
}

void WakeSlot::wake() {
  std::lock_guard lock(mu_);
  if (wake_) (void)wake_->try_send(Signal{});
}

std::shared_ptr<WakeChannel> WakeSlot::registered() const {
  std::lock_guard lock(mu_);
  return wake_;
}

}  // namespace zv::host::service

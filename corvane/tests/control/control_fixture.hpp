#pragma once
// What the control client's tests share: a run time, tasks started on it and awaited from the
// test thread, the far ends of real Unix socket pairs (zv/testing/control_peer.hpp), a clock
// that moves only when the test moves it, and the messages the client answers with.
#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/control/pipe.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"
#include "zv/testing/control_peer.hpp"
#include "zv/testing/eventually.hpp"
#include "zv/testing/log_lines.hpp"
#include "zv/testing/virtual_clock.hpp"

namespace corvane::control::testing {

namespace asio = boost::asio;
namespace ctl = zv::control;
using namespace std::chrono_literals;
using i18n::UiMessage;
using zv::testing::ControlPeer;

inline UiMessage key(std::string k) {
  return UiMessage::key(std::move(k));
}
inline const UiMessage& io_text() {
  static const UiMessage m = UiMessage::text("ошибка ввода-вывода кадра");
  return m;
}
inline const UiMessage& length_text() {
  static const UiMessage m = UiMessage::text("длина кадра вне 1..=65536");
  return m;
}
inline const UiMessage& json_text() {
  static const UiMessage m = UiMessage::text("неверный JSON-объект");
  return m;
}

// Waits up to `limit` for `pred`, looking every few milliseconds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  return zv::testing::eventually(pred, limit, 2ms);
}

// The log lines of the run time's workers, from the moment a test asks for them.
class WorkerLog : public zv::testing::LogLines {
 public:
  WorkerLog() : LogLines("info") {}
  // Routes the records of each of the `workers` threads of `executor` here.
  void join(const zv::runtime::Executor& executor, unsigned workers) {
    // Shared: a worker may still be on its way out of the wait when the test goes on.
    auto all = std::make_shared<std::latch>(workers);
    for (unsigned i = 0; i < workers; ++i)
      asio::post(executor, [this, all] {
        join_this_thread();
        all->arrive_and_wait();  // each worker takes one
      });
    all->wait();
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  static constexpr unsigned kWorkers = 2;

  void SetUp() override {
    auto rt = zv::runtime::Runtime::start({.name = "ctl-test-rt", .workers = kWorkers});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    clock_ = std::make_shared<zv::testing::VirtualClock>();
  }
  void TearDown() override { rt_.reset(); }

  zv::runtime::Executor executor() { return rt_->context().get_executor(); }

  // Starts `task` on a strand of its own; the test thread takes its result from the future,
  // which is set once the task's frame is gone.
  template <typename T>
  std::future<T> start(zv::runtime::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(zv::runtime::make_strand(*rt_), std::move(task),
                     [promise](std::exception_ptr e) {
                       if (e)
                         promise->set_exception(e);
                       else
                         promise->set_value();
                     });
    } else {
      asio::co_spawn(
          zv::runtime::make_strand(*rt_),
          [](zv::runtime::Task<T> t) -> zv::runtime::Task<std::optional<T>> {
            co_return co_await std::move(t);
          }(std::move(task)),
          [promise](std::exception_ptr e, std::optional<T> v) {
            if (e)
              promise->set_exception(e);
            else
              promise->set_value(std::move(*v));
          });
    }
    return future;
  }
  template <typename T>
  static bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
    return f.wait_for(wait) == std::future_status::ready;
  }

  // Moves the clock by `d` once a task waits on it (a sleep whose deadline is still ahead)
  // and, with `nth`, once that many sleeps have been asked for in all.
  void advance_when_waiting(std::chrono::milliseconds d, std::size_t nth = 0) {
    ASSERT_TRUE(eventually([&] {
      return clock_->sleeps_asked() >= nth && clock_->sleepers_ahead_within(24h) > 0;
    })) << "nothing waits on the clock";
    clock_->advance(d);
  }
  // The result of `f`, failing the test (instead of hanging it) after `limit`.
  template <typename T>
  static T got(std::future<T>& f, std::chrono::milliseconds limit = 20s) {
    if (f.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "the task has not ended in %lld ms\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
    return f.get();
  }

  // A pipe whose facts say that the service itself serves it, over a socket pair.
  static ControlPipe confirmed_pipe(ControlSocket socket) {
    const auto me = static_cast<std::uint32_t>(::getpid());
    return ControlPipe{std::move(socket), me, me, true};
  }

  std::optional<zv::runtime::Runtime> rt_;
  std::shared_ptr<zv::testing::VirtualClock> clock_;
};

// Opens socket pairs: each open hands the far end to the test (`accept`), or fails with the next
// scripted message.
class ScriptedOpener final : public ControlOpener {
 public:
  explicit ScriptedOpener(std::shared_ptr<zv::runtime::TaskClock> clock = nullptr)
      : clock_(std::move(clock)) {}

  zv::runtime::Task<std::expected<ControlPipe, UiMessage>> open() override {
    std::optional<UiMessage> failure;
    {
      std::lock_guard lock(mutex_);
      ++opens_;
      if (clock_) opened_at_.push_back(clock_->now());
      if (!failures_.empty()) {
        failure = std::move(failures_.front());
        failures_.pop_front();
      } else if (fail_all_) {
        failure = *fail_all_;
      }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    auto [client, peer] = zv::testing::control_socket_pair();
    auto socket = adopt_pipe(co_await asio::this_coro::executor, std::move(client));
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    {
      std::lock_guard lock(mutex_);
      peers_.push_back(std::move(peer));
    }
    cv_.notify_all();
    const auto me = static_cast<std::uint32_t>(::getpid());
    co_return ControlPipe{std::move(*socket), me, me, true};
  }

  // The far end of the next connection opened, within `limit`.
  std::optional<ControlPeer> accept(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !peers_.empty(); })) return std::nullopt;
    ControlPeer p = std::move(peers_.front());
    peers_.pop_front();
    return p;
  }
  void fail_next(UiMessage m) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(m));
  }
  // Every open fails with `m` (none: opens connect again).
  void fail_all(std::optional<UiMessage> m) {
    std::lock_guard lock(mutex_);
    fail_all_ = std::move(m);
  }
  int opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  // The clock's time of each open.
  std::vector<zv::runtime::TaskClock::time_point> opened_at() const {
    std::lock_guard lock(mutex_);
    return opened_at_;
  }

 private:
  std::shared_ptr<zv::runtime::TaskClock> clock_;
  std::vector<zv::runtime::TaskClock::time_point> opened_at_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ControlPeer> peers_;
  std::deque<UiMessage> failures_;
  std::optional<UiMessage> fail_all_;
  int opens_ = 0;
};

}  // namespace corvane::control::testing

namespace corvane::i18n {
// Messages print as their JSON form in failures.
inline void PrintTo(const UiMessage& m, std::ostream* os) {
  *os << message_json_text(m);
}
}  // namespace corvane::i18n

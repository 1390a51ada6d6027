#pragma once
// Edge threads: the few named operating-system threads that keep a hard cadence or block
// (capture, encode, pacing, input injection, audio, the log writer, the run time's workers).
// Every one is started here, so each has its kernel name, its entry in the process registry,
// its priority and stack size, and a stop token:
//
//   auto capture = zv::runtime::EdgeThread::start(
//       {.name = "zv-capture", .priority = zv::runtime::ThreadPriority::time_critical},
//       [&](std::stop_token stop) { capture_loop(stop); });
//   if (!capture) return std::unexpected(capture.error());  // RuntimeError
//
// Dropping the EdgeThread requests stop and joins, like std::jthread.
//
// Waits inside an edge thread end on the stop token at once. Waiting for a condition with a
// time limit is the standard idiom, which wakes on stop through the token:
//
//   std::unique_lock lk(mutex);
//   std::condition_variable_any cv;  // a member next to the mutex
//   if (!cv.wait_until(lk, stop, deadline, [&] { return ready; })) {
//     if (stop.stop_requested()) return;  // stopped
//     ...                                 // timed out
//   }
//
// A cadence loop that only needs to wait for its next tick uses pause_until, which returns
// early (false) when stop is requested; it never wakes just to look at a flag:
//
//   for (auto next = now(); pause_until(stop, next += period);) tick();
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "zv/runtime/runtime_error.hpp"

namespace zv::runtime {

// Thread priorities, mapped onto what Linux grants: nice values relative to the process
// (0, -5, -10) and the lowest first-in-first-out real-time priority for time-critical. What
// the system refuses falls back to the next lower level, noted at debug level.
enum class ThreadPriority : std::uint8_t { normal, above_normal, highest, time_critical };
std::string_view describe(ThreadPriority p) noexcept;

// The process-wide minimum thread stack, which the host's long-lived threads (the agent
// command thread, the pacing thread and its metronome, the audio threads) reserve: 2 MiB,
// unless ZV_MIN_STACK, read once per process, names another size in bytes.
std::size_t default_thread_stack_bytes() noexcept;
// The setting's value as default_thread_stack_bytes() reads it: a plain decimal number of
// bytes, with an optional leading "+", greater than zero; anything else (absent, empty, a
// sign only, a minus, other characters, a number too large) gives 2 MiB.
std::size_t parse_min_stack(const char* setting) noexcept;
inline constexpr std::size_t kDefaultThreadStackBytes = 2 * 1024 * 1024;

struct EdgeThreadOptions {
  std::string name;  // full name; the kernel keeps the first 15 bytes
  ThreadPriority priority = ThreadPriority::normal;
  std::size_t stack_bytes = 0;  // 0: the system default; rounded up to whole pages
};

// One live edge thread as the registry holds it.
struct EdgeThreadInfo {
  std::string name;
  std::string kernel_name;  // as /proc/self/task/<tid>/comm shows it
  std::int32_t tid = 0;
  ThreadPriority requested = ThreadPriority::normal;
  ThreadPriority applied = ThreadPriority::normal;  // what the system allowed
  std::size_t stack_bytes = 0;                      // as applied; 0 for the default
};

// The edge threads alive now, in the order they started.
std::vector<EdgeThreadInfo> live_edge_threads();
// Full name of the calling edge thread; empty on other threads.
std::string current_thread_name();
// The kernel's form of a name: at most 15 bytes, never splitting a UTF-8 character.
std::string kernel_thread_name(std::string_view name);
// Applies `p` to the calling thread as far as the system allows; returns what it got. With
// `refused`, also what the system refused on the way down, level by level with the call and
// its error ("time_critical: pthread_setschedparam(SCHED_FIFO, 1): Operation not permitted
// (os error 1); …"), empty when `p` itself was applied.
ThreadPriority apply_thread_priority(ThreadPriority p, std::string* refused = nullptr);
// Applies exactly `p` to the calling thread; the system's refusal comes back as the error.
std::error_code set_thread_priority(ThreadPriority p);
// Names the calling thread that was not started as an edge thread (the main thread, say):
// the kernel name and the full name current_thread_name() returns. It is not registered.
void name_current_thread(std::string_view name);

class EdgeThread {
 public:
  // Starts `body`, called with the thread's stop token (or with nothing). Returns once the
  // thread is named, registered and has its priority.
  template <typename F>
  requires std::is_invocable_v < std::decay_t<F>
  &, std::stop_token > ||
         std::is_invocable_v<std::decay_t<F>&> static std::expected<EdgeThread, RuntimeError> start(
             EdgeThreadOptions options, F&& body) {
    if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
      return start_body(std::move(options), std::forward<F>(body));
    } else {
      return start_body(std::move(options),
                        [f = std::forward<F>(body)](std::stop_token) mutable { f(); });
    }
  }

  EdgeThread() noexcept = default;
  EdgeThread(EdgeThread&& other) noexcept;
  // Like std::jthread: the thread held before is stopped and joined first.
  EdgeThread& operator=(EdgeThread&& other) noexcept;
  ~EdgeThread();

  bool joinable() const noexcept { return joinable_; }
  void join();
  // Lets the thread run on by itself (it must own everything it uses); the handle is empty
  // afterwards.
  void detach() noexcept;
  bool request_stop() noexcept { return stop_.request_stop(); }
  std::stop_source get_stop_source() const noexcept { return stop_; }
  std::stop_token get_stop_token() const noexcept { return stop_.get_token(); }
  const std::string& name() const noexcept { return name_; }
  std::int32_t tid() const noexcept { return tid_; }
  ThreadPriority applied_priority() const noexcept { return applied_; }
  // What the system refused before it granted `applied_priority()` (apply_thread_priority).
  const std::string& priority_refused() const noexcept { return priority_refused_; }

 private:
  using Body = std::move_only_function<void(std::stop_token)>;
  static std::expected<EdgeThread, RuntimeError> start_body(EdgeThreadOptions options, Body body);
  void release() noexcept;

  pthread_t handle_{};
  bool joinable_ = false;
  std::stop_source stop_{std::nostopstate};
  std::string name_;
  std::int32_t tid_ = 0;
  ThreadPriority applied_ = ThreadPriority::normal;
  std::string priority_refused_;
};

// The edge threads one owner starts as work comes (a job each) and ends with itself: a thread
// that has finished is joined when the next one starts, and stop_and_join() asks every thread
// to stop and joins them all, those started meanwhile too. The destructor does the same, so
// no thread outlives its owner:
//
//   runtime::EdgeThreadSet jobs;                         // a member of the session
//   jobs.start({.name = "zv-job-7"}, [](std::stop_token stop) { run_job(stop); });
//   jobs.stop_and_join();                                // the session's end
//
// Never called from one of its own threads (a thread cannot join itself).
class EdgeThreadSet {
 public:
  using Body = std::move_only_function<void(std::stop_token)>;

  EdgeThreadSet() = default;
  EdgeThreadSet(const EdgeThreadSet&) = delete;
  EdgeThreadSet& operator=(const EdgeThreadSet&) = delete;
  ~EdgeThreadSet();

  // Starts `body` as one more thread; when that fails the body is dropped unrun.
  std::expected<void, RuntimeError> start(EdgeThreadOptions options, Body body);
  // Asks every thread to stop; waits for none.
  void request_stop() noexcept;
  // Asks every thread to stop and joins them all.
  void stop_and_join();
  // The threads whose body has not returned yet.
  std::size_t running() const;

 private:
  struct Entry {
    EdgeThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::list<Entry> threads_;
};

// Waits until `deadline` (steady clock) or until stop is requested, whichever comes first.
// True when the deadline was reached, false when stopped (also when stop was requested
// before the call).
bool pause_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
template <typename Rep, typename Period>
bool pause_for(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  return pause_until(
      std::move(stop),
      std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(d));
}

}  // namespace zv::runtime

/*
 * Starts named POSIX threads with a chosen stack size and priority and lists them in a registry
 * while they run. start_body passes a StartBlock on its own stack to the new thread and waits
 * until thread_main has set the name, settled the priority and registered itself. The returned
 * handle owns the thread: destroying it requests stop and joins, unless join or detach came first.
 * EdgeThreadSet keeps many such handles and clears out finished ones at the next start. The stack
 * size setting and a pause that a stop can interrupt are here too.
 */
#include "zv/runtime/edge_thread.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>

#include "zv/runtime/diagnostics.hpp"

namespace zv::runtime {
namespace {

constexpr std::string_view kTarget = "zv_runtime::edge_thread";

// The mutex guards the list. It is a std::list because each Registration keeps an iterator that
// must stay valid while other entries come and go.
struct Registry {
  std::mutex mutex;
  std::list<EdgeThreadInfo> threads;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may end after static teardown
  return *r;
}

// The full name; the kernel gets the shortened form from kernel_thread_name.
thread_local std::string t_name;

std::int32_t current_tid() noexcept {
  return static_cast<std::int32_t>(::syscall(SYS_gettid));
}

std::string os_text(int err) {
  return std::error_code(err, std::system_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

// The nice value the process runs at: its main thread's.
int base_nice() noexcept {
  // Read once, at the first call, so later changes to the process's nice value are not seen. -1 is
  // a valid result of getpriority, so errno is cleared first and tells an error from a value.
  static const int base = [] {
    errno = 0;
    const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return errno == 0 ? n : 0;
  }();
  return base;
}

// One step of the ladder: error 0 when applied, else the call the system refused and its
// error number.
struct LevelResult {
  int error = 0;
  std::string call;
};
// Acts on the calling thread only. The pthread calls return their error number, while setpriority
// leaves it in errno.
LevelResult try_level(ThreadPriority p) {
  const auto tid = static_cast<id_t>(current_tid());
  if (p == ThreadPriority::time_critical) {
    sched_param sp{};
    // The lowest real-time priority is enough: it already runs ahead of ordinary SCHED_OTHER
    // threads.
    sp.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
    const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp);
    return {rc, rc == 0 ? std::string()
                        : "pthread_setschedparam(SCHED_FIFO, " + std::to_string(sp.sched_priority) +
                              ")"};
  }
  // Leave a real-time policy inherited from the starting thread.
  int policy = SCHED_OTHER;
  sched_param sp{};
  if (::pthread_getschedparam(::pthread_self(), &policy, &sp) == 0 && policy != SCHED_OTHER) {
    sp.sched_priority = 0;
    if (const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &sp); rc != 0)
      return {rc, "pthread_setschedparam(SCHED_OTHER, 0)"};
  }
  const int offset = p == ThreadPriority::highest        ? -10
                     : p == ThreadPriority::above_normal ? -5
                                                         : 0;
  // With a base of 5, `highest` gives -5; with a base of -15 it would give -25 and is clamped to
  // -20.
  const int nice = std::clamp(base_nice() + offset, -20, 19);
  // On Linux a thread id here changes that one thread, not the whole process. In the braces below,
  // errno is read before the strings are built, since initialisers run left to right.
  if (::setpriority(PRIO_PROCESS, tid, nice) != 0)
    return {errno,
            "setpriority(PRIO_PROCESS, " + std::to_string(tid) + ", " + std::to_string(nice) + ")"};
  return {};
}

// Raises the size to the system minimum, then rounds it up to whole pages: with 4096-byte pages,
// 200000 becomes 49 pages, 200704 bytes.
std::size_t round_stack(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  bytes = std::max<std::size_t>(bytes, PTHREAD_STACK_MIN);
  return (bytes + page - 1) / page * page;
}

// Lives on the starter's stack. The options, body and token go in; tid, applied and refused come
// back, and are valid once `ready` is seen under the mutex. A stack_bytes of 0 means the system
// default was kept.
struct StartBlock {
  EdgeThreadOptions options;
  std::move_only_function<void(std::stop_token)> body;
  std::stop_token token;
  std::size_t stack_bytes = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  std::int32_t tid = 0;
  ThreadPriority applied = ThreadPriority::normal;
  std::string refused;
};

// Keeps the thread's registry entry for its lifetime.
class Registration {
 public:
  // Must be built on the thread it describes, because the tid is taken from the caller.
  Registration(const EdgeThreadOptions& o, std::size_t stack_bytes, ThreadPriority applied) {
    EdgeThreadInfo info;
    info.name = o.name;
    info.kernel_name = kernel_thread_name(o.name);
    info.tid = current_tid();
    info.requested = o.priority;
    info.applied = applied;
    info.stack_bytes = stack_bytes;
    auto& r = registry();
    std::lock_guard lk(r.mutex);
    r.threads.push_back(std::move(info));
    it_ = std::prev(r.threads.end());
  }
  ~Registration() {
    auto& r = registry();
    std::lock_guard lk(r.mutex);
    r.threads.erase(it_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::list<EdgeThreadInfo>::iterator it_;
};

void* thread_main(void* arg) {
  auto* start = static_cast<StartBlock*>(arg);
  // Body and token are taken out first, because the block is gone soon after `ready` is set.
  auto body = std::move(start->body);
  const auto token = start->token;
  name_current_thread(start->options.name);
  std::string refused;
  const ThreadPriority applied = apply_thread_priority(start->options.priority, &refused);
  // Registered before `ready`, so the entry has been added by the time start_body returns. Being
  // declared after `body`, it is also removed before the body's captures are destroyed.
  Registration registration(start->options, start->stack_bytes, applied);
  {
    std::lock_guard lk(start->mutex);
    start->tid = current_tid();
    start->applied = applied;
    start->refused = std::move(refused);
    start->ready = true;
    // Notified with the mutex held, so the starter cannot return and destroy `cv` while this call
    // is still using it.
    start->cv.notify_one();
  }  // `start` belongs to the starter from here on
  body(token);
  return nullptr;
}

}  // namespace

std::string_view describe(ThreadPriority p) noexcept {
  switch (p) {
    case ThreadPriority::normal:
      return "normal";
    case ThreadPriority::above_normal:
      return "above_normal";
    case ThreadPriority::highest:
      return "highest";
    case ThreadPriority::time_critical:
      return "time_critical";
  }
  return "?";
}

// A copy taken under the lock; a listed thread may end right after the call.
std::vector<EdgeThreadInfo> live_edge_threads() {
  auto& r = registry();
  std::lock_guard lk(r.mutex);
  return {r.threads.begin(), r.threads.end()};
}

std::string current_thread_name() {
  return t_name;
}

// The kernel keeps 15 bytes and a terminator. The cut steps back while it would fall inside a
// UTF-8 character: eight two-byte letters are 16 bytes, byte 15 is a continuation, so the cut
// moves to 14 and seven letters remain.
std::string kernel_thread_name(std::string_view name) {
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
    --cut;
  return std::string(name.substr(0, cut));
}

// Tries this one level with no fallback, unlike apply_thread_priority.
std::error_code set_thread_priority(ThreadPriority p) {
  const int err = try_level(p).error;
  return err == 0 ? std::error_code() : std::error_code(err, std::system_category());
}

void name_current_thread(std::string_view name) {
  t_name = std::string(name);
  ::pthread_setname_np(::pthread_self(), kernel_thread_name(t_name).c_str());
}

// Tries the wanted level, then each lower one, until the system accepts one, and returns that. The
// walk goes down by enumerator value to 0, so those values must be contiguous and rise with
// priority. `refused_out` collects each refusal, joined by "; ", and is empty when the first try
// succeeds.
ThreadPriority apply_thread_priority(ThreadPriority want, std::string* refused_out) {
  std::string refused;
  const auto done = [&](ThreadPriority p) {
    if (refused_out != nullptr) *refused_out = refused;
    return p;
  };
  for (int level = static_cast<int>(want); level >= 0; --level) {
    const auto p = static_cast<ThreadPriority>(level);
    const auto [err, call] = try_level(p);
    if (err == 0) {
      if (!refused.empty()) {
        std::string name = t_name.empty() ? std::to_string(current_tid()) : t_name;
        diagnostic(DiagnosticLevel::debug, kTarget,
                   "приоритет потока понижен до разрешённого системой",
                   "поток «" + name + "»: запрошен " + std::string(describe(want)) + ", применён " +
                       std::string(describe(p)) + "; отказано: " + refused);
      }
      return done(p);
    }
    if (!refused.empty()) refused += "; ";
    refused += std::string(describe(p)) + ": " + call + ": " + os_text(err);
  }
  // Not even the process's own level: the thread keeps what it inherited.
  diagnostic(DiagnosticLevel::debug, kTarget, "приоритет потока не изменён", refused);
  return done(ThreadPriority::normal);
}

std::expected<EdgeThread, RuntimeError> EdgeThread::start_body(EdgeThreadOptions options,
                                                               Body body) {
  EdgeThread t;
  t.stop_ = std::stop_source();
  // Copied before `options` is moved away, since the error results below need the name.
  t.name_ = options.name;

  StartBlock start;
  start.body = std::move(body);
  start.token = t.stop_.get_token();
  start.options = std::move(options);

  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0)
    return std::unexpected(
        RuntimeError{t.name_, "pthread_attr_init", std::error_code(rc, std::system_category())});
  if (start.options.stack_bytes != 0) {
    start.stack_bytes = round_stack(start.options.stack_bytes);
    if (const int rc = ::pthread_attr_setstacksize(&attr, start.stack_bytes); rc != 0) {
      ::pthread_attr_destroy(&attr);
      return std::unexpected(RuntimeError{t.name_, "pthread_attr_setstacksize",
                                          std::error_code(rc, std::system_category())});
    }
  }
  const int rc = ::pthread_create(&t.handle_, &attr, &thread_main, &start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(
        RuntimeError{t.name_, "pthread_create", std::error_code(rc, std::system_category())});
  // Set only once a thread exists, so on the error returns above the handle's destructor has
  // nothing to join.
  t.joinable_ = true;
  std::unique_lock lk(start.mutex);
  // The predicate covers a thread that set `ready` before this wait began. `start` must outlive
  // this point, as thread_main writes into it.
  start.cv.wait(lk, [&] { return start.ready; });
  t.tid_ = start.tid;
  t.applied_ = start.applied;
  t.priority_refused_ = std::move(start.refused);
  return t;
}

// The source ends up not joinable and without a stop state, so destroying it neither stops nor
// waits for the thread that moved here.
EdgeThread::EdgeThread(EdgeThread&& other) noexcept
    : handle_(other.handle_),
      joinable_(std::exchange(other.joinable_, false)),
      stop_(std::exchange(other.stop_, std::stop_source(std::nostopstate))),
      name_(std::move(other.name_)),
      tid_(std::exchange(other.tid_, 0)),
      applied_(other.applied_),
      priority_refused_(std::move(other.priority_refused_)) {}

EdgeThread& EdgeThread::operator=(EdgeThread&& other) noexcept {
  if (this != &other) {
    // Stops and joins the thread held so far, so the assignment can block until that body returns.
    release();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    stop_ = std::exchange(other.stop_, std::stop_source(std::nostopstate));
    name_ = std::move(other.name_);
    tid_ = std::exchange(other.tid_, 0);
    applied_ = other.applied_;
    priority_refused_ = std::move(other.priority_refused_);
  }
  return *this;
}

EdgeThread::~EdgeThread() {
  release();
}

void EdgeThread::release() noexcept {
  if (!joinable_) return;
  stop_.request_stop();
  if (::pthread_equal(::pthread_self(), handle_)) {
    // The thread's own body dropped its handle: it cannot wait for itself. It has been asked
    // to stop and releases its resources when it returns.
    diagnostic(DiagnosticLevel::debug, kTarget, "поток освобождает себя сам", name_);
    ::pthread_detach(handle_);
  } else {
    ::pthread_join(handle_, nullptr);
  }
  joinable_ = false;
}

// Waits without requesting a stop, so the body must end by itself or be told to beforehand. Called
// from the thread itself, it returns with the handle still joinable.
void EdgeThread::join() {
  if (!joinable_) return;
  if (::pthread_equal(::pthread_self(), handle_)) return;  // joining itself would never end
  ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

// Requests no stop: the thread runs on and nobody can join it through this handle any more.
void EdgeThread::detach() noexcept {
  if (!joinable_) return;
  ::pthread_detach(handle_);
  joinable_ = false;
}

EdgeThreadSet::~EdgeThreadSet() {
  stop_and_join();
}

std::expected<void, RuntimeError> EdgeThreadSet::start(EdgeThreadOptions options, Body body) {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Taken before the splice, which moves the node into `finished`, where stepping on from it
      // would walk the wrong list.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }
  // Joined outside the lock. The wait is short, because `done` is set as the last step of the
  // thread's function.
  for (auto& e : finished) e.thread.join();
  // Shared by the thread and its entry, so the flag lasts as long as either still uses it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = EdgeThread::start(std::move(options),
                                  [fn = std::move(body), done](std::stop_token stop) mutable {
                                    fn(std::move(stop));
                                    fn = nullptr;  // what it holds goes before it counts as done
                                    done->store(true);
                                  });
  if (!thread) return std::unexpected(thread.error());
  std::lock_guard lock(mutex_);
  // The thread is already running and may even have finished; its flag then lets the next start
  // clear it out.
  threads_.push_back(Entry{std::move(*thread), std::move(done)});
  return {};
}

void EdgeThreadSet::request_stop() noexcept {
  std::lock_guard lock(mutex_);
  for (auto& e : threads_) e.thread.request_stop();
}

// Takes the whole list under the lock but joins without it, so bodies that use the set meanwhile
// do not deadlock. Stop is requested of every thread before the first join, so they wind down
// together. The loop repeats because a thread may have been added during the joins.
void EdgeThreadSet::stop_and_join() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(threads_);
    }
    if (all.empty()) return;
    for (auto& e : all) e.thread.request_stop();
    for (auto& e : all) e.thread.join();
  }
}

std::size_t EdgeThreadSet::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Finished threads not yet cleared out stay in the list but are not counted.
  for (const auto& e : threads_) n += e.done->load() ? 0 : 1;
  return n;
}

// Takes plain decimal digits with an optional plus: "+65536" gives 65536. Null, "", "0", "-1",
// "64k" and a number too large for size_t all give the default.
std::size_t parse_min_stack(const char* setting) noexcept {
  if (setting == nullptr) return kDefaultThreadStackBytes;
  std::string_view v(setting);
  if (v.starts_with('+')) v.remove_prefix(1);
  // from_chars takes no sign, so after the optional plus only digits are left to it.
  if (v.empty() || v.front() < '0' || v.front() > '9') return kDefaultThreadStackBytes;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size() || n == 0) return kDefaultThreadStackBytes;
  return n;
}

std::size_t default_thread_stack_bytes() noexcept {
  // The environment is read at the first call only; later changes have no effect.
  static const std::size_t bytes = parse_min_stack(std::getenv("ZV_MIN_STACK"));
  return bytes;
}

// Returns true when the deadline was reached and false when a stop cut the pause short. The
// predicate is constantly false, so spurious wakes do not end the wait, and the last check catches
// a stop that came together with the deadline.
bool pause_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  if (stop.stop_requested()) return false;
  // One mutex and condition per thread, so a pause allocates nothing.
  thread_local std::mutex m;
  thread_local std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_until(lk, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

}  // namespace zv::runtime

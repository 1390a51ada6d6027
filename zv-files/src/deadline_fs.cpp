/*
 * Runs each file-system call on a worker thread so that its caller gets an answer or a timeout by
 * a deadline, even when the call itself hangs. The public methods wrap the inner operation in a
 * lambda and pass it to call(), which takes a slot from the process-wide admission state, queues a
 * job on the wrapper's worker and waits on a slot shared with that job. If the wait runs out, the
 * caller marks the slot abandoned and the job drops its late result. Admission is given back when
 * the job finishes, not when the caller gives up, so hung calls keep counting against the limit.
 */
#include "zv/files/deadline_fs.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::files {
namespace {

using Clock = std::chrono::steady_clock;

IoError timed_out_error() {
  return io_error(IoKind::TimedOut, kCallTimedOut);
}

// The admission state shared by every wrapper of the process.
class Admission {
 public:
  static Admission& get() {
    static Admission a;
    return a;
  }

  // Waits for a free place until the deadline. Too many stuck calls refuse the request at once,
  // and this is tested again after each wake-up. Free capacity is tested before the clock, so a
  // place that is open at the deadline is still taken, even with a deadline that has already
  // passed.
  IoResult<void> admit(Clock::time_point deadline) {
    std::unique_lock lk(mutex_);
    for (;;) {
      if (counts_.stuck > kMaxStuckCalls) return std::unexpected(timed_out_error());
      if (counts_.in_flight < kMaxAdmittedCalls) {
        ++counts_.in_flight;
        lk.unlock();
        changed_.notify_all();  // for those who wait on the counts
        return {};
      }
      if (Clock::now() >= deadline) return std::unexpected(timed_out_error());
      changed_.wait_until(lk, deadline);
    }
  }

  // Leaves in_flight as it is: the hung call still occupies its worker and its place, so it counts
  // in both numbers until release(true) takes it out of both.
  void record_abandoned() {
    {
      std::lock_guard lk(mutex_);
      ++counts_.stuck;
    }
    changed_.notify_all();
  }

  void release(bool abandoned) {
    {
      std::lock_guard lk(mutex_);
      if (counts_.in_flight > 0) --counts_.in_flight;
      if (abandoned && counts_.stuck > 0) --counts_.stuck;
    }
    changed_.notify_all();
  }

  DeadlineCounts counts() {
    std::lock_guard lk(mutex_);
    return counts_;
  }

  // Wants an exact match of the counts as seen on a wake-up, so a state that lasts only a moment
  // can be missed. Returns false if they still differ at the deadline.
  bool wait_for(DeadlineCounts wanted, Clock::time_point deadline) {
    std::unique_lock lk(mutex_);
    return changed_.wait_until(lk, deadline, [&] { return counts_ == wanted; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  DeadlineCounts counts_;
};

// One call's result, shared by its caller and its job.
template <typename R>
struct CallSlot {
  // Leaves empty once: the job sets ready or the caller sets abandoned, both under the mutex, so
  // exactly one side decides what becomes of the result.
  enum class State : std::uint8_t { empty, ready, abandoned };
  std::mutex mutex;
  std::condition_variable ready;
  State state = State::empty;
  std::optional<R> result;
};

}  // namespace

namespace detail {

// Copyable: the channel hands its items back by copy on some paths.
using Job = std::function<void()>;

struct DeadlineWorker {
  std::shared_ptr<runtime::Channel<Job>> queue;
  std::shared_ptr<std::atomic<std::size_t>> unfinished;  // jobs sent and not yet run to the end
  std::shared_ptr<std::atomic<bool>> ended;
  runtime::EdgeThread thread;
};

}  // namespace detail

namespace {

// Workers of dropped wrappers that were still busy with an abandoned call: they are joined
// once they have ended. The list is never destroyed: a worker still inside a call that never
// returns cannot be joined, and must not hold the process's exit.
class Retired {
 public:
  static Retired& get() {
    static Retired* r = new Retired;
    return *r;
  }

  // Takes in a worker, if one is given, and collects those that have ended. A null argument just
  // does the collecting.
  void add(std::shared_ptr<detail::DeadlineWorker> w) {
    // Declared outside the locked block, so the workers moved into it are destroyed after the
    // mutex is free and a join does not hold up other callers.
    std::vector<std::shared_ptr<detail::DeadlineWorker>> done;
    {
      std::lock_guard lk(mutex_);
      if (w) workers_.push_back(std::move(w));
      std::erase_if(workers_, [&](auto& x) {
        if (!x->ended->load()) return false;
        done.push_back(std::move(x));
        return true;
      });
    }
    // Joined here, outside the lock.
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<detail::DeadlineWorker>> workers_;
};

}  // namespace

DeadlineCounts deadline_fs_counts() {
  return Admission::get().counts();
}

bool wait_for_deadline_fs_counts(DeadlineCounts wanted, Clock::time_point deadline) {
  return Admission::get().wait_for(wanted, deadline);
}

std::shared_ptr<DeadlineFs> DeadlineFs::create(std::shared_ptr<FileSystemOps> inner,
                                               std::chrono::nanoseconds deadline) {
  return std::make_shared<DeadlineFs>(std::move(inner), deadline);
}

DeadlineFs::DeadlineFs(std::shared_ptr<FileSystemOps> inner, std::chrono::nanoseconds deadline)
    : inner_(std::move(inner)),
      deadline_(deadline),
      outstanding_(std::make_shared<std::atomic<bool>>(false)) {}

DeadlineFs::~DeadlineFs() {
  std::shared_ptr<detail::DeadlineWorker> w;
  {
    std::lock_guard lk(worker_mutex_);
    w = std::move(worker_);
  }
  if (!w) return;
  // Closing comes first: the worker sits in recv() and would not leave its loop otherwise, so a
  // join would wait forever.
  w->queue->close();
  // An idle worker ends at once and is joined here; one still running an abandoned call is
  // left to finish it.
  if (w->unfinished->load() == 0) return;
  Retired::get().add(std::move(w));
}

// Starts the worker on first use and returns the same one afterwards. Creating a worker is also
// the moment when retired ones that have ended are collected.
IoResult<std::shared_ptr<detail::DeadlineWorker>> DeadlineFs::worker() {
  std::lock_guard lk(worker_mutex_);
  if (worker_) return worker_;
  Retired::get().add(nullptr);
  auto w = std::make_shared<detail::DeadlineWorker>();
  // Admission bounds the jobs queued on all workers together.
  w->queue = std::make_shared<runtime::Channel<detail::Job>>(kMaxAdmittedCalls);
  w->unfinished = std::make_shared<std::atomic<std::size_t>>(0);
  w->ended = std::make_shared<std::atomic<bool>>(false);
  // The thread captures the queue and the two flags, not the DeadlineWorker itself. If it held
  // that, it could become the last owner and would have to join itself.
  auto thread = runtime::EdgeThread::start(
      {.name = "zv-files-fs"}, [queue = w->queue, unfinished = w->unfinished, ended = w->ended] {
        for (;;) {
          auto job = queue->recv();
          if (!job) break;
          (*job)();
          unfinished->fetch_sub(1);
        }
        // The last thing the thread does, so a join after seeing this flag has next to nothing
        // left to wait for.
        ended->store(true);
      });
  if (!thread) return std::unexpected(os_io_error(thread.error().code));
  w->thread = std::move(*thread);
  // Stored after the thread has started, so a failed start leaves the wrapper without a worker and
  // the next call tries again.
  worker_ = w;
  return w;
}

// R is the full IoResult type, so errors of the operation and of the deadline reach the caller in
// the same form. From admission onwards, each path must give the place back exactly once: here if
// the job was not queued, otherwise in the job.
template <typename R, typename Op>
R DeadlineFs::call(FsOp op, Op&& body) {
  if (timed_out_.load()) return std::unexpected(timed_out_error());
  // One deadline covers the wait for admission, the time in the queue and the operation. With 10
  // seconds in all, 4 spent on admission leave 6 for the rest.
  const auto deadline = Clock::now() + deadline_;
  auto& admission = Admission::get();
  if (auto admitted = admission.admit(deadline); !admitted)
    return std::unexpected(admitted.error());
  auto w = worker();
  if (!w) {
    admission.release(false);
    return std::unexpected(w.error());
  }
  auto slot = std::make_shared<CallSlot<R>>();
  // The job owns all it uses through copies and shared pointers, because it may still run after
  // the caller has returned and the wrapper is gone.
  detail::Job job = [op, inner = inner_, slot, outstanding = outstanding_,
                     body = std::forward<Op>(body)]() mutable {
    std::optional<R> result;
    // A failing operation must neither end the worker nor keep its admission: its caller gets
    // the failure as an error.
    try {
      // Runs without the slot's mutex, so the caller can wake at its deadline and take the lock
      // while the operation is still busy.
      result.emplace(body(*inner));
    } catch (const std::exception& e) {
      result.emplace(std::unexpected(io_error(IoKind::Other, std::string("file-system call ") +
                                                                 std::string(fs_op_name(op)) +
                                                                 " failed: " + e.what())));
    } catch (...) {
      result.emplace(
          std::unexpected(io_error(IoKind::Other, std::string("file-system call ") +
                                                      std::string(fs_op_name(op)) + " failed")));
    }
    std::unique_lock lk(slot->mutex);
    if (slot->state == CallSlot<R>::State::abandoned) {
      // The flag first: whoever sees the counts drop sees the call back.
      outstanding->store(false);
      Admission::get().release(true);
      lk.unlock();
      return;  // the result (an open file in it included) is dropped here
    }
    // Released before the result is published, so a caller that has its answer no longer finds its
    // own call in the counts.
    Admission::get().release(false);
    slot->result = std::move(result);
    slot->state = CallSlot<R>::State::ready;
    slot->ready.notify_one();
  };
  (*w)->unfinished->fetch_add(1);
  // The count went up before the send. Otherwise a fast worker could subtract first and wrap the
  // unsigned counter below zero.
  if (!(*w)->queue->send(std::move(job))) {
    (*w)->unfinished->fetch_sub(1);
    admission.release(false);
    return std::unexpected(io_error(IoKind::Other, kWorkerGone));
  }
  std::unique_lock lk(slot->mutex);
  for (;;) {
    // The state is tested before the clock, so a result that is there when the deadline passes is
    // still returned.
    if (slot->state == CallSlot<R>::State::ready) return std::move(*slot->result);
    if (Clock::now() >= deadline) break;
    slot->ready.wait_until(lk, deadline);
  }
  // The slot's mutex stays held until the return. The job therefore sees the abandoned state after
  // the flag and the stuck count are set, and cannot undo them too early. From here on timed_out_
  // makes call() refuse at its first line.
  slot->state = CallSlot<R>::State::abandoned;
  outstanding_->store(true);
  timed_out_.store(true);
  admission.record_abandoned();
  return std::unexpected(timed_out_error());
}

// The path is captured by value, here and in the methods below: a reference to the caller's path
// could dangle once the caller has timed out.
IoResult<Path> DeadlineFs::resolve_link(const Path& path) {
  return call<IoResult<Path>>(FsOp::resolve_link,
                              [p = path](FileSystemOps& fs) { return fs.resolve_link(p); });
}

IoResult<FileMeta> DeadlineFs::metadata(const Path& path) {
  return call<IoResult<FileMeta>>(FsOp::metadata,
                                  [p = path](FileSystemOps& fs) { return fs.metadata(p); });
}

IoResult<std::vector<std::string>> DeadlineFs::list_folder(const Path& path) {
  return call<IoResult<std::vector<std::string>>>(
      FsOp::list_folder, [p = path](FileSystemOps& fs) { return fs.list_folder(p); });
}

IoResult<FileReader> DeadlineFs::open_read(const Path& path) {
  return call<IoResult<FileReader>>(FsOp::open_read,
                                    [p = path](FileSystemOps& fs) { return fs.open_read(p); });
}

IoResult<std::optional<FileReader>> DeadlineFs::open_read_unchanged(const Path& path,
                                                                    std::uint64_t size,
                                                                    std::uint64_t mtime_ns) {
  return call<IoResult<std::optional<FileReader>>>(
      FsOp::open_read_unchanged, [p = path, size, mtime_ns](FileSystemOps& fs) {
        return fs.open_read_unchanged(p, size, mtime_ns);
      });
}

IoResult<void> DeadlineFs::create_folder(const Path& path) {
  return call<IoResult<void>>(FsOp::create_folder,
                              [p = path](FileSystemOps& fs) { return fs.create_folder(p); });
}

IoResult<FileWriter> DeadlineFs::create_new_file(const Path& path) {
  return call<IoResult<FileWriter>>(
      FsOp::create_new_file, [p = path](FileSystemOps& fs) { return fs.create_new_file(p); });
}

IoResult<FileWriter> DeadlineFs::open_resume(const Path& path, std::uint64_t offset) {
  return call<IoResult<FileWriter>>(FsOp::open_resume, [p = path, offset](FileSystemOps& fs) {
    return fs.open_resume(p, offset);
  });
}

// Both paths are copied. After a timeout the rename may still take place, so the error does not
// prove that nothing changed.
IoResult<void> DeadlineFs::rename(const Path& from, const Path& to) {
  return call<IoResult<void>>(FsOp::rename,
                              [f = from, t = to](FileSystemOps& fs) { return fs.rename(f, t); });
}

IoResult<void> DeadlineFs::set_mtime(const Path& path, std::uint64_t mtime_ns) {
  return call<IoResult<void>>(FsOp::set_mtime, [p = path, mtime_ns](FileSystemOps& fs) {
    return fs.set_mtime(p, mtime_ns);
  });
}

IoResult<void> DeadlineFs::apply_attr4(const Path& path) {
  return call<IoResult<void>>(FsOp::apply_attr4,
                              [p = path](FileSystemOps& fs) { return fs.apply_attr4(p); });
}

IoResult<void> DeadlineFs::set_hidden(const Path& path) {
  return call<IoResult<void>>(FsOp::set_hidden,
                              [p = path](FileSystemOps& fs) { return fs.set_hidden(p); });
}

IoResult<void> DeadlineFs::mark_downloaded(const Path& path, bool skip) {
  return call<IoResult<void>>(FsOp::mark_downloaded, [p = path, skip](FileSystemOps& fs) {
    return fs.mark_downloaded(p, skip);
  });
}

IoResult<void> DeadlineFs::remove_file(const Path& path) {
  return call<IoResult<void>>(FsOp::remove_file,
                              [p = path](FileSystemOps& fs) { return fs.remove_file(p); });
}

IoResult<void> DeadlineFs::remove_tree(const Path& path) {
  return call<IoResult<void>>(FsOp::remove_tree,
                              [p = path](FileSystemOps& fs) { return fs.remove_tree(p); });
}

IoResult<void> DeadlineFs::sync_folder(const Path& path) {
  return call<IoResult<void>>(FsOp::sync_folder,
                              [p = path](FileSystemOps& fs) { return fs.sync_folder(p); });
}

IoResult<std::optional<std::uint64_t>> DeadlineFs::free_space(const Path& path) {
  return call<IoResult<std::optional<std::uint64_t>>>(
      FsOp::free_space, [p = path](FileSystemOps& fs) { return fs.free_space(p); });
}

}  // namespace zv::files

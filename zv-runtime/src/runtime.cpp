/*
 * Runs an io_context on worker threads and a separate pool for blocking calls, both on EdgeThreads
 * started here. start() launches the workers, then the pool threads, and if one fails it stops and
 * joins those already running. Destroying or overwriting a Runtime stops both and joins, leaving
 * handlers that have not begun unrun. Thread-local marks tell code whether it is on such a thread
 * and lead a worker to the pool.
 */
#include "zv/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "exception_text.hpp"
#include "zv/runtime/diagnostics.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::runtime {
namespace {
constexpr std::string_view kRuntimeTarget = "zv_runtime::runtime";
}  // namespace

struct Runtime::Impl {
  // A count of 0 is raised to 1, so there is at least one thread of each kind.
  explicit Impl(RuntimeOptions o)
      : name(std::move(o.name)),
        workers(o.workers == 0 ? 1 : o.workers),
        blocking(o.blocking == 0 ? 1 : o.blocking),
        context(static_cast<int>(workers)),
        guard(context.get_executor()) {}

  void stop() noexcept {
    guard.reset();
    context.stop();
    pool.stop();
  }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }

  std::string name;
  unsigned workers;
  unsigned blocking;
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  boost::asio::thread_pool pool{0};  // threads of our own attach to it
  // Declared last, so destroyed first: the threads use the context and the pool above.
  std::vector<EdgeThread> threads;
};

namespace {
thread_local boost::asio::thread_pool* t_pool_of_worker = nullptr;  // set on workers
thread_local bool t_runtime_thread = false;  // set on workers and pool threads
}  // namespace

std::expected<Runtime, RuntimeError> Runtime::start(RuntimeOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // Points to the heap object, so the threads' pointer stays valid when the Runtime is moved.
  Impl* self = impl.get();
  auto fail = [&](RuntimeError e) -> std::expected<Runtime, RuntimeError> {
    self->stop();
    self->join();
    return std::unexpected(std::move(e));
  };
  for (unsigned i = 0; i < self->workers; ++i) {
    auto t = EdgeThread::start({.name = self->name}, [self] {
      t_pool_of_worker = &self->pool;
      t_runtime_thread = true;
      // After a handler throws, run() may be called again without a restart. It returns normally
      // once the context is stopped, which ends the worker.
      for (;;) {
        try {
          self->context.run();
          return;
        } catch (...) {  // a handler threw: note it and keep serving
          diagnostic(DiagnosticLevel::warn, kRuntimeTarget,
                     "обработчик рабочего потока бросил исключение",
                     exception_text(std::current_exception()));
        }
      }
    });
    if (!t) return fail(t.error());
    self->threads.push_back(std::move(*t));
  }
  for (unsigned i = 0; i < self->blocking; ++i) {
    auto t = EdgeThread::start({.name = self->name + "-blk"}, [self] {
      t_runtime_thread = true;
      // Lends this thread to the pool until the pool is stopped.
      self->pool.attach();
    });
    if (!t) return fail(t.error());
    self->threads.push_back(std::move(*t));
  }
  return Runtime(std::move(impl));
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    if (impl_) {
      // The old threads must end before the assignment below frees the Impl they point to.
      impl_->stop();
      impl_->join();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Runtime::~Runtime() {
  if (!impl_) return;
  impl_->stop();
  impl_->join();
}

boost::asio::io_context& Runtime::context() noexcept {
  return impl_->context;
}
boost::asio::thread_pool& Runtime::blocking_pool() noexcept {
  return impl_->pool;
}
const std::string& Runtime::name() const noexcept {
  return impl_->name;
}
unsigned Runtime::workers() const noexcept {
  return impl_->workers;
}
void Runtime::stop() noexcept {
  impl_->stop();
}
void Runtime::join() {
  impl_->join();
}

bool Runtime::on_runtime_thread() noexcept {
  return t_runtime_thread;
}

// Null outside the workers, and on the pool's own threads too, which set only the other mark.
boost::asio::thread_pool* Runtime::current_blocking_pool() noexcept {
  return t_pool_of_worker;
}

}  // namespace zv::runtime

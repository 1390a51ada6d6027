#pragma once
// The process run time: one asio::io_context per process mode, run by a few named workers,
// and the blocking pool that takes the calls which would stall a worker.
//
//   auto rt = zv::runtime::Runtime::start({.name = "zv-host-rt", .workers = 4});
//   if (!rt) return fail(rt.error().message());
//   int code = zv::runtime::block_on(*rt, host_main());  // the process's top-level task
//
// Tasks, strands, timers and the blocking pool's awaitable are in "zv/runtime/task.hpp";
// this header stays free of Asio so that it can be included widely.
#include <expected>
#include <memory>
#include <string>

#include "zv/runtime/runtime_error.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zv::runtime {

struct RuntimeOptions {
  std::string name;       // the workers' thread name ("zv-host-rt")
  unsigned workers = 1;   // at least 1
  unsigned blocking = 2;  // threads of the blocking pool, named "<name>-blk"; at least 1
};

class Runtime {
 public:
  // Creates the context and starts the workers and the pool; they run until stop().
  static std::expected<Runtime, RuntimeError> start(RuntimeOptions options);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  // Stops and joins; handlers still queued are destroyed with the context.
  ~Runtime();

  boost::asio::io_context& context() noexcept;
  boost::asio::thread_pool& blocking_pool() noexcept;
  const std::string& name() const noexcept;
  unsigned workers() const noexcept;

  // Makes the workers and the pool threads return as soon as their current handler ends;
  // what is still queued stays unrun. Safe from any thread, also from a worker.
  void stop() noexcept;
  // Waits for the workers and the pool threads to return (after stop()). Not from a worker.
  void join();

  // Whether the calling thread is a worker or a pool thread of some run time.
  static bool on_runtime_thread() noexcept;
  // The blocking pool of the run time whose worker is the calling thread; nullptr elsewhere.
  static boost::asio::thread_pool* current_blocking_pool() noexcept;

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::runtime

#pragma once
// The run time the tests' tasks run on: one per test program, two workers, started on first
// use and stopped at the program's exit.

#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::transport::testing {

inline runtime::Runtime& test_runtime() {
  static runtime::Runtime rt = [] {
    auto r = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2});
    if (!r) std::abort();
    return std::move(*r);
  }();
  return rt;
}

// Starts `task` on the test run time; its result comes through the future.
template <typename T>
std::future<T> start_task(runtime::Task<T> task) {
  return runtime::asio::co_spawn(runtime::make_strand(test_runtime()), std::move(task),
                                 runtime::asio::use_future);
}

}  // namespace zv::transport::testing

#pragma once
// The pointer-mode thread "zv-pointer-mode": passes of PointerModePoller on the process clock,
// 10 ms apart while it polls the pointer and 100 ms apart otherwise, until stopped.
//
//   auto t = spawn_pointer_mode_thread(state, origin_cell, *x11_pointer_probes(":1", state));
//   // ... dropping or stopping `t` ends it at once
#include <atomic>
#include <expected>
#include <memory>

#include "zv/input/pointer_mode.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::input {

// A thread that cannot be started is logged ("опрос клипа курсора не запустился") and
// returned as the error; the pipeline runs without it.
std::expected<runtime::EdgeThread, runtime::RuntimeError> spawn_pointer_mode_thread(
    std::shared_ptr<PointerModeState> state,
    std::shared_ptr<std::atomic<std::uint64_t>> origin_cell, PointerProbes probes);

}  // namespace zv::input

#pragma once
// The running instance's side of the hand-over: a task that accepts on instance.sock, takes a
// connection only from this process's own user, reads one line within 2 s and calls `on_show`
// for "show".
#include <functional>

#include "zv/platform/unique_fd.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

zv::runtime::Task<void> serve_instance(zv::platform::UniqueFd listener,
                                       std::function<void()> on_show);

}  // namespace corvane

#pragma once
// Command bodies that run as tasks on the run time "corvane-rt" (the inline-task and wrapper-task
// kinds). The dispatcher returns at once; the task takes the parameters by the rules of
// command_body.hpp, awaits the body and answers, whenever it ends: two tasks may answer in either
// order. The tasks belong to one CommandTasks, closed at the application's exit (cancelled
// tasks answer their call with a rejection). They share one strand: a body never blocks it, it
// awaits (timers, sockets, channels) and hands blocking calls to the blocking pool with
// zv::runtime::run_blocking.
//
//   dispatcher.attach<CommandId::host_settings>(
//       task_body([](State<"client", ControlClient> client, Arg<"mode", HostMode> mode)
//                     -> zv::runtime::Task<CommandResult> { ... co_return answer_json(...); }));
#include <memory>
#include <tuple>
#include <utility>

#include "corvane/core/command_body.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

class CommandTasks {
 public:
  explicit CommandTasks(zv::runtime::Runtime& runtime);
  CommandTasks(const CommandTasks&) = delete;
  CommandTasks& operator=(const CommandTasks&) = delete;
  ~CommandTasks();

  // Starts a task; false (the task dropped) once close() has begun.
  bool spawn(zv::runtime::Task<void> task);
  // Cancels the running tasks and waits for their end. Not from a run-time thread.
  void close();
  std::size_t live() const;

 private:
  zv::runtime::Runtime& runtime_;
  zv::runtime::TaskScope scope_;
  bool closed_ = false;
};

namespace detail {

template <typename F, typename Params>
zv::runtime::Task<void> run_command_task(std::shared_ptr<F> body, Invocation inv, States* states) {
  DispatchContext ctx{*states, nullptr};
  auto params = take_params<Params>(inv, ctx);
  if (!params) co_return;
  CommandResult result = co_await std::apply(*body, std::move(*params));
  deliver_result(inv, std::move(result));
}

}  // namespace detail

// A body that runs as a task; it returns zv::runtime::Task<CommandResult>.
template <typename F>
TaskBody task_body(F body) {
  using Sig = detail::Signature<F>;
  static_assert(std::is_same_v<typename Sig::Result, zv::runtime::Task<CommandResult>>,
                "a task body returns zv::runtime::Task<CommandResult>");
  auto shared = std::make_shared<F>(std::move(body));
  return TaskBody{[shared](Invocation&& call, DispatchContext& ctx) {
    Invocation inv = std::move(call);
    if (!ctx.tasks) {
      inv.reject_text("Command " + std::string(inv.name()) + " cannot run: no run time");
      return;
    }
    ctx.tasks->spawn(
        detail::run_command_task<F, typename Sig::Values>(shared, std::move(inv), &ctx.states));
  }};
}

}  // namespace corvane

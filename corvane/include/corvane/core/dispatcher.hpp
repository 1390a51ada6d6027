#pragma once
// The command dispatcher: one body per command name, attached at start-up.
//
// Writing a command (see command_body.hpp for the parameter forms):
//
//   #include "corvane/core/command_body.hpp"
//
//   dispatcher.set_body(CommandId::set_show_advanced,
//       sync_body([](State<"state", AppState> state, Arg<"on", bool> on) -> CommandResult {
//         state->set_show_advanced(on.value);
//         return answer_bool(on.value);
//       }));
//
// and for the commands that run as tasks (command_task.hpp; the body is a coroutine on the run
// time "corvane-rt"):
//
//   dispatcher.set_body(CommandId::status,
//       task_body([](State<"client", ControlClient> client) -> zv::runtime::Task<CommandResult> {
//         co_return answer_json(co_await client->ask_status());
//       }));
//
// The kind of each command is fixed (commands.hpp): inline commands and wrappers take
// `sync_body`, the inline-task and wrapper-task kinds `task_body`; `set_body` refuses the other
// form. The shell calls `dispatch` on the windows' thread after the permission check; a
// permitted command without a body answers "Command <name> not found". Bodies are attached
// during start-up and set-up, before the first page call, on the windows' thread.
#include <array>
#include <functional>
#include <memory>

#include "corvane/core/commands.hpp"
#include "corvane/core/invocation.hpp"
#include "corvane/core/states.hpp"

namespace corvane {

class CommandTasks;

// What a body gets besides its invocation.
struct DispatchContext {
  States& states;
  // The command tasks on the run time; nullptr where none runs (a test of inline bodies).
  CommandTasks* tasks = nullptr;
};

// A type-erased body, made by sync_body() or task_body().
struct CommandBody {
  bool task = false;
  std::move_only_function<void(Invocation&&, DispatchContext&)> run;
};

class Dispatcher {
 public:
  explicit Dispatcher(States& states, CommandTasks* tasks = nullptr);

  // Attaches (or replaces) the body of `id`; false (and nothing attached) when the body's form
  // does not fit the command's kind.
  bool set_body(CommandId id, CommandBody body);
  bool has_body(CommandId id) const noexcept;

  // Runs the call's command: answered inside this call for inline commands and wrappers, by the
  // task for the task kinds; "Command <name> not found" without a body.
  void dispatch(Invocation inv);

  States& states() noexcept { return context_.states; }
  void set_tasks(CommandTasks* tasks) noexcept { context_.tasks = tasks; }

 private:
  DispatchContext context_;
  std::array<CommandBody, kCommandCount> bodies_;
};

}  // namespace corvane

#pragma once
// The command dispatcher: one body per command, attached at start-up by the body's owner.
//
// Writing a command (see command_body.hpp for the parameter forms):
//
//   #include "corvane/core/command_body.hpp"
//
//   dispatcher.attach<CommandId::set_show_advanced>(
//       sync_body([](State<"state", AppState> state, Arg<"on", bool> on) -> CommandResult {
//         state->set_show_advanced(on.value);
//         return answer_bool(on.value);
//       }));
//
// and for the commands that run as tasks (command_task.hpp; the body is a coroutine on the run
// time "corvane-rt"):
//
//   dispatcher.attach<CommandId::status>(
//       task_body([](State<"client", ControlClient> client) -> zv::runtime::Task<CommandResult> {
//         co_return answer_json(co_await client->ask_status());
//       }));
//
// The commands with a row (wrapper_rows.hpp) attach only their function, with attach_row<Id>.
// The kind of each command is fixed (commands.def): inline commands and wrappers take a
// `sync_body`, the inline-task and wrapper-task kinds a `task_body`; the other form does not
// compile. A command attached twice (or with an empty body) keeps its first body and is
// remembered: start-up stops with its name (`refused()`). The core's routing (bridge.hpp) calls
// `dispatch` on the windows' thread after the permission check; a permitted command without a
// body answers "Command <name> not found". Bodies are attached during start-up and set-up,
// before the first page call, on the windows' thread.
#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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

// A type-erased body, made by sync_body() (answers inside the dispatcher call) or task_body()
// (runs as a task); the two are distinct types, so a body's form is checked against its
// command's kind when it is attached.
using BodyRun = std::move_only_function<void(Invocation&&, DispatchContext&)>;
struct SyncBody {
  BodyRun run;
};
struct TaskBody {
  BodyRun run;
};

// Whether `Body` is the form of the command `Id`'s kind.
template <CommandId Id, typename Body>
concept BodyFitsKind = (std::same_as<Body, SyncBody> && !kRunsAsTask<Id>) ||
                       (std::same_as<Body, TaskBody> && kRunsAsTask<Id>);

class Dispatcher {
 public:
  explicit Dispatcher(States& states, CommandTasks* tasks = nullptr);

  // Attaches the body of `Id`, of the form its kind takes. A command that has a body already
  // keeps it, and an empty body is not attached; the first such command is what refused() names.
  template <CommandId Id, typename Body>
  requires BodyFitsKind<Id, Body>
  void attach(Body body) { put(Id, std::move(body.run)); }
  bool has_body(CommandId id) const noexcept;
  // The first command whose attach was refused, if any: start-up stops with its name.
  std::optional<CommandId> refused() const noexcept { return refused_; }

  // Runs the call's command: answered inside this call for inline commands and wrappers, by the
  // task for the task kinds; "Command <name> not found" without a body.
  void dispatch(Invocation inv);

  States& states() noexcept { return context_.states; }
  void set_tasks(CommandTasks* tasks) noexcept { context_.tasks = tasks; }

 private:
  void put(CommandId id, BodyRun run);

  DispatchContext context_;
  std::array<BodyRun, kCommandCount> bodies_;
  std::optional<CommandId> refused_;
};

}  // namespace corvane

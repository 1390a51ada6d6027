#include "corvane/core/dispatcher.hpp"

#include <utility>

namespace corvane {

Dispatcher::Dispatcher(States& states, CommandTasks* tasks) : context_{states, tasks} {}

bool Dispatcher::set_body(CommandId id, CommandBody body) {
  if (!body.run || body.task != runs_as_task(command_info(id).kind)) return false;
  bodies_[static_cast<std::size_t>(id)] = std::move(body);
  return true;
}

bool Dispatcher::has_body(CommandId id) const noexcept {
  return static_cast<bool>(bodies_[static_cast<std::size_t>(id)].run);
}

void Dispatcher::dispatch(Invocation inv) {
  auto& body = bodies_[static_cast<std::size_t>(inv.command())];
  if (!body.run) {
    inv.reject_text(not_found_text(inv.name()));
    return;
  }
  body.run(std::move(inv), context_);
}

}  // namespace corvane

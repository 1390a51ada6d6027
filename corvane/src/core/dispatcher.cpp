#include "corvane/core/dispatcher.hpp"

#include <utility>

namespace corvane {

Dispatcher::Dispatcher(States& states, CommandTasks* tasks) : context_{states, tasks} {}

void Dispatcher::put(CommandId id, BodyRun run) {
  auto& slot = bodies_[static_cast<std::size_t>(id)];
  if (slot || !run) {
    if (!refused_) refused_ = id;
    return;
  }
  slot = std::move(run);
}

bool Dispatcher::has_body(CommandId id) const noexcept {
  return static_cast<bool>(bodies_[static_cast<std::size_t>(id)]);
}

void Dispatcher::dispatch(Invocation inv) {
  auto& body = bodies_[static_cast<std::size_t>(inv.command())];
  if (!body) {
    inv.reject_text(not_found_text(inv.name()));
    return;
  }
  body(std::move(inv), context_);
}

}  // namespace corvane

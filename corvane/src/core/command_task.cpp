#include "corvane/core/command_task.hpp"

namespace corvane {

CommandTasks::CommandTasks(zv::runtime::Runtime& runtime)
    : runtime_(runtime), scope_(zv::runtime::make_strand(runtime)) {}

CommandTasks::~CommandTasks() {
  close();
}

bool CommandTasks::spawn(zv::runtime::Task<void> task) {
  return scope_.spawn(std::move(task));
}

void CommandTasks::close() {
  if (closed_) return;
  closed_ = true;
  zv::runtime::block_on(runtime_, scope_.close());
}

std::size_t CommandTasks::live() const {
  return scope_.live();
}

}  // namespace corvane

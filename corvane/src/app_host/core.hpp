#pragma once
// The app-mode host's shared state, as its threads and its commands reach it (private to the
// module). Lock order: none; each lock below is held for its own short step and never while
// another one is taken.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "corvane/app_host/app_host.hpp"
#include "corvane/app_host/ctl_line.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane::app_host {

// A request's wait for its answer: one reply, or closed without one when the child went.
using ReplySlot = zv::runtime::Channel<zv::control::Reply>;

// One launched child, shared by the state, its three threads and the commands.
struct AppHostChild {
  AppHostChild(std::uint64_t generation, zv::platform::UniqueFd input,
               zv::platform::ChildProcess process)
      : generation(generation), input(std::move(input)), process(std::move(process)) {}

  const std::uint64_t generation;
  // The standard input with the request counter and the stop's mark (quit requested).
  AppHostInput input;
  // Not reaped before the last reference goes, so its process (group) id stays its own.
  const zv::platform::ChildProcess process;

  std::mutex pending_mutex;
  std::map<std::uint32_t, std::shared_ptr<ReplySlot>> pending;

  std::mutex exited_mutex;
  std::condition_variable exited_cv;
  bool exited = false;  // set by the watcher once the process ended and both readers are done

  // Kills whatever still runs of the child's process group.
  void kill_group() const;
  // True once `exited` is set, waiting at most `limit`.
  bool wait_exited(std::chrono::milliseconds limit);
  // Takes the slot of `id` out of the table.
  std::shared_ptr<ReplySlot> take_slot(std::uint32_t id);
  // Closes every slot left without a reply.
  void close_slots();
};

// The threads of the manager: each is joined once it has finished (when the next one starts),
// or at the shutdown. A thread never joins itself.
class ThreadSet {
 public:
  // False when the thread could not be started (its body is dropped unrun).
  bool start(std::string name, std::move_only_function<void(std::stop_token)> body) {
    return threads_.start({.name = std::move(name)}, std::move(body)).has_value();
  }
  // Stops and joins every thread, also those that start meanwhile.
  void join_all() { threads_.stop_and_join(); }

 private:
  zv::runtime::EdgeThreadSet threads_;
};

struct AppHost::Core {
  std::optional<std::filesystem::path> host_toml;
  AppHostTimings timings;
  CommandFactory command_factory;
  StatusSink status_sink;

  std::mutex listener_mutex;
  ReplyListener listener;

  // Everything that changes, under `mutex`.
  mutable std::mutex mutex;
  AppHostStatus status;
  RestartLimiter limiter;
  std::shared_ptr<AppHostChild> child;
  std::uint64_t generation = 0;
  bool want_running = false;
  bool closed = false;  // the shutdown has begun: nothing is launched any more

  ThreadSet threads;

  // Woken after every publication (with `mutex` taken for its wait).
  mutable std::condition_variable published;

  AppHostView snapshot() const;
  void publish() const;
  ReplyListener current_listener();
};

}  // namespace corvane::app_host

#pragma once
// Starting and stopping the injection thread "zv-input-inject".
//
//   auto handle = spawn_input_injection_thread(config, std::move(platform), hub);
//   handle.sender.try_send(std::move(batch));   // feeders keep copies of the sender
//   ...
//   handle.stop();                              // or drop every sender: the loop ends too
//
// The thread waits at most 100 ms for a batch, so the checks requested while the viewer is
// idle still run; a stop ends the wait at once. A batch still in the channel when stop is
// requested is not injected. When the thread ends it releases everything still held.
#include <memory>

#include "zv/input/injection.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::input {

// A sending end of the injection channel. Copies share the end; when the last copy is gone
// the channel closes and the thread, having injected what is left, stops.
class InputBatchSender {
 public:
  InputBatchSender() = default;
  explicit InputBatchSender(std::shared_ptr<zv::Channel<InputBatch>> channel);

  runtime::SendResult try_send(InputBatch&& batch);
  runtime::SendResult send(InputBatch&& batch, std::chrono::steady_clock::time_point deadline,
                           std::stop_token stop = {});
  bool closed() const;
  std::size_t capacity() const;

 private:
  struct End;
  std::shared_ptr<zv::Channel<InputBatch>> channel_;
  std::shared_ptr<End> end_;
};

struct InjectionHandle {
  InputBatchSender sender;
  std::shared_ptr<InjectionFlags> flags;  // stop, desktop_recheck
  std::shared_ptr<InjectionStats> stats;
  runtime::EdgeThread thread;  // not joinable when the thread could not be started

  // Sets the stop flag, ends the thread's wait and joins it.
  void stop();
};

inline constexpr std::size_t kInjectionStackBytes = 256 * 1024;

// Creates the channel (capacity max(requested, 8)), the flags and the statistics, and starts
// the thread at the highest normal priority. A thread that cannot be started is logged; the
// handle then has no thread and its sender reports a closed channel.
InjectionHandle spawn_input_injection_thread(InjectionConfig config, InjectionPlatform platform,
                                             std::shared_ptr<app::MetricsHub> metrics);

}  // namespace zv::input

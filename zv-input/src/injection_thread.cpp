#include "zv/input/injection_thread.hpp"

#include <functional>
#include <optional>
#include <stop_token>

#include "zv/app/log.hpp"

namespace zv::input {

using namespace std::chrono_literals;

// The shared sending end: closes the channel when the last sender copy goes.
struct InputBatchSender::End {
  explicit End(std::shared_ptr<zv::Channel<InputBatch>> c) : channel(std::move(c)) {}
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  std::shared_ptr<zv::Channel<InputBatch>> channel;
  ~End() {
    if (channel) channel->close();
  }
};

InputBatchSender::InputBatchSender(std::shared_ptr<zv::Channel<InputBatch>> channel)
    : channel_(channel), end_(std::make_shared<End>(std::move(channel))) {}

runtime::SendResult InputBatchSender::try_send(InputBatch&& batch) {
  if (!channel_) return {runtime::SendStatus::closed};
  return channel_->try_send(std::move(batch));
}

runtime::SendResult InputBatchSender::send(InputBatch&& batch,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop) {
  if (!channel_) return {runtime::SendStatus::closed};
  return channel_->send(std::move(batch), deadline, std::move(stop));
}

bool InputBatchSender::closed() const {
  return !channel_ || channel_->closed();
}

std::size_t InputBatchSender::capacity() const {
  return channel_ ? channel_->capacity() : 0;
}

void InjectionHandle::stop() {
  if (flags) flags->stop.store(true);
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

InjectionHandle spawn_input_injection_thread(InjectionConfig config, InjectionPlatform platform,
                                             std::shared_ptr<app::MetricsHub> metrics) {
  auto channel =
      std::make_shared<zv::Channel<InputBatch>>(injection_channel_capacity(config.queue_capacity));
  InjectionHandle h;
  h.sender = InputBatchSender(channel);
  h.flags = std::make_shared<InjectionFlags>();
  h.stats = std::make_shared<InjectionStats>();

  std::function<void()> interrupt = platform.interrupt_waits;
  auto worker = std::make_shared<InjectionWorker>(std::move(config), std::move(platform), h.stats,
                                                  h.flags, std::move(metrics));
  auto body = [worker, channel, flags = h.flags,
               interrupt = std::move(interrupt)](std::stop_token stop) mutable {
    // A stop request also cuts short a wait inside the desktop's send or its closing.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (interrupt) on_stop.emplace(stop, interrupt);
    worker->start();
    for (;;) {
      if (flags->stop.load()) break;
      auto r = channel->recv(std::chrono::steady_clock::now() + InjectionWorker::kWait, stop);
      if (r.status == runtime::RecvStatus::closed || r.status == runtime::RecvStatus::stopped)
        break;
      if (r) {
        worker->turn(std::move(*r.item));
      } else {
        worker->turn(std::nullopt);
      }
    }
    worker->finish();
    // The thread's shared references go with it; the worker (and its desktop connection)
    // is released on this thread.
    worker.reset();
  };
  auto started = runtime::EdgeThread::start({.name = "zv-input-inject",
                                             .priority = runtime::ThreadPriority::highest,
                                             .stack_bytes = kInjectionStackBytes},
                                            std::move(body));
  if (!started) {
    ZV_ERROR(kInputLog, "поток инъекции не запустился",
             app::log::text("error", started.error().message()));
    // The thread's start record is gone with the receiving end: senders see a closed channel.
    channel->close();
    return h;
  }
  h.thread = std::move(*started);
  return h;
}

}  // namespace zv::input

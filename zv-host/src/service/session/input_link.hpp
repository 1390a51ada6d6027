#pragma once
// The agent link as the session's input readers see it: where completed input ticks go (the
// agent process in service mode, the in-process injection channel in the console and
// app-host modes). Offering a tick never waits; a link that is full hands it back.

#include <atomic>
#include <cstdint>
#include <memory>

#include "ipc/ring_threads.hpp"
#include "service/control/input_forward.hpp"
#include "service/session/input_frame.hpp"
#include "zv/input/injection_thread.hpp"

namespace zv::host::service {

// Shared by the link and every input reader of the session: what the link queued (ticks and
// their events), and the ticks the readers dropped.
struct InputLinkCounters : control::InputCounters {
  std::atomic<std::uint64_t> ticks_dropped{0};
};

enum class OfferResult : std::uint8_t { Accepted, Full, Closed };

class InputLink {
 public:
  virtual ~InputLink() = default;
  // Takes the tick when it is accepted; on Full and Closed it stays with the caller.
  virtual OfferResult offer(InputTick& tick) = 0;
  InputLinkCounters& counters() noexcept { return counters_; }

 private:
  InputLinkCounters counters_;
};

// The in-process link: the injection thread's channel.
class InProcessInputLink final : public InputLink {
 public:
  explicit InProcessInputLink(input::InputBatchSender sender) : sender_(std::move(sender)) {}
  OfferResult offer(InputTick& tick) override;

 private:
  input::InputBatchSender sender_;
};

// The agent pipe (service mode): each tick goes out as one input message on the pipe
// writer's queue.
class AgentPipeInputLink final : public InputLink {
 public:
  explicit AgentPipeInputLink(std::shared_ptr<ipc::FrameQueue> pipe) : pipe_(std::move(pipe)) {}
  OfferResult offer(InputTick& tick) override;

 private:
  std::shared_ptr<ipc::FrameQueue> pipe_;
};

}  // namespace zv::host::service

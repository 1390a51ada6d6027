#pragma once
// The encoder's bit rate follows the session's congestion estimate. The pacing thread works
// out a new encoder target when the estimate moves (by 5 % or more), stores it in the
// session's media input and sends a target event; one task per session turns each event into
// the agent command SetBitrate.
//
//   scope.spawn(forward_encoder_targets(events, media, ceiling, agent_commands));
//
// The event only wakes the task: the target sent is the newest one stored, so events that a
// full channel refused or that queued up meanwhile leave no stale target behind, and a target
// equal to the last one sent is not sent again. The viewer's ceiling (0: none), read at each
// event, caps the target; an event before the first target was stored sends nothing. The
// agent's channel is waited on, not dropped into. The task ends when the event channel or the
// agent's channel closes.

#include <atomic>
#include <cstdint>
#include <memory>

#include "service/video/pacing.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

runtime::Task<void> forward_encoder_targets(std::shared_ptr<SenderEventChannel> events,
                                            std::shared_ptr<MediaInput> media,
                                            std::shared_ptr<std::atomic<std::uint32_t>> ceiling_bps,
                                            std::shared_ptr<AgentCommandChannel> agent);

}  // namespace zv::host::service

#pragma once
// The app-host mode's side of the control lines: each reply and event becomes one
// "ZVCTL " line for the standard-output writer's bounded queue (the writer adds the line
// feed and wipes the line once written).
#include <chrono>
#include <cstdint>
#include <string_view>

#include "zv/control/reply.hpp"
#include "zv/control/wipe.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::control {

using StdoutQueue = runtime::Channel<WipedString>;

enum class LineSend : std::uint8_t {
  Queued,       // the line is in the queue
  Unencodable,  // the reply has no line form (too long, not UTF-8): dropped, logged, the
                // session goes on
  Closed,       // the queue is closed, or had no room for 5 s: the writer is gone or stuck,
                // and the session ends
};

inline constexpr std::chrono::seconds kStdoutRoomWait{5};

LineSend app_host_encode_line(const Reply& reply, StdoutQueue& queue,
                              std::chrono::nanoseconds room_wait = kStdoutRoomWait);

}  // namespace zv::control

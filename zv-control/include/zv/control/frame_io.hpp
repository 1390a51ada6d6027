#pragma once
// Frames of the control pipe read from its socket by a task on the run time: the four length
// bytes, then exactly the announced body, parsed as one JSON object. Both ends of the pipe read
// their frames this way (the service its requests, the desktop application its replies).
#include <boost/asio/local/stream_protocol.hpp>
#include <expected>

#include "zv/control/errors.hpp"
#include "zv/control/wipe.hpp"
#include "zv/runtime/task.hpp"

namespace zv::control {

using ControlSocket = boost::asio::local::stream_protocol::socket;

// One frame. A length outside 1..65536 is the length error and nothing more is read; an end of
// the stream or a failed read is the I/O error (`eof` set for the end); a body that is not one
// JSON object with only white space after it is the JSON error. The body buffer is allocated
// with exactly the announced length once the length has passed, and wiped and released on
// every path, also when the task is cancelled in the middle of the body.
runtime::Task<std::expected<Json, FrameError>> read_frame_async(ControlSocket& socket);

}  // namespace zv::control

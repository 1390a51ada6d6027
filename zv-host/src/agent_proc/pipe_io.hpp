#pragma once
// Reading and writing the frames of the service-agent pipe on the run time. Both ends of the
// pipe are Unix stream sockets (platform/local_pipe.hpp); each is read by one task that hands
// whole messages on through a channel (`MessageChannel`), so that the task which dispatches
// them can wait for a message, a queued frame, a notice or a timer at once without ever
// losing a message that was half read when another source won the race.

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <system_error>
#include <vector>

#include "ipc/errors.hpp"
#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::agent_proc {

using PipeSocket = boost::asio::local::stream_protocol::socket;
// What the reader of a pipe delivers: a message, or the error that ended the pipe (the last
// item; `Closed` when the peer closed it).
using PipeRead = std::expected<ipc::IpcMsg, ipc::IpcError>;
using MessageChannel = Channel<PipeRead>;

// The socket of a connected descriptor on `ex`.
PipeSocket adopt_pipe(const runtime::Executor& ex, platform::UniqueFd fd);

// The frame of one message (the buffer starts with room for 64 bytes).
std::vector<std::uint8_t> encode_frame(const ipc::IpcMsg& msg);

// The next whole message: bytes are read only while the buffer does not hold one; whatever
// a read brings beyond it stays in `reader` for the next call. A read of 0 bytes is
// `Closed`, a failed read `Io`; framing and decoding errors are the reader's.
runtime::Task<PipeRead> read_message(PipeSocket& socket, ipc::FrameReader& reader);

// Reads messages into `out` until the pipe ends (the error is sent as the last item) or
// `out` closes. Meant to run as its own task.
runtime::Task<void> pump_messages(PipeSocket& socket, std::shared_ptr<MessageChannel> out);

// Writes the whole frame; an interrupted write is repeated, a failed one is `Io`.
runtime::Task<std::expected<void, ipc::IpcError>> write_frame(PipeSocket& socket,
                                                              std::span<const std::uint8_t> frame);

// Connects to the pipe at `path`, trying again every 20 ms while it cannot be opened (not
// there yet, or busy) until `budget` has passed; then the last error.
runtime::Task<std::expected<PipeSocket, std::error_code>> connect_with_retry(
    const std::filesystem::path& path, std::chrono::milliseconds budget);

// Completes when `stop` is requested (never for a token without a stop source); a cancelled
// wait (the loser of `a || b`) throws like every cancelled operation.
runtime::Task<void> wait_stopped(std::stop_token stop);

}  // namespace zv::host::agent_proc

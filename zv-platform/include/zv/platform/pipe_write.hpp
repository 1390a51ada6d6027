#pragma once
// Blocking writes to a pipe (or a stream socket) whose reader may have gone.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace zv::platform {

// Writes all of `bytes` to `fd`, waiting as long as the reader takes: a partial write is
// continued and an interrupted one repeated. A write that fails, or that takes no byte, ends
// it with the system's error (EIO for the byte not taken). A reader that has gone gives EPIPE
// and never the signal SIGPIPE: the signal stays blocked for the calling thread while it
// writes, and the one the write raised is taken back before the thread's signal mask is
// restored, so the process needs no signal disposition of its own.
std::expected<void, std::error_code> write_fully(int fd, std::span<const std::uint8_t> bytes);

// The same on a descriptor in non-blocking mode, within `timeout` for the whole write: a
// reader that takes no more lets it fail with ETIMEDOUT (part of the bytes may be written).
std::expected<void, std::error_code> write_fully_within(int fd, std::span<const std::uint8_t> bytes,
                                                        std::chrono::milliseconds timeout);

}  // namespace zv::platform

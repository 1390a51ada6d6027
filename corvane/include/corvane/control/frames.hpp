#pragma once
// Frames of the control protocol on an opened pipe, as the application reads and writes them:
// one reply read and decoded, one request written within 5 s, and the decoder task that feeds
// a long-lived connection's replies into its channel.
//
// Failures: the three framing texts ("длина кадра вне 1..=65536", "ошибка ввода-вывода кадра",
// "неверный JSON-объект", ready texts), ctl.bad_reply for an object that is no reply,
// ctl.no_answer for a write still waiting after 5 s, ctl.closed for a failed write. Every
// received body and every written frame is wiped before its memory is released.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

#include "corvane/control/pipe.hpp"
#include "zv/control/errors.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/request.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/runtime/task_clock.hpp"

namespace corvane::control {

namespace ctl = zv::control;

inline constexpr std::chrono::seconds kWriteLimit{5};
inline constexpr std::size_t kReplyChannelCapacity = 64;

// The ready text of a framing failure.
UiMessage frame_failure_message(const ctl::FrameError& e);

// One frame decoded as a reply. No time limit of its own: callers race it against theirs.
zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> read_control_frame(ControlSocket& stream);

// The whole frame of `request` written within 5 s of `clock`. After a ctl.no_answer part of it
// may have gone out: the stream takes no further frame.
zv::runtime::Task<std::expected<void, UiMessage>> write_control_frame(
    ControlSocket& stream, const ctl::Request& request, zv::runtime::TaskClock& clock);

// What the decoder task delivers: a reply, or why reading stopped.
using ReplyItem = std::expected<ctl::Reply, UiMessage>;
using ReplyChannel = zv::runtime::Channel<ReplyItem>;

// Reads frames from `stream` into `replies` (waiting while it holds its 64 items, so nothing is
// read meanwhile) until a frame fails, which is sent as the last item, or the receiver has
// closed the channel. The channel is closed when it ends, however it ends: the receiver takes
// what is queued, then sees the end. It owns the stream's reads; the writer shares the stream
// on the same strand.
zv::runtime::Task<void> decode_control_frames(std::shared_ptr<ControlSocket> stream,
                                              std::shared_ptr<ReplyChannel> replies);

}  // namespace corvane::control

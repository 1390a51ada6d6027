#pragma once
// What the session's control-stream logic needs of the connection's control I/O, and the
// delivery of a state-machine step's actions through it.
//
// The control I/O task of a connection owns the Control stream: it moves every chunk that
// arrives on the stream into the inbound queue (`ControlInbound`, 64 chunks) and writes the
// frames that producers queue onto the stream. The control-stream logic (the host's
// control-stream task, and the pre-authentication of a second connection) reads the inbound
// queue and acts through a `ControlPort`:
//
//   auto chunk = co_await inbound->async_receive();   // bytes as the viewer sent them
//   auto r = step_and_dispatch(fsm, port, session::event::Tick{now_ns});
//   if (!r) return output_failed(r.error());
//
// The control I/O implements `ControlPort` over its queues and the connection; tests use a
// recorder.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zv/base/shared_bytes.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/session/fsm.hpp"

namespace zv::session {

// The inbound queue of one connection's Control stream: chunks in stream order; closed (after
// its last chunk) when the stream has ended or failed.
inline constexpr std::size_t kControlInboundCapacity = 64;
using ControlInbound = runtime::Channel<SharedBytes>;

// The connection's control I/O as the control-stream logic uses it.
class ControlPort {
 public:
  virtual ~ControlPort() = default;

  // Queues one frame (a control envelope or a hot-path message, byte for byte) for the
  // stream of `channel`; the control I/O takes only the Control channel. The error is the
  // control I/O's one-line text (a refused channel, a closed output).
  virtual std::expected<void, std::string> send_frame(std::uint8_t channel,
                                                      std::span<const std::uint8_t> frame) = 0;

  // Schedules the closing of the connection with an application close code and a reason;
  // frames queued before have a moment to leave first.
  virtual std::expected<void, std::string> close_connection(std::uint32_t code,
                                                            std::string_view reason) = 0;

  // Asks for the host-opened stream of `channel` (the state machine's notice). False when
  // nobody takes such requests any more.
  virtual bool request_stream(std::uint8_t channel) = 0;

  // Puts one encoded control envelope straight into the outgoing queue, without the checks of
  // send_frame. False when the queue is closed (the frame is dropped).
  virtual bool push_frame(Bytes frame) = 0;
};

// Why carrying out one action of a state-machine step failed.
struct OutputFailure {
  enum class Kind : std::uint8_t { Send, Close, NoticeChannelClosed };
  Kind kind = Kind::Send;
  // Send: the channel of the frame; NoticeChannelClosed: the notice (channel) byte.
  std::uint8_t channel = 0;
  std::string detail;  // the control I/O's text (empty for NoticeChannelClosed)

  // One line: "отправка кадра в канал 2 не удалась: …", "закрытие соединения не удалось: …",
  // "канал уведомлений закрыт (уведомление 6)".
  std::string describe() const;
  friend bool operator==(const OutputFailure&, const OutputFailure&) = default;
};

// Carries out the actions in order: a Send is queued on its channel, an OpenStream asks for
// the stream, a Close closes the connection; the other actions carry nothing here. The first
// failure ends the walk and is returned: the actions before it have taken effect, the rest
// are dropped.
std::expected<void, OutputFailure> dispatch_fsm_outputs(ControlPort& port, FsmActions actions);

// One step of the machine, then the delivery of its actions.
std::expected<void, OutputFailure> step_and_dispatch(SessionFsm& fsm, ControlPort& port,
                                                     SessionEvent event);

// The host user's (or the control pipe's) request to drop a viewer. The session handle holds
// it and calls request(); the session's control-stream task waits on `channel()`: an item is
// the request, the channel's end means the handle is gone and the request will never come.
class DisconnectSignal {
 public:
  DisconnectSignal() : channel_(1, runtime::Overflow::drop_oldest) {}

  // Sets the request; a second request before the task took the first is the same request.
  void request() { (void)channel_.try_send(true); }
  // The handle is gone: no request will follow (one already made is still delivered).
  void release() { channel_.close(); }

  runtime::Channel<bool>& channel() noexcept { return channel_; }

 private:
  runtime::Channel<bool> channel_;
};

}  // namespace zv::session

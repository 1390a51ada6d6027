#include "corvane/control/frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "zv/control/frame.hpp"
#include "zv/control/reply_decode.hpp"
#include "zv/runtime/channel_async.hpp"

namespace corvane::control {
namespace {

namespace asio = boost::asio;
using namespace zv::runtime::operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

UiMessage frame_failure_message(const ctl::FrameError& e) {
  return UiMessage::text(e.message());
}

zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> read_control_frame(ControlSocket& stream) {
  auto value = co_await ctl::read_frame_async(stream);
  if (!value) co_return std::unexpected(frame_failure_message(value.error()));
  auto reply = ctl::deserialize_reply_value(std::move(*value));
  if (!reply) co_return std::unexpected(UiMessage::key("ctl.bad_reply"));
  co_return std::move(*reply);
}

zv::runtime::Task<std::expected<void, UiMessage>> write_control_frame(
    ControlSocket& stream, const ctl::Request& request, zv::runtime::TaskClock& clock) {
  auto frame = ctl::serialize_request(request);
  if (!frame) co_return std::unexpected(frame_failure_message(frame.error()));
  const auto deadline = clock.now() + kWriteLimit;
  auto r =
      co_await (asio::async_write(stream, asio::buffer(frame->data(), frame->size()), kTuple) ||
                clock.sleep_until(deadline));
  const std::size_t size = frame->size();
  ctl::wipe_and_free_bytes(*frame);
  if (r.index() == 1) co_return std::unexpected(UiMessage::key("ctl.no_answer"));
  // A write that took no bytes ends the composed write early without an error.
  if (const auto [ec, written] = std::get<0>(r); ec || written != size)
    co_return std::unexpected(UiMessage::key("ctl.closed"));
  co_return std::expected<void, UiMessage>{};
}

zv::runtime::Task<void> decode_control_frames(std::shared_ptr<ControlSocket> stream,
                                              std::shared_ptr<ReplyChannel> replies) {
  struct CloseAtEnd {
    ReplyChannel& ch;
    ~CloseAtEnd() { ch.close(); }
  } close_at_end{*replies};
  for (;;) {
    ReplyItem item = co_await read_control_frame(*stream);
    const bool last = !item.has_value();
    if (!co_await replies->async_send(std::move(item))) co_return;
    if (last) co_return;
  }
}

}  // namespace corvane::control

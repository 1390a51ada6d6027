#include "service/session/cursor_channel.hpp"

#include <vector>

#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

namespace {
constexpr const char* kCursorChannelLog = "zv_host::service";
}

void send_cursor_shape(CursorSenderState& state, const cursor::PointerShape& shape) {
  if (state.installed) {
    if (state.write) state.write(*state.installed, shape);
    return;
  }
  state.waiting = shape;
  ZV_DEBUG(kCursorChannelLog, "форма курсора получена от захвата, канал 6 ещё не открыт — жду",
           app::log::field("width", shape.width), app::log::field("height", shape.height));
}

runtime::Task<void> open_cursor_channel(SessionConnection connection,
                                        std::shared_ptr<OpenRequests> requests,
                                        std::shared_ptr<CursorSenderState> cursor) {
  std::vector<SessionStreamPtr> kept;  // released when the task ends
  for (;;) {
    auto request = co_await requests->async_receive();
    if (!request) co_return;
    const auto channel = static_cast<transport::Channel>(*request);
    auto opened = co_await connection.open_stream(channel);
    if (!opened) {
      ZV_WARN(kCursorChannelLog, "канал не открылся",
              app::log::text("id", transport::channel_name(channel)),
              app::log::text("error", opened.error().message()));
      continue;
    }
    ZV_INFO(kCursorChannelLog, "канал открыт",
            app::log::text("id", transport::channel_name(channel)));
    if (channel != transport::Channel::CursorShape) {
      kept.push_back(std::move(*opened));
      continue;
    }
    SessionStreamPtr previous;
    {
      std::lock_guard lock(cursor->mutex);
      previous = std::exchange(cursor->installed, std::move(*opened));
      if (auto shape = std::exchange(cursor->waiting, std::nullopt))
        send_cursor_shape(*cursor, *shape);
    }
    // The replaced stream is let go outside the lock.
  }
}

}  // namespace zv::host::service

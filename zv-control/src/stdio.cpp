#include "zv/control/stdio.hpp"

#include "zv/app/log.hpp"
#include "zv/control/frame.hpp"

namespace zv::control {
namespace {

constexpr std::string_view kTarget = "zv_host::app_host";

LineSend unencodable(const Reply& reply, const FrameError& e) {
  namespace log = app::log;
  ZV_WARN(kTarget, "режим приложения: строка ZVCTL не кодируется", log::text("error", e.message()),
          log::text("reply", reply_name(reply)));
  return LineSend::Unencodable;
}

}  // namespace

LineSend app_host_encode_line(const Reply& reply, StdoutQueue& queue,
                              std::chrono::nanoseconds room_wait) {
  auto frame = encode_control_frame(reply);
  if (!frame) return unencodable(reply, frame.error());
  auto line = frame_to_line_text(*frame);
  if (!line) return unencodable(reply, line.error());
  if (queue.send(std::move(*line), room_wait)) return LineSend::Queued;
  // A failed send leaves the line with us.
  wipe_string(*line);
  return LineSend::Closed;
}

}  // namespace zv::control

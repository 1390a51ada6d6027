#include "zv/session/control_port.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace zv::session {

std::string OutputFailure::describe() const {
  switch (kind) {
    case Kind::Send:
      return fmt::format("отправка кадра в канал {} не удалась: {}", channel, detail);
    case Kind::Close:
      return fmt::format("закрытие соединения не удалось: {}", detail);
    case Kind::NoticeChannelClosed:
      return fmt::format("канал уведомлений закрыт (уведомление {})", channel);
  }
  return {};
}

std::expected<void, OutputFailure> dispatch_fsm_outputs(ControlPort& port, FsmActions actions) {
  for (FsmAction& a : actions) {
    if (auto* send = std::get_if<action::Send>(&a)) {
      auto r = port.send_frame(send->channel, send->bytes);
      if (!r)
        return std::unexpected(
            OutputFailure{OutputFailure::Kind::Send, send->channel, std::move(r.error())});
    } else if (auto* open = std::get_if<action::OpenStream>(&a)) {
      if (!port.request_stream(open->channel)) {
        return std::unexpected(
            OutputFailure{OutputFailure::Kind::NoticeChannelClosed, open->channel, {}});
      }
    } else if (auto* close = std::get_if<action::Close>(&a)) {
      auto r = port.close_connection(close->code, close->reason);
      if (!r)
        return std::unexpected(OutputFailure{OutputFailure::Kind::Close, 0, std::move(r.error())});
    }
    // Resumed, Activated and Terminated are read by the machine's owner from its state.
  }
  return {};
}

std::expected<void, OutputFailure> step_and_dispatch(SessionFsm& fsm, ControlPort& port,
                                                     SessionEvent event) {
  return dispatch_fsm_outputs(port, fsm.step(std::move(event)));
}

}  // namespace zv::session

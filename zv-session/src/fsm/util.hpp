#pragma once
// Helpers shared by the state machine's sources.

#include <string_view>

#include "zv/app/log.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/error_code.hpp"
#include "zv/session/fsm.hpp"

namespace zv::session::detail {

inline constexpr std::string_view kFsmTarget = "zv_session::fsm";

constexpr std::uint32_t code_of(proto::ErrorCode c) {
  return static_cast<std::uint32_t>(c);
}

// A Send of one control message as its envelope on the Control channel.
inline action::Send send_message(proto::ControlMessage message) {
  auto frame = proto::encode_control_envelope(message);
  if (!frame) {
    // Only a body above 16 MiB fails; no reader would take it, so nothing is sent.
    ZV_ERROR(kFsmTarget, "управляющее сообщение не кодируется",
             app::log::display("error", frame.error()));
    return action::Send{kChannelControl, {}};
  }
  return action::Send{kChannelControl, std::move(*frame)};
}

}  // namespace zv::session::detail

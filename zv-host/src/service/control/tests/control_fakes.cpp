/*
 * Turns raw control frames into short names and filters captured log lines, so that tests can
 * compare plain strings. frame_name looks at the first byte and then at the envelope.
 */
#include "control_fakes.hpp"

namespace zv::host::service::control::testing {
namespace {

constexpr std::string_view kNames[] = {
#define ZV_TEST_MSG_NAME(T, N) #T,
    ZV_PROTO_CONTROL_MESSAGES(ZV_TEST_MSG_NAME)
#undef ZV_TEST_MSG_NAME
};

}  // namespace

std::string frame_name(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return "empty";
  // Ping and Pong are told by their tag byte, before the frame is read as an envelope.
  if (frame[0] == 32) return "Ping";
  if (frame[0] == 33) return "Pong";
  auto view = proto::read_control_envelope(frame);
  if (!view) return "?";
  // One index serves both lists, so kNames and kControlMsgTypes must have the same order.
  for (std::size_t i = 0; i < proto::kControlMsgTypes.size(); ++i) {
    if (proto::kControlMsgTypes[i] == view->msg_type) return std::string(kNames[i]);
  }
  return std::to_string(view->msg_type);
}

std::vector<std::string> LogCapture::matching(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

}  // namespace zv::host::service::control::testing

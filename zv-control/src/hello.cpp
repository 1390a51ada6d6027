/*
 * Decides what happens to each request, driven by a state byte the caller keeps between calls. A
 * valid Hello with the right protocol moves it from waiting to accepted, after which other
 * requests proceed.
 */
#include "zv/control/hello.hpp"

namespace zv::control {

HelloOutcome handle_hello(std::uint8_t& state, const Request& request,
                          const HelloConnectionInfo& info) {
  using Kind = HelloOutcome::Kind;
  const std::uint8_t was = state;
  // Closed is set before any check, so each refusal below leaves it that way; only the Proceed and
  // Ack paths set accepted.
  state = kHelloClosed;
  const auto* hello = std::get_if<Hello>(&request);
  if (was == kHelloAccepted) {
    if (hello != nullptr) return {Kind::Close, std::nullopt};  // a second Hello
    state = kHelloAccepted;
    return {Kind::Proceed, std::nullopt};
  }
  if (was != kHelloWaiting || hello == nullptr) return {Kind::Close, std::nullopt};
  if (auto ok = validate_request(request); !ok) return {Kind::ErrorAndClose, Reply(ok.error())};
  if (hello->proto != kControlProto) {
    auto e = control_error(hello->id, ControlErrorCode::UnsupportedProto, kUnsupportedProtoText);
    e.supported = std::vector<std::uint32_t>{kControlProto};
    return {Kind::ErrorAndClose, Reply(std::move(e))};
  }
  state = kHelloAccepted;
  HelloAck ack;
  ack.id = hello->id;
  ack.proto = kControlProto;
  ack.level = info.level;
  ack.caller_session = info.caller_session;
  ack.console_session = info.console_session;
  return {Kind::Ack, Reply(std::move(ack))};
}

}  // namespace zv::control

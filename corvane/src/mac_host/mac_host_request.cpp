#include <utility>
#include <variant>

#include "corvane/control/mac_host.hpp"
#include "zv/identity/pin_record.hpp"

namespace corvane::control {

zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> mac_host_request(
    ControlOpener& opener, ctl::Request request, zv::runtime::TaskClock& clock) {
  auto pipe = co_await opener.open();
  if (!pipe) co_return std::unexpected(std::move(pipe.error()));
  auto level = co_await control_hello(*pipe, clock);
  if (!level) co_return std::unexpected(std::move(level.error()));
  if (*level != ctl::AccessLevel::T2) co_return std::unexpected(UiMessage::key("mac.err.need_t2"));
  auto reply = co_await control_call(pipe->stream, request, clock);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (const auto* e = std::get_if<ctl::ErrorRecord>(&*reply))
    co_return std::unexpected(
        UiMessage::key("mac.err.denied", {{"code", std::string(ctl::variant_name(e->code))}}));
  co_return std::move(*reply);
}

zv::runtime::Task<std::expected<UiMessage, UiMessage>> set_host_pin(ControlOpener& opener,
                                                                    zv::control::WipedString pin,
                                                                    zv::runtime::TaskClock& clock) {
  if (!zv::identity::check_new_pin(zv::control::view_of(pin))) {
    zv::control::wipe_string(pin);
    co_return std::unexpected(UiMessage::key("host.role.exit.pin_len"));
  }
  // The request's SecretText wipes itself when it goes; the argument's buffer is wiped here.
  ctl::Request request = ctl::SetPin{2, ctl::SecretText(zv::control::view_of(pin))};
  zv::control::wipe_string(pin);
  auto reply = co_await mac_host_request(opener, std::move(request), clock);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!std::holds_alternative<ctl::PinSet>(*reply))
    co_return std::unexpected(UiMessage::key("mac.err.bad_reply"));
  co_return UiMessage::key("mac.pin_set");
}

}  // namespace corvane::control

#include <utility>
#include <variant>

#include "corvane/control/mac_host.hpp"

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

}  // namespace corvane::control

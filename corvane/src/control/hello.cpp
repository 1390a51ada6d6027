#include "corvane/control/hello.hpp"

#include <utility>
#include <variant>

#include "zv/control/frame.hpp"

namespace corvane::control {
namespace {

using namespace zv::runtime::operators;

// The id of the replies a call can take as its answer; none for every other kind.
std::optional<std::uint32_t> answer_id(const ctl::Reply& reply) {
  return std::visit(
      [](const auto& r) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ctl::Status> || std::is_same_v<T, ctl::Config> ||
                      std::is_same_v<T, ctl::PinSet> || std::is_same_v<T, ctl::ConfigApplied> ||
                      std::is_same_v<T, ctl::ErrorRecord>)
          return r.id;
        else
          return std::nullopt;
      },
      reply);
}

}  // namespace

zv::runtime::Task<std::expected<ctl::AccessLevel, UiMessage>> control_hello(
    ControlPipe& pipe, zv::runtime::TaskClock& clock) {
  if (!pipe.service_running || pipe.server_pid == 0 || pipe.server_pid != pipe.service_pid)
    co_return std::unexpected(UiMessage::key("ctl.not_confirmed", {{"pid", pipe.server_pid}}));
  // Requests are named before they are awaited: g++ 12 destroys a temporary with a destructor
  // in the operand of co_await twice.
  const ctl::Request hello = ctl::corvane_hello();
  if (auto w = co_await write_control_frame(pipe.stream, hello, clock); !w)
    co_return std::unexpected(std::move(w.error()));
  auto r =
      co_await (read_control_frame(pipe.stream) || clock.sleep_until(clock.now() + kAnswerLimit));
  if (r.index() == 1) co_return std::unexpected(UiMessage::key("ctl.no_answer"));
  auto& got = std::get<0>(r);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (const auto* ack = std::get_if<ctl::HelloAck>(&*got)) {
    if (ack->id == 1 && ack->proto == ctl::kControlProto) co_return ack->level;
    co_return std::unexpected(UiMessage::key("ctl.version"));
  }
  if (std::holds_alternative<ctl::ErrorRecord>(*got))
    co_return std::unexpected(UiMessage::key("ctl.version"));
  co_return std::unexpected(UiMessage::key("ctl.expect_ack"));
}

zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> control_call(
    ControlSocket& stream, const ctl::Request& request, zv::runtime::TaskClock& clock) {
  if (auto w = co_await write_control_frame(stream, request, clock); !w)
    co_return std::unexpected(std::move(w.error()));
  const auto deadline = clock.now() + kAnswerLimit;
  const std::uint32_t id = ctl::request_id(request);
  for (;;) {
    auto r = co_await (read_control_frame(stream) || clock.sleep_until(deadline));
    if (r.index() == 1) co_return std::unexpected(UiMessage::key("ctl.no_answer"));
    auto& got = std::get<0>(r);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (answer_id(*got) == id) co_return std::move(*got);
  }
}

}  // namespace corvane::control

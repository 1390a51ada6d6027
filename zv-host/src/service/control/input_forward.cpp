#include "service/control/input_forward.hpp"

#include <algorithm>

#include "ipc/msg.hpp"
#include "zv/input/input_records.hpp"

namespace zv::host::service::control {
namespace {

bool only_absolute_moves(const input::InputBatch& t) {
  return !t.events.empty() && std::ranges::all_of(t.events, [](const input::InjectEvent& e) {
    return std::holds_alternative<input::MoveAbs>(e);
  });
}

constexpr std::size_t kInputFrameInitial = 64;

}  // namespace

bool input_vec_push(std::vector<input::InputBatch>& pending, input::InputBatch tick) {
  if (!pending.empty() && only_absolute_moves(tick) && only_absolute_moves(pending.back())) {
    pending.back() = std::move(tick);
    return true;
  }
  pending.push_back(std::move(tick));
  return false;
}

std::vector<std::uint8_t> build_input_frame(const input::InputBatch& tick) {
  ipc::Input msg;
  msg.stamp_ns = tick.arrival_ns;
  msg.hotpath = SharedBytes(input::encode_input_batch(tick.events, tick.t_client_us, 0));
  std::vector<std::uint8_t> out;
  out.reserve(kInputFrameInitial);
  ipc::encode_ipc_msg(ipc::IpcMsg{std::move(msg)}, out);
  return out;
}

InputPushResult input_queue_push(ipc::FrameQueue& queue, InputCounters& counters,
                                 input::InputBatch tick) {
  if (queue.closed()) return {InputPush::Closed, std::nullopt};
  const std::size_t events = tick.events.size();
  const auto r = queue.try_send(build_input_frame(tick));
  switch (r.status) {
    case runtime::SendStatus::sent:
      counters.ticks_queued.fetch_add(1, std::memory_order_relaxed);
      counters.events_queued.fetch_add(events, std::memory_order_relaxed);
      return {InputPush::Sent, std::nullopt};
    case runtime::SendStatus::full:
      return {InputPush::Full, std::move(tick)};
    default:
      return {InputPush::Closed, std::nullopt};
  }
}

}  // namespace zv::host::service::control

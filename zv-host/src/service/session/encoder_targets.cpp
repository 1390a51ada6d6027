#include "service/session/encoder_targets.hpp"

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

namespace {
constexpr std::string_view kTargetsTarget = "zv_host::service::video";
}

runtime::Task<void> forward_encoder_targets(std::shared_ptr<SenderEventChannel> events,
                                            std::shared_ptr<MediaInput> media,
                                            std::shared_ptr<std::atomic<std::uint32_t>> ceiling_bps,
                                            std::shared_ptr<AgentCommandChannel> agent) {
  std::uint32_t told = 0;
  for (;;) {
    auto event = co_await events->async_receive();
    if (!event) co_return;
    while (events->try_recv()) {
    }
    const std::uint32_t stored = media->encoder_target_bps.load(std::memory_order_relaxed);
    if (stored == 0 && told == 0) continue;  // woken before the first target
    // A zero target still asks for the least the encoder can do.
    std::uint32_t bps = std::max(stored, 1u);
    if (const std::uint32_t ceiling = ceiling_bps->load(std::memory_order_relaxed); ceiling != 0)
      bps = std::min(bps, ceiling);
    if (bps == told) continue;
    if (!co_await agent->async_send(proto::agent_cmd::SetBitrate{bps})) co_return;
    told = bps;
    ZV_DEBUG(kTargetsTarget, "цель энкодера передана агенту", app::log::field("bps", bps));
  }
}

}  // namespace zv::host::service

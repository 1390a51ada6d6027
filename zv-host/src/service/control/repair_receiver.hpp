#pragma once
// The session's receiver of repair requests: the viewer's Nacks that arrive as datagrams on
// the Repair channel. Malformed, unwanted and repeated ones are counted and dropped; each new
// one goes to the NACK service. Nothing is logged here.
//
//   RepairReceiver receiver{gate, pacing, nack_enabled, queue};
//   co_await receive_repair_requests(*datagrams, receiver);   // ends when the queue closes

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "service/control/nack.hpp"
#include "service/control/session_video.hpp"
#include "zv/base/shared_bytes.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service::control {

// The session's Repair-channel datagrams, validated for version and channel.
using RepairDatagrams = runtime::Channel<SharedBytes>;

inline constexpr std::size_t kRepairHeaderBytes = 12;
inline constexpr std::size_t kRecentRequestIds = 32;

// The last 32 request sequences, the oldest overwritten first.
class RecentRequestIds {
 public:
  // True when `seq` is among the stored ones; otherwise it is stored.
  bool repeat_or_store(std::uint16_t seq) noexcept;

 private:
  std::array<std::uint16_t, kRecentRequestIds> ids_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

enum class RepairVerdict : std::uint8_t { Ignored, Duplicate, Served };

class RepairReceiver {
 public:
  RepairReceiver(const std::atomic<bool>& gate, PacingShared& pacing, bool nack_enabled,
                 RepairQueue& queue, NackLimiters& limiters = process_nack_limiters())
      : gate_(gate),
        pacing_(pacing),
        nack_enabled_(nack_enabled),
        queue_(queue),
        limiters_(limiters) {}

  RepairVerdict on_datagram(std::span<const std::uint8_t> datagram, std::uint64_t now_ms);

 private:
  const std::atomic<bool>& gate_;
  PacingShared& pacing_;
  bool nack_enabled_;
  RepairQueue& queue_;
  NackLimiters& limiters_;
  RecentRequestIds recent_;
};

// Takes datagrams until the queue closes.
runtime::Task<void> receive_repair_requests(RepairDatagrams& datagrams, RepairReceiver& receiver,
                                            std::function<std::uint64_t()> now_ms);

}  // namespace zv::host::service::control

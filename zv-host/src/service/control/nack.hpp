#pragma once
// The viewer's negative acknowledgements: a Nack (from the Control stream or a Repair-channel
// datagram) becomes single repair requests for the pacing thread, which re-sends the packets
// it still holds. One Nack causes at most 256 requests; its warnings are held to one per 10 s
// per kind across the process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "service/video/pacing.hpp"
#include "zv/proto/hotpath/messages.hpp"

namespace zv::host::service::control {

inline constexpr std::uint16_t kNackMaxRanges = 64;
inline constexpr std::uint32_t kNackMaxRequests = 256;
inline constexpr std::uint64_t kNackWarnIntervalMs = 10'000;

// One packet the viewer wants again, with the tag of its range.
struct RepairRequest {
  std::uint32_t packet = 0;
  std::uint16_t tag = 0;
  friend bool operator==(const RepairRequest&, const RepairRequest&) = default;
};

// The session's repair queue, read by the pacing thread; safe for several producers.
class RepairQueue {
 public:
  virtual ~RepairQueue() = default;
  // Without waiting; wakes the pacing thread. False when the queue is full or closed.
  virtual bool offer(const RepairRequest& request) = 0;
};

// The repair queue over the video sender's repair channel (`PacingSetup::repairs`): each
// request becomes a re-send entry for the pacing thread; `wake` (the session's
// `VideoCell::wake_slot`) tells that thread of it.
class ChannelRepairQueue final : public RepairQueue {
 public:
  explicit ChannelRepairQueue(std::shared_ptr<service::NackChannel> channel,
                              std::function<void()> wake = {})
      : channel_(std::move(channel)), wake_(std::move(wake)) {}
  bool offer(const RepairRequest& request) override {
    if (!channel_->try_send(service::NackEntry{request.packet, request.tag})) return false;
    if (wake_) wake_();
    return true;
  }

 private:
  std::shared_ptr<service::NackChannel> channel_;
  std::function<void()> wake_;
};

// One warning line of a kind at most every 10 s; the lines held back in between are counted
// and carried by the next one written.
class WarnLimiter {
 public:
  // The count of lines held back since the last one when a line may be written now.
  std::optional<std::uint64_t> admit(std::uint64_t now_ms) noexcept;

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::atomic<std::uint64_t> last_ms_{kNever};
  std::atomic<std::uint64_t> skipped_{0};
};

struct NackLimiters {
  WarnLimiter too_many_ranges;
  WarnLimiter too_many_requests;
};
// The process's limiters.
NackLimiters& process_nack_limiters() noexcept;

struct NackServed {
  std::uint32_t asked = 0;
  std::uint32_t dropped = 0;
  bool refused = false;  // the Nack was switched off or had too many ranges
  friend bool operator==(const NackServed&, const NackServed&) = default;
};

NackServed serve_nack(const proto::NackView& nack, bool nack_enabled, RepairQueue& queue,
                      NackLimiters& limiters, std::uint64_t now_ms);

}  // namespace zv::host::service::control

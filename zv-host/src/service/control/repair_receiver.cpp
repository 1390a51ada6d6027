/*
 * Filters repair datagrams, counts their fate in the shared pacing counters and passes new ones to
 * serve_nack. Checks run from cheap to stateful: gate, size and range count come first, so a
 * malformed datagram never enters the list of recent sequences. The receive loop handles one
 * datagram at a time, which is why that list has no lock.
 */
#include "service/control/repair_receiver.hpp"

#include <algorithm>

#include "zv/runtime/channel_async.hpp"

namespace zv::host::service::control {

bool RecentRequestIds::repeat_or_store(std::uint16_t seq) noexcept {
  // Only the first count_ slots are searched; otherwise the zero-filled array would make a first
  // sequence 0 look like a repeat.
  if (std::find(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(count_), seq) !=
      ids_.begin() + static_cast<std::ptrdiff_t>(count_)) {
    return true;
  }
  // The 33rd distinct sequence overwrites the first, which would then pass as new. A repeat does
  // not renew its slot.
  ids_[next_] = seq;
  next_ = (next_ + 1) % kRecentRequestIds;
  count_ = std::min(count_ + 1, kRecentRequestIds);
  return false;
}

RepairVerdict RepairReceiver::on_datagram(std::span<const std::uint8_t> d, std::uint64_t now_ms) {
  const auto ignore = [&] {
    pacing_.repair_datagrams_ignored.fetch_add(1, std::memory_order_relaxed);
    return RepairVerdict::Ignored;
  };
  if (!gate_.load(std::memory_order_relaxed) || d.size() < kRepairHeaderBytes) return ignore();
  const std::size_t ranges = d[6] | d[7] << 8;
  // Two ranges need 12 + 16 = 28 bytes; extra bytes are tolerated. The subtraction cannot wrap
  // because the header size was checked above.
  if (ranges < 1 || ranges > kNackMaxRanges || d.size() - kRepairHeaderBytes < 8 * ranges ||
      !pacing_.repair_enabled.load(std::memory_order_relaxed)) {
    return ignore();
  }
  // Counted before the duplicate test, so accepted repairs include the repeats.
  pacing_.repairs_accepted.fetch_add(1, std::memory_order_relaxed);
  const auto seq = static_cast<std::uint16_t>(d[2] | d[3] << 8);
  if (recent_.repeat_or_store(seq)) {
    pacing_.repair_duplicates.fetch_add(1, std::memory_order_relaxed);
    return RepairVerdict::Duplicate;
  }
  if (d[1] & 1) pacing_.repairs_flagged.fetch_add(1, std::memory_order_relaxed);
  const proto::NackView nack{proto::RecordView<proto::NackHeader>(d.subspan<4, 8>()),
                             d.subspan(kRepairHeaderBytes)};
  // The result is not looked at: with NACK disabled, serve_nack refuses, yet the verdict is still
  // Served.
  serve_nack(nack, nack_enabled_, queue_, limiters_, now_ms);
  return RepairVerdict::Served;
}

runtime::Task<void> receive_repair_requests(RepairDatagrams& datagrams, RepairReceiver& receiver,
                                            std::function<std::uint64_t()> now_ms) {
  for (;;) {
    auto r = co_await datagrams.async_receive(boost::asio::use_awaitable);
    if (!r) co_return;
    receiver.on_datagram(r->span(), now_ms());
  }
}

}  // namespace zv::host::service::control

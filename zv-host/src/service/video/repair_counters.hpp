#pragma once
// The viewer's repair-request datagrams as the session's control side counts them; the
// pacing thread's two-second record reads them.
#include <atomic>
#include <cstdint>

namespace zv::host::service {

struct RepairRequestCounters {
  std::atomic<std::uint64_t> repairs_accepted{0};
  std::atomic<std::uint64_t> repair_duplicates{0};
  std::atomic<std::uint64_t> repairs_flagged{0};  // requests with flag bit 0 set
  std::atomic<std::uint64_t> repair_datagrams_ignored{0};
};

}  // namespace zv::host::service

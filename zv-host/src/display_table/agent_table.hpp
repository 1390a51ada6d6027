#pragma once
// The service's copy of the agent's display table. The agent's list is cut to 16 displays,
// sanitised, and given the service's own generation, which stays the same when a restarted
// agent reports the table its predecessor had (the viewer then sees no change).
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "zv/proto/messages.hpp"

namespace zv::host::display {

struct StoredDisplayTable {
  std::vector<proto::DisplayInfo> displays;
  std::uint32_t generation = 0;
  bool operator==(const StoredDisplayTable&) const = default;
};

struct AgentDisplayTable {
  std::optional<StoredDisplayTable> current;
  std::optional<StoredDisplayTable> stashed;  // the table of an agent that has gone away
  std::uint32_t counter = 0;                  // the last generation handed out
};

// Accepts a table the agent sent; the caller holds the lock of the table's owner.
void apply_agent_display_table(AgentDisplayTable& table, proto::DisplayList list);

// The agent stopped: its table waits as the stashed one for the next agent.
void stash_agent_display_table(AgentDisplayTable& table);

// The stored table when its displays equal `displays` in every field (a NaN scale is never
// equal), else null.
const StoredDisplayTable* display_tables_equal(const std::optional<StoredDisplayTable>& stored,
                                               const std::vector<proto::DisplayInfo>& displays);

// The service's table, process-wide, behind its lock.
class ServiceDisplayTable {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(table_);
  }

 private:
  std::mutex mu_;
  AgentDisplayTable table_;
};
ServiceDisplayTable& service_display_table();

}  // namespace zv::host::display

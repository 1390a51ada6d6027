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

// The table in force as a viewer gets it: its displays with the service's generation; none
// while no agent table is current.
std::optional<proto::DisplayList> current_display_list(const AgentDisplayTable& table);

// The service's table behind its lock: one per process, in the cache of what the agent
// announced, changed by the notices between sessions and in a session alike.
class ServiceDisplayTable {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(table_);
  }
  AgentDisplayTable get() const {
    std::lock_guard lock(mu_);
    return table_;
  }

 private:
  mutable std::mutex mu_;
  AgentDisplayTable table_;
};

}  // namespace zv::host::display

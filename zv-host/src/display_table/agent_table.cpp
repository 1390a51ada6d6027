#include "display_table/agent_table.hpp"

#include <algorithm>

#include "display_table/table.hpp"
#include "zv/app/log.hpp"

namespace zv::host::display {

namespace lg = app::log;

namespace {

constexpr std::string_view kAgentTableLog = "zv_host::display_table";

void keep_highest_rates(std::vector<std::uint32_t>& rates, std::size_t keep) {
  std::ranges::sort(rates);
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  if (rates.size() > keep)
    rates.erase(rates.begin(), rates.end() - static_cast<std::ptrdiff_t>(keep));
}

void sanitise(proto::DisplayInfo& d) {
  d.name = cut_at_char_boundary(d.name, 64);
  if (d.modes.size() > 64) d.modes.resize(64);
  for (proto::DisplayMode& m : d.modes) keep_highest_rates(m.refresh_mhz, 8);
  if (d.native) keep_highest_rates(d.native->refresh_mhz, 1);
}

}  // namespace

const StoredDisplayTable* display_tables_equal(const std::optional<StoredDisplayTable>& stored,
                                               const std::vector<proto::DisplayInfo>& displays) {
  if (!stored) return nullptr;
  return stored->displays == displays ? &*stored : nullptr;
}

void apply_agent_display_table(AgentDisplayTable& table, proto::DisplayList list) {
  const std::size_t received = list.displays.size();
  if (received > 16) {
    ZV_WARN(kAgentTableLog, "таблица агента обрезана до 16 дисплеев",
            lg::field("displays", received));
    list.displays.resize(16);
  }
  for (proto::DisplayInfo& d : list.displays) sanitise(d);
  if (display_tables_equal(table.current, list.displays) != nullptr) return;
  std::uint32_t generation = 0;
  if (const StoredDisplayTable* same = display_tables_equal(table.stashed, list.displays)) {
    generation = same->generation;
  } else {
    table.counter = table.counter == 0xFFFFFFFFu ? 1 : table.counter + 1;
    generation = table.counter;
  }
  ZV_INFO(kAgentTableLog, "таблица дисплеев агента принята",
          lg::field("displays", list.displays.size()),
          lg::field("agent_generation", list.generation), lg::field("generation", generation));
  table.stashed.reset();
  table.current = StoredDisplayTable{std::move(list.displays), generation};
}

void stash_agent_display_table(AgentDisplayTable& table) {
  if (table.current) table.stashed = std::move(table.current);
  table.current.reset();
}

std::optional<proto::DisplayList> current_display_list(const AgentDisplayTable& table) {
  if (!table.current) return std::nullopt;
  return proto::DisplayList{table.current->displays, table.current->generation};
}

}  // namespace zv::host::display

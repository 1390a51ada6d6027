#pragma once
// A channel's pending slot: at most one outgoing item waiting to be written. Replacing it
// tells the replaced item's waiter, if it had not been written completely, what became
// of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "zv/transport/pacer/shared_bytes.hpp"

namespace zv::transport::path {

struct PendingItem {
  SharedBytes payload;
  std::size_t size = 0;
  std::size_t written = 0;
  // Receives one status value when the item ends; optional.
  std::function<void(std::uint32_t)> completion;
  std::uint32_t value = 0;
};

struct PendingSlot {
  std::optional<PendingItem> item;
  std::uint64_t replaced_bytes = 0;  // running total of the sizes of replaced items
};

// Puts `next` (or nothing, which clears the slot) in place of the held item. With an item
// held: its size joins `replaced_bytes`, its completion receives `status` unless it had
// been written completely, it is released, and the result is (true, its value). With an
// empty slot: (false, `status`).
std::pair<bool, std::uint32_t> replace_pending_datagram(PendingSlot& slot,
                                                        std::optional<PendingItem> next,
                                                        std::uint32_t status);

}  // namespace zv::transport::path

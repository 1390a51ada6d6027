#include "zv/transport/path/pending_datagram.hpp"

namespace zv::transport::path {

std::pair<bool, std::uint32_t> replace_pending_datagram(PendingSlot& slot,
                                                        std::optional<PendingItem> next,
                                                        std::uint32_t status) {
  std::optional<PendingItem> held = std::exchange(slot.item, std::move(next));
  if (!held) return {false, status};
  const std::uint64_t total = slot.replaced_bytes + held->size;
  slot.replaced_bytes = total < slot.replaced_bytes ? ~std::uint64_t{0} : total;
  if (held->written < held->size && held->completion) held->completion(status);
  const std::uint32_t value = held->value;
  held.reset();  // payload and completion are released here
  return {true, value};
}

}  // namespace zv::transport::path

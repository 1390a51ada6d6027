#include "service/control_pipe/sid_table.hpp"

#include <utility>

namespace zv::host::service {

SidSlot::SidSlot(std::shared_ptr<SidConnectionTable> table, std::string sid)
    : table_(std::move(table)), sid_(std::move(sid)) {}

SidSlot& SidSlot::operator=(SidSlot&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    sid_ = std::move(other.sid_);
  }
  return *this;
}

SidSlot::~SidSlot() {
  release();
}

void SidSlot::release() noexcept {
  if (auto t = std::exchange(table_, nullptr)) t->release(sid_);
}

std::optional<SidSlot> SidConnectionTable::acquire(const std::string& sid) {
  {
    std::lock_guard lock(mutex_);
    auto& n = open_[sid];
    if (n >= kConnectionsPerSid) return std::nullopt;
    ++n;
  }
  return SidSlot(shared_from_this(), sid);
}

std::uint32_t SidConnectionTable::count(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(sid);
  return it == open_.end() ? 0 : it->second;
}

std::size_t SidConnectionTable::entries() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void SidConnectionTable::release(const std::string& sid) noexcept {
  std::lock_guard lock(mutex_);
  auto it = open_.find(sid);
  if (it == open_.end()) return;
  if (it->second <= 1)
    open_.erase(it);
  else
    --it->second;
}

}  // namespace zv::host::service

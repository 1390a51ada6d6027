/*
 * Keeps shapes in a hash table bounded both by bytes and by entry count. Age is measured by a
 * counter, not a clock: reads and stores advance it and stamp the entry, and the smallest stamp is
 * evicted first. Every removal goes through one private helper, which keeps the byte total in step
 * with the table.
 */
#include <random>

#include "zv/cursor/shape_cache.hpp"

namespace zv::cursor {

std::size_t CursorShapeCache::KeyedHash::operator()(std::uint64_t key) const noexcept {
  // A keyed finaliser: without the keys, nobody can choose keys that land in one bucket.
  std::uint64_t h = (key ^ k0) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  h = (h ^ k1) * 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

CursorShapeCache::KeyedHash CursorShapeCache::fresh_hash() {
  std::random_device rd;
  KeyedHash hasher;
  hasher.k0 = std::uint64_t{rd()} << 32 | rd();
  hasher.k1 = std::uint64_t{rd()} << 32 | rd();
  return hasher;
}

CursorShapeCache::CursorShapeCache() : table_(16, fresh_hash()) {}

void CursorShapeCache::erase(std::unordered_map<std::uint64_t, Entry, KeyedHash>::iterator it) {
  const std::uint64_t b = it->second.shape.bytes;
  total_bytes_ = total_bytes_ >= b ? total_bytes_ - b : 0;
  table_.erase(it);
}

std::optional<CachedShape> CursorShapeCache::get(std::uint64_t key) {
  ++use_counter_;
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  it->second.last_use = use_counter_;
  return it->second.shape;
}

const CachedShape* CursorShapeCache::find(std::uint64_t key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second.shape;
}

std::vector<std::uint64_t> CursorShapeCache::put(std::uint64_t key, CachedShape shape) {
  // The old entry goes first, so its bytes do not count against the new shape and its key is not
  // reported as evicted.
  if (auto it = table_.find(key); it != table_.end()) erase(it);
  const std::uint64_t b = shape.bytes;
  std::vector<std::uint64_t> evicted;
  if (b > budget_bytes_) return evicted;
  // The loop ends at the latest with an empty table, because b alone fits the budget. The >=
  // leaves a slot for the new entry.
  while (!table_.empty() && (total_bytes_ + b > budget_bytes_ || table_.size() >= max_entries_)) {
    auto oldest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    evicted.push_back(oldest->first);
    erase(oldest);
  }
  ++use_counter_;
  total_bytes_ += b;
  table_.emplace(key, Entry{std::move(shape), use_counter_});
  return evicted;
}

bool CursorShapeCache::remove(std::uint64_t key) {
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  erase(it);
  return true;
}

std::optional<std::uint64_t> CursorShapeCache::find_id(std::uint32_t id) const {
  // If several keys share these low bits, the first one in table order wins.
  for (const auto& [key, entry] : table_)
    if (static_cast<std::uint32_t>(key) == id) return key;
  return std::nullopt;
}

}  // namespace zv::cursor

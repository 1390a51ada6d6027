#pragma once
// The shapes a viewer already has, mirrored on the host: a shape whose key is here is sent by
// key alone. At most 256 shapes and 8 MiB of pixels; the least recently used shape goes
// first. One cache per viewer session, used under the lock of the session's cursor state.
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zv::cursor {

struct CachedShape {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // shared, never changed
  std::uint64_t bytes = 0;                                  // what counts against the budget
  std::int32_t hot_x = 0, hot_y = 0;
  std::uint32_t width = 0, height = 0;
};

class CursorShapeCache {
 public:
  static constexpr std::uint64_t kBudgetBytes = 8'388'608;
  static constexpr std::uint64_t kMaxEntries = 256;

  // An empty cache whose table is keyed by fresh random keys.
  CursorShapeCache();

  // The entry's content (sharing its pixels), stamping it as used; nothing when absent.
  // Advances the use counter either way.
  std::optional<CachedShape> get(std::uint64_t key);
  // The entry without stamping it or advancing the counter.
  const CachedShape* find(std::uint64_t key) const;
  // Stores the shape and returns the keys evicted to make room, oldest first. A shape larger
  // than the budget is not stored (but an older entry under its key is removed).
  std::vector<std::uint64_t> put(std::uint64_t key, CachedShape shape);
  bool remove(std::uint64_t key);
  // The key of an entry whose low 32 bits are `id`.
  std::optional<std::uint64_t> find_id(std::uint32_t id) const;

  std::size_t size() const { return table_.size(); }
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::uint64_t use_counter() const { return use_counter_; }

 private:
  struct KeyedHash {
    std::uint64_t k0 = 0, k1 = 0;
    std::size_t operator()(std::uint64_t key) const noexcept;
  };
  static KeyedHash fresh_hash();
  struct Entry {
    CachedShape shape;
    std::uint64_t last_use = 0;
  };
  void erase(std::unordered_map<std::uint64_t, Entry, KeyedHash>::iterator it);

  std::unordered_map<std::uint64_t, Entry, KeyedHash> table_;
  std::uint64_t budget_bytes_ = kBudgetBytes;
  std::uint64_t max_entries_ = kMaxEntries;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t use_counter_ = 0;
};

}  // namespace zv::cursor

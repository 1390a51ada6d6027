#pragma once
// The open control connections of each user, keyed by the SID text: at most four at a time.
// A slot is taken when the connection is accepted (the peer's user is known from the socket
// before any byte is read) and given back when the connection ends; a user without an open
// connection has no entry.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zv::host::service {

inline constexpr std::uint32_t kConnectionsPerSid = 4;

class SidConnectionTable;

// One connection's place in the table; given back when it goes.
class SidSlot {
 public:
  SidSlot(std::shared_ptr<SidConnectionTable> table, std::string sid);
  SidSlot(SidSlot&& other) noexcept = default;
  SidSlot& operator=(SidSlot&& other) noexcept;
  SidSlot(const SidSlot&) = delete;
  SidSlot& operator=(const SidSlot&) = delete;
  ~SidSlot();

  const std::string& sid() const noexcept { return sid_; }

 private:
  void release() noexcept;
  std::shared_ptr<SidConnectionTable> table_;
  std::string sid_;
};

class SidConnectionTable : public std::enable_shared_from_this<SidConnectionTable> {
 public:
  // A slot while the SID has fewer than four; none (and nothing changed) otherwise.
  std::optional<SidSlot> acquire(const std::string& sid);
  // Open connections of the SID (0 without an entry).
  std::uint32_t count(const std::string& sid) const;
  std::size_t entries() const;

 private:
  friend class SidSlot;
  void release(const std::string& sid) noexcept;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint32_t> open_;
};

}  // namespace zv::host::service

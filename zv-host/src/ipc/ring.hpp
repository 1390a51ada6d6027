#pragma once
// The slice ring: encoded video slices from the agent process to the service through one
// named shared-memory region and two named semaphores, created by the service for each
// agent launch and opened by the agent. One writer (the agent) and one reader (the
// service). Layout, little-endian:
//
//   0  "ZVRG"   4 version (1)   8 capacity (u32)   12 zero
//   16 write position (u64, agent)   24 read position (u64, service)
//   32 dropped slices (u64, agent, atomic adds)   40..63 zero   64.. data area
//
// Positions count bytes since creation and never wrap; byte p lies at data offset
// p mod capacity. A record is the 72-byte slice head followed by the slice bytes, with no
// padding; head and bytes may each wrap at the end of the data area.
//
// The service does not trust what the agent writes: a pop checks the header, the used size
// and each declared length before it reads or allocates anything, and reports a violation
// as a ring error that ends that agent's run.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "ipc/errors.hpp"
#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "ipc/semaphores.hpp"
#include "zv/platform/shared_memory.hpp"

namespace zv::host::ipc {

inline constexpr std::size_t kRingHeaderLen = 64;
inline constexpr std::uint32_t kRingMagic = 0x4752565A;  // the bytes "ZVRG"
inline constexpr std::uint32_t kRingVersion = 1;

// Time budgets of the ring's users.
inline constexpr std::chrono::milliseconds kWriterReceiveBudget{100};
inline constexpr std::chrono::milliseconds kPushBudget{8};
inline constexpr std::chrono::milliseconds kPopBudget{50};
inline constexpr std::chrono::milliseconds kChannelSendBudget{50};
// Longest single wait on a semaphore; the positions are read again after each.
inline constexpr std::chrono::milliseconds kWaitPiece{2};

// The three object names of one launch.
struct RingNames {
  std::string ring;   // "ZV-ring-<pid>-<seed>"
  std::string data;   // "ZV-data-<pid>-<seed>"
  std::string space;  // "ZV-space-<pid>-<seed>"
  bool operator==(const RingNames&) const = default;
};

// A seed that no other call in this process returns: the monotonic clock exclusive-or a
// call counter shifted left by 32 bits.
std::uint64_t next_ring_seed() noexcept;
RingNames make_ring_names(std::uint32_t pid, std::uint64_t seed);
// What `RingSetup` announces for a launch.
RingSetup make_ring_setup(const RingNames& names, std::uint64_t capacity,
                          std::uint32_t first_frame_id, const ClockSample& service_clock);

// This process's clock sample: the system-wide monotonic counter in nanoseconds (frequency
// 1e9) and mono_now_ns, taken together.
ClockSample take_clock_sample() noexcept;

// The agent's and the service's clock samples; translates stamps between their clocks.
struct AgentClockMap {
  ClockSample agent;
  ClockSample service;

  std::uint64_t to_service(std::uint64_t agent_ns) const noexcept;
  std::uint64_t to_agent(std::uint64_t service_ns) const noexcept;
  // Service clock minus agent clock at one moment, saturated to the i64 range.
  std::int64_t offset_ns() const noexcept;
};

// A stamp of the clock of `from` in the clock of `to` (signed 128-bit arithmetic, truncating
// divisions), held to 0 .. 2^64 - 1.
std::uint64_t translate_stamp(std::uint64_t stamp, const ClockSample& from,
                              const ClockSample& to) noexcept;
// Translates every non-zero stamp of the slice (its own and its frame block's).
void translate_slice_stamps(EncodedSlice& s, const AgentClockMap& map) noexcept;

// Raises the service-wide next-frame counter to frame_id + 1 unless it is already ahead
// (compared as a wrapping 32-bit difference).
void raise_next_frame(std::atomic<std::uint32_t>& counter, std::uint32_t frame_id) noexcept;

struct PushResult {
  enum class Kind : std::uint8_t { Pushed, Full, TooLarge };
  Kind kind = Kind::Pushed;
  std::uint64_t need = 0;  // 72 + slice length
  std::uint64_t room = 0;  // Full: free bytes; TooLarge: the capacity
  bool operator==(const PushResult&) const = default;
};

class SliceRing {
 public:
  // Service: creates the region (header written, everything else zero) and both semaphores.
  // Errors: Win32 naming "CreateFileMappingW", "MapViewOfFile" or "CreateSemaphoreW".
  // `agent_user`: the user an agent runs as, who may open the objects too.
  static std::expected<SliceRing, IpcError> create(
      const RingNames& names, std::uint64_t capacity = kRingCapacity,
      std::optional<std::uint32_t> agent_user = std::nullopt);
  // Agent: opens the region announced by `setup` and checks its header, then opens both
  // semaphores. Errors: Win32 naming "OpenFileMappingW", "MapViewOfFile" or
  // "OpenSemaphoreW"; Ring with the header check's text.
  static std::expected<SliceRing, IpcError> open(const RingSetup& setup);

  // Agent: one record, waiting at most `budget` for room in pieces of at most 2 ms. Copies
  // straight from the slice into the region; no allocation.
  PushResult push(const EncodedSlice& slice, std::chrono::nanoseconds budget = kPushBudget);
  // Agent: counts one dropped slice in the header; returns the new total.
  std::uint64_t add_dropped() noexcept;

  // Service: the next record, waiting at most `budget` (in pieces of at most 2 ms, ending
  // early when `stop` is requested); nothing when none came. One allocation, for the bytes.
  // A header or record the agent corrupted is a Ring error; nothing is read past it.
  std::expected<std::optional<EncodedSlice>, IpcError> pop(
      std::chrono::nanoseconds budget = kPopBudget, std::stop_token stop = {});

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t dropped() const noexcept;
  // The region's first byte (header included), for tests and diagnostics.
  std::uint8_t* region() const noexcept { return mapping_->data(); }

 private:
  SliceRing(std::shared_ptr<platform::SharedMemoryRegion> mapping, std::uint64_t capacity,
            std::shared_ptr<Semaphores> sems);
  std::uint8_t* area() const noexcept { return mapping_->data() + kRingHeaderLen; }
  std::atomic_ref<std::uint64_t> field(std::size_t offset) const noexcept;
  void copy_in(std::uint64_t pos, const std::uint8_t* src, std::size_t n) noexcept;
  void copy_out(std::uint64_t pos, std::uint8_t* dst, std::size_t n) const noexcept;
  std::optional<IpcError> check_header() const;

  std::shared_ptr<platform::SharedMemoryRegion> mapping_;
  std::uint64_t capacity_ = 0;
  std::shared_ptr<Semaphores> sems_;
  std::array<std::uint8_t, kSliceHeadLen> scratch_{};
  // Each side's own position, kept here: the copy in the region is only published.
  std::uint64_t write_pos_ = 0;
  std::uint64_t read_pos_ = 0;
};

}  // namespace zv::host::ipc

#pragma once
// Joining a capture loss to what it turned out to be.
//
// The capture thread announces a loss at once (a Lost event whose text carries
// "capture_loss_id=<id>") and only learns after recovery which desktops were active, how long
// recovery took and whether it worked. Those facts go into a `CaptureLoss` record in a small
// process-wide registry, from which the encode loop takes the record by the id it parsed out
// of the text:
//
//   if (auto id = parse_capture_loss_id(lost.text))
//     if (auto rec = CaptureLossRegistry::process().take(*id)) ...
//
// The capture registry lets the capture thread find, through weak references, whether the
// session that its capture feeds is streaming.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/capture/stats.hpp"

namespace zv::capture {

enum class StreamingState : std::uint8_t { False = 0, True = 1, Unknown = 2 };
std::string_view name_of(StreamingState s) noexcept;  // "false", "true", "unknown"

struct CaptureLoss {
  std::uint64_t id = 0;
  std::string desktop_before;          // the input desktop when capture was lost ("" when unknown)
  std::string desktop_after;           // ... when recovery ended
  std::uint64_t recovery_time_ns = 0;  // start of recovery to the end of its last attempt
  std::uint32_t attempts = 0;          // display switches and re-creations tried
  bool recovered = false;
  StreamingState streaming = StreamingState::Unknown;
};

// Loss ids: 1, 2, 3 ... never reused while the process runs.
std::uint64_t next_capture_loss_id();

// "capture_loss_id=<u64>" anywhere in the text, as its own white-space separated token: the
// first such token whose number parses (an optional "+", decimal digits, no overflow).
std::optional<std::uint64_t> parse_capture_loss_id(std::string_view text);

// The last 128 loss records, oldest first.
class CaptureLossRegistry {
 public:
  static constexpr std::size_t kCapacity = 128;
  static CaptureLossRegistry& process();

  void add(CaptureLoss record);
  // Removes and returns the oldest record with this id.
  std::optional<CaptureLoss> take(std::uint64_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<CaptureLoss> records_;
};

void register_capture_loss(CaptureLoss record);
std::optional<CaptureLoss> take_capture_loss(std::uint64_t id);

// The name of the input desktop that the calling thread was last bound to.
void remember_input_desktop_name(std::string_view name);
const std::string& remembered_input_desktop_name();

// The media pipeline's flag that its session is streaming.
struct StreamingFlag {
  std::atomic<bool> streaming{false};
};

// Which capture feeds which streaming flag. Holds weak references only, so an entry dies
// with either owner.
class CaptureRegistry {
 public:
  static CaptureRegistry& process();

  struct Lookup {
    std::uint64_t generation = 0;
    std::weak_ptr<StreamingFlag> flag;  // empty when the capture is not registered
  };

  // Drops dead pairs and an older pair of this capture, adds the pair, advances the generation.
  void add(const std::shared_ptr<CaptureStats>& stats, const std::shared_ptr<StreamingFlag>& flag);
  Lookup lookup(const CaptureStats* stats) const;
  // Read without the lock: the capture thread looks again only when it changed.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  std::size_t size() const;

 private:
  struct Pair {
    std::weak_ptr<CaptureStats> stats;
    std::weak_ptr<StreamingFlag> flag;
  };
  mutable std::mutex mu_;
  std::vector<Pair> pairs_;
  std::atomic<std::uint64_t> generation_{0};
};

void register_capture_weak(const std::shared_ptr<CaptureStats>& stats,
                           const std::shared_ptr<StreamingFlag>& flag);
CaptureRegistry::Lookup lookup_streaming_flag(const CaptureStats* stats);

// True, false, or unknown when there is no flag or its owner has gone.
StreamingState read_streaming(const std::weak_ptr<StreamingFlag>& flag);

}  // namespace zv::capture

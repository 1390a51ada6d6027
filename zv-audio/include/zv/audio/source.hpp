#pragma once
// The capture of what the machine plays, behind the interface the audio pipeline reads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/audio/error.hpp"
#include "zv/audio/mix_format.hpp"

namespace zv::audio {

// One captured fragment as interleaved f32 samples; owned by the caller and reused (the sample
// array keeps its capacity from read to read).
struct CapturedBlock {
  std::vector<float> samples;
  std::uint64_t timestamp_ns = 0;  // MonoNs: the estimated capture instant of the first frame
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_mask = 0;
  std::uint16_t channels = 0;
  bool silent = false;         // the device marked the fragment silent
  bool discontinuity = false;  // data was lost just before this fragment
};

enum class ReadOutcome : std::uint8_t { Data = 0, TimedOut = 1, DeviceChanged = 2 };

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // At most one fragment into `block`; time-out 0 answers at once.
  virtual std::expected<ReadOutcome, AudioError> read(std::chrono::nanoseconds timeout,
                                                      CapturedBlock& block) = 0;
  // Opens the device again on the same object.
  virtual std::expected<void, AudioError> reopen() = 0;
  // True when a changed default device is handled by building a new source on the opening
  // thread rather than by `reopen`.
  virtual bool reopens_on_new_thread() const = 0;
  virtual std::string device_id() const = 0;
};

// The default output's loopback capture with its silent render stream.
std::expected<std::unique_ptr<AudioSource>, AudioError> open_loopback_source();

// The label of the open step in progress anywhere in the process ("-" before the first).
std::string current_open_step();

// Threads that use the audio device enter its threading apartment first. Nothing to join
// here: the guard does nothing and entering never fails.
struct ComApartmentGuard {};
std::expected<ComApartmentGuard, AudioError> enter_com_apartment();

// The capture stamp of a fragment read at `now_ns` whose first frame is `age_ns` old: now − age
// when the age is known and at most 1 s, else now (never below 0).
std::uint64_t capture_stamp(std::uint64_t now_ns, std::optional<std::uint64_t> age_ns);

}  // namespace zv::audio

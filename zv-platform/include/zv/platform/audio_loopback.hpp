#pragma once
// Loopback capture of what the machine plays: the default PulseAudio sink's monitor source,
// recorded at the sink's own rate, channel count and sample format (the daemon converts
// nothing), with a stream of silence played into the same sink beside it.
//
// The sink's format is described as the target platform's extensible wave-format record, so
// that the audio library reads it with the same rules there and here. Samples are handed out
// in ascending order of their speaker-position bits (a 5.1 sink whose map is FL FR RL RR FC LFE
// arrives as FL FR FC LFE RL RR).
//
//   auto dev = platform::LoopbackDevice::open(nullptr);
//   platform::LoopbackPacket packet;
//   while (dev->read(100ms, packet) == platform::LoopbackRead::Data) use(packet.bytes);
//
// The null sink that takes a session's sound while the host's speakers are silent names the
// user's sink it stands for (sink_mute.hpp): a capture of it also moves into it every stream
// that starts on the user's sink, as the user's output it is for that time.
//
// One thread at a time uses a device; it starts no thread: a read waits in poll on the
// daemon's socket, at most for its time-out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

inline constexpr std::uint16_t kWaveFormatPcm = 0x0001;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr std::uint16_t kWaveFormatAlaw = 0x0006;
inline constexpr std::uint16_t kWaveFormatMulaw = 0x0007;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
// The extensible record's size beyond the basic one.
inline constexpr std::uint16_t kWaveFormatExtensibleSize = 22;

// The fields of an extensible wave-format record (the basic record when `format_tag` is not
// extensible or `cb_size` is below 22).
struct MixFormatRecord {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;  // the container's bits
  std::uint16_t cb_size = 0;
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  std::uint32_t subformat = 0;  // the first 32-bit word of the sub-format identifier
  bool operator==(const MixFormatRecord&) const = default;
};

// The sink's sample formats (little- and big-endian as the daemon names them).
enum class SinkSampleFormat : std::uint8_t {
  U8,
  Alaw,
  Ulaw,
  S16LE,
  S16BE,
  F32LE,
  F32BE,
  S32LE,
  S32BE,
  S24LE,
  S24BE,
  S24_32LE,
  S24_32BE,
};

// A sink's format as the record, and the order in which its channels are handed out:
// `order[k]` is the sink channel that goes k-th.
struct SinkLayout {
  MixFormatRecord record;
  std::vector<std::uint8_t> order;
};

// Describes a sink of that format and rate whose channels sit at the speaker positions
// `position_bits` (one bit each; 0 for a position that has none). When every channel has a bit
// of its own the mask is their union and the channels go in ascending bit order; otherwise
// the mask is 0 and the sink's order stays.
SinkLayout describe_sink(SinkSampleFormat format, std::uint32_t rate,
                         std::span<const std::uint32_t> position_bits);

// A failed step of the PulseAudio layer: its label and the daemon's error text.
struct LoopbackError {
  std::string step;   // "pa_context_connect", "pa_stream_connect_record", …
  std::string text;   // the client library's message and its code
  bool busy = false;  // the daemon answered that the device is busy
  // "{step}: {text}"
  std::string message() const;
};

enum class LoopbackRead : std::uint8_t {
  Data = 0,           // one fragment is in the packet
  TimedOut = 1,       // no fragment came in time
  DeviceChanged = 2,  // a new default sink, or the stream was moved, killed or failed
};

// One fragment handed out by a read; `bytes` stays valid until the next read.
struct LoopbackPacket {
  std::span<const std::byte> bytes;  // whole frames, channels in ascending bit order
  bool hole = false;                 // the daemon had no data here: the bytes are zeros
  bool discontinuity = false;        // an overrun lost data just before this fragment
  // How long before the read the fragment's first frame was captured, when the stream's
  // latency is known.
  std::optional<std::chrono::nanoseconds> age;
};

// Told of each step of an open as it starts and ends (labels name the PulseAudio calls).
class OpenStepObserver {
 public:
  virtual ~OpenStepObserver() = default;
  virtual void step_started(std::string_view label) = 0;
  virtual void step_finished(std::string_view label, bool ok, std::chrono::nanoseconds elapsed) = 0;
};

class LoopbackDevice {
 public:
  // Capture fragments last this long; the silent stream's buffer holds 100 ms.
  static constexpr std::chrono::milliseconds kFragment{10};
  static constexpr std::chrono::milliseconds kSilentBuffer{100};

  // Connects to the user's daemon (never starts one), finds the default sink and opens its
  // monitor and the silent stream. `observer` may be null.
  static std::expected<LoopbackDevice, LoopbackError> open(OpenStepObserver* observer);

  LoopbackDevice(LoopbackDevice&&) noexcept;
  LoopbackDevice& operator=(LoopbackDevice&&) noexcept;
  ~LoopbackDevice();

  const MixFormatRecord& format() const;
  const std::string& device_id() const;  // the sink's name
  std::uint32_t capture_buffer_frames() const;

  // Tops up the silent stream, then hands out at most one fragment, waiting at most `timeout`
  // for one (0: only what has arrived). A daemon that is gone is an error.
  std::expected<LoopbackRead, LoopbackError> read(std::chrono::nanoseconds timeout,
                                                  LoopbackPacket& packet);

  struct Impl;

 private:
  explicit LoopbackDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform

#pragma once
// The input stream's framing: the bytes of one Input stream, chunk by chunk as they arrive,
// become input ticks under the stream's rules. No I/O and no clock: the reader hands in each
// chunk with its arrival time and the session's flags as they stand at every tick end, and
// gets back the ticks to deliver and the chunk's verdict.
//
//   InputFramer framer;
//   auto r = framer.take_chunk(chunk, arrival_ns, [&] { return flags(); });
//   if (r.verdict.kind == ChunkVerdict::Kind::Violation) close(22, r.verdict.reason);
//   for (auto& tick : r.ticks) deliver(std::move(tick));
//
// The rules: a message is at most 4096 bytes, and no more than 4096 bytes wait for the rest
// of one; a tick holds at most 128 events; a tick end before authentication is a violation,
// one after authentication but before the session is active is dropped. Within one chunk a
// tick of absolute pointer moves replaces the tick of absolute pointer moves before it: a
// burst that arrives after a stall is delivered as its newest position.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "zv/input/event.hpp"
#include "zv/proto/hotpath/messages.hpp"

namespace zv::host::service {

// One completed input tick: its events in stream order, when the chunk that completed it
// arrived (process clock), and the viewer's time stamp from its tick end.
using InputTick = input::InputBatch;

inline constexpr std::size_t kInputMessageMaxBytes = 4096;
inline constexpr std::size_t kInputTickMaxEvents = 128;
inline constexpr std::size_t kFirstTickReserve = 32;

// The session's two flags, read at the moment of use.
struct InputFlags {
  bool authenticated = false;
  bool active = false;
};

struct ChunkVerdict {
  enum class Kind : std::uint8_t { None, Violation, Framing };
  Kind kind = Kind::None;
  // Violation: the close reason ("input buffer overflow", "input message too large",
  // "input tick has no end", "input tick before AuthResult").
  std::string_view reason;
  // Framing: the parse error of the message that broke the stream.
  proto::HotpathError framing{};
};

// A tick whose declared event count differs from the events it brought (kept all the same).
struct CountMismatch {
  std::uint16_t declared = 0;
  std::size_t decoded = 0;
};

struct ChunkResult {
  // The ticks to deliver, in order; none after a violation.
  std::vector<InputTick> ticks;
  // Ticks replaced by a later tick of this chunk.
  std::uint64_t merged = 0;
  std::vector<CountMismatch> mismatches;
  ChunkVerdict verdict;
};

class InputFramer {
 public:
  InputFramer();

  ChunkResult take_chunk(std::span<const std::uint8_t> chunk, std::uint64_t arrival_ns,
                         const std::function<InputFlags()>& flags);

  // Tick ends seen on the stream (dropped ticks included).
  std::uint64_t ticks() const noexcept { return ticks_; }
  // Bytes of an incomplete message waiting for the next chunk.
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::vector<input::InjectEvent> current_;
  std::uint64_t ticks_ = 0;
};

}  // namespace zv::host::service

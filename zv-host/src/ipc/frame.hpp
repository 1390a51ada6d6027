#pragma once
// Cutting pipe frames out of received bytes. The reader of a pipe keeps one buffer between
// reads; `FrameReader` says after each read whether the buffer holds a whole frame, needs
// more bytes, or holds bytes that can never become a frame. It does no I/O itself.
//
// Limits: a length field above 16 MiB is refused at once; a frame that still needs bytes to
// be read is refused above its size limit (2 MiB, and for a slice the largest record the
// slice ring accepts, so that a slice that fits the ring also crosses the pipe when the
// agent has no ring). A frame already complete in the buffer is decoded whatever its size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ipc/errors.hpp"
#include "ipc/msg.hpp"

namespace zv::host::ipc {

inline constexpr std::size_t kFrameHeadLen = 7;
// Largest frame, head included, that a reader waits for.
inline constexpr std::size_t kMaxFrameBytes = 2097152;
// Data area of the slice ring every launch creates.
inline constexpr std::uint64_t kRingCapacity = 8388608;
// Largest slice payload either path carries: what one ring record can hold.
inline constexpr std::uint64_t kMaxSliceBytes = kRingCapacity - kSliceHeadLen;

struct FrameLimits {
  std::size_t max_frame = kMaxFrameBytes;
  // For EncodedSlice frames (0xF00A): head, slice head and the largest slice.
  std::size_t max_slice_frame = kFrameHeadLen + kRingCapacity;
};

// One whole frame at the front of the bytes.
struct FrameView {
  std::uint16_t code = 0;
  std::span<const std::uint8_t> payload;
  std::size_t consumed = 0;  // 7 + payload length
};
// The bytes are the start of a frame that needs `total` bytes in all.
struct FrameNeed {
  std::size_t total = 0;
};

// Looks at the front of `bytes`. Errors are `Framing` with the texts of the control
// envelope's splitter, or "сообщение канала N Б превышает предел M Б".
std::expected<std::variant<FrameView, FrameNeed>, IpcError> split_frame(
    std::span<const std::uint8_t> bytes, const FrameLimits& limits = {});

// The buffer of one pipe end: append what a read brought, take whole messages.
class FrameReader {
 public:
  static constexpr std::size_t kInitialCapacity = 4096;

  explicit FrameReader(FrameLimits limits = {});

  // The next whole message; nothing when a read must come first. A framing error or a
  // message that does not decode is the end of the pipe; the bytes stay where they were.
  std::expected<std::optional<IpcMsg>, IpcError> next();

  // Free room for the next read, at least enough for the frame being assembled (up to its
  // limit) or 64 bytes.
  std::span<std::uint8_t> read_space();
  // `n` bytes were read into the front of read_space().
  void commit(std::size_t n) noexcept { end_ += n; }

  std::size_t buffered() const noexcept { return end_ - begin_; }

 private:
  FrameLimits limits_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t need_ = kFrameHeadLen;
};

}  // namespace zv::host::ipc

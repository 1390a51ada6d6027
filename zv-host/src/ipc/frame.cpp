/*
 * Cuts received bytes into frames and decodes them into messages. The caller loops: next() yields
 * a message or nothing, and on nothing the caller fills read_space(), reports the count through
 * commit() and asks again. The size next() last found missing is kept in need_ and sets how much
 * room read_space() offers.
 */
#include "ipc/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zv/proto/control.hpp"

namespace zv::host::ipc {

std::expected<std::variant<FrameView, FrameNeed>, IpcError> split_frame(
    std::span<const std::uint8_t> bytes, const FrameLimits& limits) {
  using Out = std::variant<FrameView, FrameNeed>;
  if (bytes.empty()) return Out{FrameNeed{kFrameHeadLen}};
  // A wrong first byte is refused as soon as it arrives, before the rest of the head.
  if (bytes[0] != proto::kControlEnvelopeTag) {
    return std::unexpected(
        IpcError::framing(proto::ProtoError(proto::ProtoError::NotEnvelope{bytes[0]}).message()));
  }
  if (bytes.size() < kFrameHeadLen) return Out{FrameNeed{kFrameHeadLen}};
  auto env = proto::read_control_envelope(bytes);
  if (env) return Out{FrameView{env->msg_type, env->payload, env->consumed}};
  const auto* truncated = env.error().get_if<proto::ProtoError::Truncated>();
  // Only truncation can be cured by more bytes; other envelope errors are final.
  if (!truncated) return std::unexpected(IpcError::framing(env.error().message()));
  // The code is little-endian, and all seven head bytes are known to be present here.
  const std::uint16_t code = static_cast<std::uint16_t>(bytes[1] | (bytes[2] << 8));
  const std::size_t limit = code == code::kEncodedSlice ? limits.max_slice_frame : limits.max_frame;
  const auto total = static_cast<std::size_t>(truncated->need);
  if (total > limit) {
    return std::unexpected(IpcError::framing(
        fmt::format("сообщение канала {} Б превышает предел {} Б", total, limit)));
  }
  return Out{FrameNeed{total}};
}

FrameReader::FrameReader(FrameLimits limits) : limits_(limits), buf_(kInitialCapacity) {}

std::expected<std::optional<IpcMsg>, IpcError> FrameReader::next() {
  const std::span<const std::uint8_t> bytes(buf_.data() + begin_, end_ - begin_);
  auto split = split_frame(bytes, limits_);
  if (!split) return std::unexpected(std::move(split.error()));
  if (const auto* need = std::get_if<FrameNeed>(&*split)) {
    need_ = need->total;
    return std::nullopt;
  }
  const auto& frame = std::get<FrameView>(*split);
  auto msg = decode_ipc_msg(frame.code, frame.payload);
  if (!msg) return std::unexpected(IpcError::from_msg(msg.error()));
  begin_ += frame.consumed;
  // An emptied buffer restarts at the front, which spares a later memmove.
  if (begin_ == end_) begin_ = end_ = 0;
  need_ = kFrameHeadLen;
  return std::optional<IpcMsg>(std::move(*msg));
}

std::span<std::uint8_t> FrameReader::read_space() {
  const std::size_t have = end_ - begin_;
  // With 7 bytes held of a 1007-byte frame this asks for 1000; with 1000 held it asks for 64.
  const std::size_t want = std::max<std::size_t>(need_ > have ? need_ - have : 0, 64);
  if (buf_.size() - end_ < want) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    // Growing may reallocate, so spans from earlier calls become invalid.
    if (buf_.size() - end_ < want) buf_.resize(end_ + want);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

}  // namespace zv::host::ipc

#pragma once
// Cuts one encoded video slice into Video datagrams: equal pieces of at most the payload
// maximum, each behind a media header, each in a buffer of exactly its final size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zv/transport/media/datagram.hpp"
#include "zv/transport/media/error.hpp"

namespace zv::transport::media {

// The payload that a QUIC datagram of the smallest path MTU leaves after the header.
inline constexpr std::size_t kMinPayloadMax = 1132;
inline constexpr std::size_t kMaxFragments = 4096;

using Packet = std::vector<std::uint8_t>;

struct Slice {
  std::span<const std::uint8_t> bytes;
  std::uint32_t frame_id = 0;
  std::uint8_t slice_index = 0;
  bool keyframe = false;
  bool non_reference = false;  // picture reported as a non-reference P picture
  bool aux_view = false;       // auxiliary picture of a 4:4:4 pair
  bool pair_main = false;      // main picture of a 4:4:4 pair
};

// The payload maximum in force, and a new one waiting for the next frame boundary.
struct PacketizerState {
  std::optional<std::size_t> pending_max;
  std::size_t payload_max = kMinPayloadMax;
};

// Each packet takes the next value of `seq` (wrapping). On SliceTooLarge nothing is built
// and `seq` keeps its value.
std::expected<std::vector<Packet>, MediaError> packetize_slice(
    const Slice& slice, std::uint8_t slice_count, std::uint8_t display_id, std::uint32_t& seq,
    std::uint32_t t_packetize_us, std::size_t payload_max, std::uint32_t fec_base_seq);

// Records a candidate (at least kMinPayloadMax) for the next frame boundary; smaller ones
// are ignored with a debug log.
void set_payload_max(PacketizerState& state, std::size_t candidate);

// At a frame boundary: switches to the pending candidate; true when the maximum changed.
bool apply_payload_max(PacketizerState& state);

}  // namespace zv::transport::media

#pragma once
// Media datagram formats and the check that every received datagram passes before it is
// queued: classification by the first byte (version and channel), the 24-byte media header
// of Video and TileRefine datagrams, the 8-byte parity extension, and the Nack datagram of
// the Repair channel. All fields little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "zv/transport/channel_id.hpp"

namespace zv::transport::media {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kMinDatagram = 12;
inline constexpr std::size_t kMediaHeaderLen = 24;
inline constexpr std::size_t kFecExtensionLen = 8;
inline constexpr std::size_t kNackHeaderEnd = 12;
inline constexpr std::size_t kNackRangeLen = 8;
inline constexpr std::uint16_t kMaxNackRanges = 64;

// `flags` bits of the media header.
inline constexpr std::uint8_t kFlagKeyframe = 0x01;
inline constexpr std::uint8_t kFlagEndOfSlice = 0x02;
inline constexpr std::uint8_t kFlagEndOfFrame = 0x04;
inline constexpr std::uint8_t kFlagFecParity = 0x08;
inline constexpr std::uint8_t kFlagNonReference = 0x10;
inline constexpr std::uint8_t kFlagAuxView = 0x20;
inline constexpr std::uint8_t kFlagPairMain = 0x40;
inline constexpr std::uint8_t kFlagRetransmit = 0x80;

// Header byte offsets.
namespace off {
inline constexpr std::size_t kFirst = 0;
inline constexpr std::size_t kFlags = 1;
inline constexpr std::size_t kDisplayId = 2;
inline constexpr std::size_t kSliceIndex = 3;
inline constexpr std::size_t kSeq = 4;
inline constexpr std::size_t kFrameId = 8;
inline constexpr std::size_t kFragIndex = 12;
inline constexpr std::size_t kFragCount = 14;
inline constexpr std::size_t kFecBaseSeq = 16;
inline constexpr std::size_t kTPacketizeUs = 20;
inline constexpr std::size_t kDataCount = 24;
inline constexpr std::size_t kRecoveryCount = 26;
inline constexpr std::size_t kRecoveryIndex = 28;
inline constexpr std::size_t kShardLen = 30;
inline constexpr std::size_t kShard = 32;
}  // namespace off

constexpr std::uint8_t first_byte(Channel channel) {
  return static_cast<std::uint8_t>((kProtocolVersion << 4) | static_cast<std::uint8_t>(channel));
}

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The fields of a 24-byte media header.
struct MediaHeader {
  std::uint8_t first = first_byte(Channel::Video);
  std::uint8_t flags = 0;
  std::uint8_t display_id = 0;
  std::uint8_t slice_index = 0;
  std::uint32_t seq = 0;
  std::uint32_t frame_id = 0;
  std::uint16_t frag_index = 0;
  std::uint16_t frag_count = 0;
  std::uint32_t fec_base_seq = 0;
  std::uint32_t t_packetize_us = 0;

  // `bytes` holds at least 24 bytes.
  static MediaHeader read(std::span<const std::uint8_t> bytes);
  void write(std::span<std::uint8_t> out) const;
};

// The 8-byte extension of a parity packet.
struct FecExtension {
  std::uint16_t data_count = 0;
  std::uint16_t recovery_count = 0;
  std::uint16_t recovery_index = 0;
  std::uint16_t shard_len = 0;

  static FecExtension read(std::span<const std::uint8_t> bytes);  // the 8 bytes
  void write(std::span<std::uint8_t> out) const;
};

// Why a datagram was refused. Display texts via `to_string`.
struct DatagramError {
  enum class Kind : std::uint8_t {
    TooShort,               // got
    WrongVersion,           // got, expected
    BadChannel,             // channel number (raw)
    Unnegotiated,           // channel
    TooShortForChannel,     // channel, got, min
    TruncatedFecExtension,  // got
    MalformedNack,          // range_cnt, got
  };
  Kind kind = Kind::TooShort;
  std::uint8_t raw_channel = 0;  // BadChannel, Unnegotiated, TooShortForChannel
  std::uint8_t got_version = 0;
  std::uint8_t expected_version = 0;
  std::uint16_t range_cnt = 0;
  std::size_t got = 0;
  std::size_t min = 0;

  friend bool operator==(const DatagramError&, const DatagramError&) = default;
};

std::string to_string(const DatagramError& e);
// "TooShort { got: 11 }", or the multi-line form when `alternate`.
std::string debug_string(const DatagramError& e, bool alternate = false);

// CursorPosition and Audio: the whole datagram.
struct PlainView {
  Channel channel;
  std::span<const std::uint8_t> datagram;
};

// Video and TileRefine.
struct MediaView {
  Channel channel;
  std::span<const std::uint8_t> header;                    // 24 bytes
  std::optional<std::span<const std::uint8_t>> extension;  // 8 bytes, parity packets only
  std::span<const std::uint8_t> payload;
};

// Repair: header = first 12 bytes; ranges = every byte after them (may hold more than
// range_cnt ranges; the extra bytes are not interpreted).
struct NackView {
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> ranges;
  std::uint64_t nack_header = 0;  // bytes 4..11 as one little-endian word
  std::uint16_t range_cnt() const {
    return static_cast<std::uint16_t>((nack_header >> 16) & 0xFFFF);
  }
};

using DatagramView = std::variant<PlainView, MediaView, NackView>;

// Reads only; the view borrows from `datagram`.
std::expected<DatagramView, DatagramError> classify_datagram(std::span<const std::uint8_t> datagram,
                                                             std::uint8_t expected_version,
                                                             std::uint16_t negotiated_channels);

}  // namespace zv::transport::media

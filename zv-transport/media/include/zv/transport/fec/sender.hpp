#pragma once
// Forward error correction on the send side: one block covers the consecutive data packets
// of one view of one frame; at the end of the picture its Reed-Solomon parity packets are
// built and go out behind it. The parity count follows the measured loss.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zv/fec/reed_solomon.hpp"

namespace zv::transport::fec {

inline constexpr std::size_t kMaxBlockPackets = 4096;
inline constexpr std::size_t kMaxRecoveryPackets = 2048;

// The smallest parity count that keeps the chance of an unrecoverable block of k data
// packets at or below 3 % for independent loss with probability `loss`; 0 when k is 0 or
// above 4096, otherwise between 2 and ceiling(k / 2).
std::size_t fec_recovery_count(std::size_t k, double loss);

// Payload maximum for slices inside a block, so that a parity packet is never larger than
// a full-size data packet.
std::size_t fec_payload_max(std::size_t payload_max);

// Why a block got no parity.
struct FecBlockError {
  enum class Kind : std::uint8_t { UnsupportedBlock, NotDataPacket, BrokenLayout, ParityTooLarge };
  Kind kind;
  std::uint64_t a = 0;  // k, index or size
  std::uint64_t b = 0;  // r or limit
  std::string message() const;
  friend bool operator==(const FecBlockError&, const FecBlockError&) = default;
};

// One parity packet: a view into its block's parity buffer, which it keeps alive. The
// sender never reuses a buffer while any packet of it is still held elsewhere.
class ParityPacket {
 public:
  ParityPacket(std::shared_ptr<const std::vector<std::uint8_t>> owner, std::size_t offset,
               std::size_t size)
      : owner_(std::move(owner)), offset_(offset), size_(size) {}
  std::span<const std::uint8_t> bytes() const { return std::span(*owner_).subspan(offset_, size_); }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::size_t offset_;
  std::size_t size_;
};

enum class View : std::uint8_t { Main, Aux };

// What block formation needs to know of the slice about to be cut.
struct SliceStart {
  std::uint8_t slice_index = 0;
  std::uint32_t frame_id = 0;
  View view = View::Main;
  bool keyframe = false;
  bool fec_request = false;  // the encoder asked for FEC on this non-keyframe frame
};

// How to cut the slice.
struct SlicePlan {
  std::size_t payload_max = 0;
  std::uint32_t fec_base_seq = 0;  // 0: not protected
  bool in_block = false;           // pass its packets to add_packet
};

struct FecStats {
  std::uint64_t blocks = 0;  // blocks that produced parity
  std::uint64_t parity = 0;  // parity packets produced
  std::uint64_t parity_bytes = 0;
  std::uint64_t data_bytes = 0;       // bytes of data packets added to blocks
  std::uint64_t skipped = 0;          // blocks closed without parity
  std::uint64_t encode_ns_total = 0;  // saturating
  std::uint64_t encode_ns_max = 0;
  std::uint16_t fec_r_last = 0;
};

class FecSender {
 public:
  // Monotonic nanoseconds, for the encode timing.
  using Clock = std::function<std::uint64_t()>;

  explicit FecSender(Clock clock = {}, zv::fec::Path path = zv::fec::best_path());

  bool fec_on = false;
  double fec_p = 0.0;  // loss fraction estimate

  // Block formation, before cutting each slice. `counter` is the packet sequence counter.
  SlicePlan begin_slice(const SliceStart& slice, std::uint32_t counter, bool fec_allowed,
                        std::size_t payload_max);
  // Drops an open block without parity (FEC no longer allowed for the session).
  void abandon_block();
  // Adds one data packet of the open block, or abandons the block on a gap, a short
  // packet or a packet beyond the 4096th.
  void add_packet(std::span<const std::uint8_t> packet);
  // Closes the block and returns its parity packets in recovery-index order (possibly
  // none). The list is valid until the next call; the packets themselves may be kept.
  std::span<const ParityPacket> encode_block(std::uint32_t counter, std::size_t payload_max,
                                             std::uint32_t t_packetize_us);

  bool block_open() const { return view_.has_value(); }
  std::size_t block_count() const { return count_; }
  const FecStats& stats() const { return stats_; }

 private:
  void abandon();
  std::optional<FecBlockError> build_parity(std::size_t k, std::size_t r, std::size_t payload_max,
                                            std::uint32_t t_packetize_us);

  Clock clock_;
  zv::fec::Path path_;
  std::optional<View> view_;
  std::uint32_t frame_id_ = 0;
  std::uint32_t base_seq_ = 0;
  std::uint32_t next_seq_ = 0;
  std::size_t count_ = 0;
  std::vector<std::vector<std::uint8_t>> copies_;
  std::optional<zv::fec::Encoder> encoder_;
  std::vector<std::uint8_t> shard_;
  std::shared_ptr<std::vector<std::uint8_t>> parity_buf_;
  std::vector<ParityPacket> output_;
  FecStats stats_;
};

// Adds one data packet to the open block of `fec` (see FecSender::add_packet).
inline void fec_add_packet(FecSender& fec, std::span<const std::uint8_t> packet) {
  fec.add_packet(packet);
}

// Closes the open block and returns its parity packets (see FecSender::encode_block). The
// caller sends them behind the frame's data packets and adds their number to its counter.
inline std::span<const ParityPacket> encode_fec_block(FecSender& fec, std::uint32_t counter,
                                                      std::size_t payload_max,
                                                      std::uint32_t t_packetize_us) {
  return fec.encode_block(counter, payload_max, t_packetize_us);
}

}  // namespace zv::transport::fec

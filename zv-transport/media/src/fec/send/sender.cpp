/*
 * Builds parity for one block of consecutive media packets at a time. begin_slice opens a block or
 * continues the open one, add_packet copies each packet into it, and encode_block closes it and
 * returns the parity, or an empty span if none can be made. Sequence numbers hold the block
 * together: view_ marks it as open, next_seq_ is the number the next packet must carry, and a gap
 * drops the block. A dropped block loses only its parity and is counted in stats_.skipped.
 */
#include "zv/transport/fec/sender.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "zv/app/log.hpp"
#include "zv/transport/media/datagram.hpp"

namespace zv::transport::fec {

namespace m = zv::transport::media;

namespace {

constexpr std::string_view kTarget = "zv_transport::fec::send";
constexpr std::size_t kHdr = m::kMediaHeaderLen;
constexpr std::size_t kParityOverhead = kHdr + m::kFecExtensionLen;
// Shard prefix: payload length (2), slice index (1), flags (1), fragment index and count (4).
constexpr std::size_t kShardPrefix = 8;
// Flags a shard keeps: all but FEC_PARITY and RETRANSMIT.
constexpr std::uint8_t kShardFlagsMask = 0x77;
// Flags a parity packet copies from the block's first data packet.
constexpr std::uint8_t kParityKeptFlags = m::kFlagKeyframe | m::kFlagAuxView;

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::string FecBlockError::message() const {
  switch (kind) {
    case Kind::UnsupportedBlock:
      return fmt::format("FEC: unsupported block k = {}, r = {}", a, b);
    case Kind::NotDataPacket:
      return fmt::format("FEC: datagram {} is not a data datagram", a);
    case Kind::BrokenLayout:
      return fmt::format("FEC: datagram {} breaks the block layout", a);
    case Kind::ParityTooLarge:
      return fmt::format("FEC: parity datagram of {} bytes exceeds {}", a, b);
  }
  return {};
}

// An empty clock falls back to steady_ns. A supplied one must not run backwards, because
// encode_block subtracts two readings as unsigned numbers.
FecSender::FecSender(Clock clock, zv::fec::Path path)
    : clock_(clock ? std::move(clock) : Clock(steady_ns)), path_(path) {}

void FecSender::abandon() {
  view_.reset();
  count_ = 0;
  ++stats_.skipped;
}

// Does nothing without an open block, so that skipped counts only blocks that had been started.
void FecSender::abandon_block() {
  if (view_) abandon();
}

SlicePlan FecSender::begin_slice(const SliceStart& s, std::uint32_t counter, bool fec_allowed,
                                 std::size_t payload_max) {
  if (view_) {
    // A block may span several slices of one view and frame, provided no sequence number was used
    // in between. The base stays that of the first slice.
    if (fec_allowed && s.slice_index != 0 && s.view == *view_ && s.frame_id == frame_id_ &&
        counter == next_seq_) {
      return {fec_payload_max(payload_max), base_seq_, true};
    }
    // The block that could not continue is dropped, but this slice may still open a new one below.
    abandon();
  }
  // A block opens only at slice 0 of a keyframe or of a frame that asks for FEC. Counter 0 is
  // refused because a base of 0 stands for an unprotected slice in the returned plan, and
  // build_parity rejects it too.
  if (s.slice_index == 0 && (s.keyframe || s.fec_request) && counter != 0 && fec_allowed &&
      fec_on) {
    view_ = s.view;
    frame_id_ = s.frame_id;
    base_seq_ = next_seq_ = counter;
    count_ = 0;
    return {fec_payload_max(payload_max), counter, true};
  }
  return {payload_max, 0, false};
}

void FecSender::add_packet(std::span<const std::uint8_t> packet) {
  if (!view_) return;
  // A short packet, a gap in the numbers or a full block drops the whole block. Parity over only
  // part of the packets would not match the base and count that its headers announce.
  if (packet.size() >= kHdr && m::load_u32(&packet[m::off::kSeq]) == next_seq_ &&
      count_ < kMaxBlockPackets) {
    next_seq_ = m::load_u32(&packet[m::off::kSeq]) + 1;
    stats_.data_bytes += packet.size();
    // The copies are kept between blocks to reuse their memory, so only the first count_ entries
    // belong to the current block.
    if (copies_.size() <= count_) copies_.emplace_back();
    copies_[count_].assign(packet.begin(), packet.end());
    ++count_;
    return;
  }
  abandon();
}

std::span<const ParityPacket> FecSender::encode_block(std::uint32_t counter,
                                                      std::size_t payload_max,
                                                      std::uint32_t t_packetize_us) {
  // Also drops the references to parity_buf_ held here, so that build_parity can reuse the buffer
  // once no one else holds it. A span returned earlier becomes invalid at this point.
  output_.clear();
  const std::size_t k = count_;
  const bool was_open = view_.has_value();
  // The block is closed before any check, so every return below leaves the sender ready for a new
  // one. The packet bytes stay in copies_ for build_parity.
  count_ = 0;
  view_.reset();
  if (!was_open) return {};
  const std::size_t r = k == 0 ? 0 : fec_recovery_count(k, fec_p);
  // The counter must equal next_seq_, since parity takes the numbers right after the data. If
  // other packets were numbered in between, those numbers are already taken.
  if (k == 0 || next_seq_ != counter || !fec_on || r == 0) {
    ++stats_.skipped;
    return {};
  }
  const std::uint64_t start = clock_();
  if (auto err = build_parity(k, r, payload_max, t_packetize_us)) {
    output_.clear();
    ZV_WARN(kTarget, "FEC: блок не закодирован, вид ушёл без чётности",
            app::log::text("error", err->message()), app::log::field("frame_id", frame_id_));
    ++stats_.skipped;
    return {};
  }
  const std::uint64_t elapsed = clock_() - start;
  const std::size_t parity_len = output_.front().size();
  stats_.fec_r_last = static_cast<std::uint16_t>(r);
  ++stats_.blocks;
  stats_.parity += r;
  stats_.parity_bytes += r * parity_len;
  // The total saturates at the maximum instead of wrapping.
  stats_.encode_ns_total =
      elapsed > std::numeric_limits<std::uint64_t>::max() - stats_.encode_ns_total
          ? std::numeric_limits<std::uint64_t>::max()
          : stats_.encode_ns_total + elapsed;
  stats_.encode_ns_max = std::max(stats_.encode_ns_max, elapsed);
  return output_;
}

// Checks the stored packets, turns each into a shard of equal length, encodes them and writes r
// parity datagrams into one shared buffer. On an error output_ receives nothing from this call.
std::optional<FecBlockError> FecSender::build_parity(std::size_t k, std::size_t r,
                                                     std::size_t payload_max,
                                                     std::uint32_t t_packetize_us) {
  using K = FecBlockError::Kind;
  if (k > kMaxBlockPackets || r > kMaxRecoveryPackets)
    return FecBlockError{K::UnsupportedBlock, k, r};

  const auto& first = copies_[0];
  if (first.size() < kHdr || (first[m::off::kFlags] & m::kFlagFecParity))
    return FecBlockError{K::NotDataPacket, 0};
  const std::uint32_t b = m::load_u32(&first[m::off::kSeq]);
  if (b == 0 || b != m::load_u32(&first[m::off::kFecBaseSeq]))
    return FecBlockError{K::BrokenLayout, 0};
  const std::uint32_t frame = m::load_u32(&first[m::off::kFrameId]);
  std::size_t v = 0;
  for (std::size_t j = 0; j < k; ++j) {
    const auto& p = copies_[j];
    if (p.size() < kHdr || (p[m::off::kFlags] & m::kFlagFecParity))
      return FecBlockError{K::NotDataPacket, j};
    // All packets must share base, frame, display and first byte, with numbers running from b. The
    // cast makes the comparison wrap at 32 bits, as the sequence numbers do.
    if (m::load_u32(&p[m::off::kSeq]) != static_cast<std::uint32_t>(b + j) ||
        m::load_u32(&p[m::off::kFecBaseSeq]) != b || m::load_u32(&p[m::off::kFrameId]) != frame ||
        p[m::off::kDisplayId] != first[m::off::kDisplayId] ||
        p[m::off::kFirst] != first[m::off::kFirst]) {
      return FecBlockError{K::BrokenLayout, j};
    }
    v = std::max(v, p.size() - kHdr);
  }
  // Longest payload plus the 8-byte prefix, rounded up to even: 1200 gives 1208 and 1201 gives
  // 1210.
  const std::size_t shard_len = (v + 9) & ~std::size_t{1};
  const std::size_t parity_len = shard_len + kParityOverhead;
  // The payload bound keeps shard_len within 16 bits: 65526 gives 65534, while 65527 would give
  // 65536, which neither the extension field nor the length prefix could hold.
  if (parity_len > payload_max + kHdr || v >= 65527)
    return FecBlockError{K::ParityTooLarge, parity_len, payload_max + kHdr};

  if (!encoder_) encoder_.emplace(path_);
  if (!encoder_->reset(k, r, shard_len)) return FecBlockError{K::UnsupportedBlock, k, r};
  shard_.resize(shard_len);
  for (std::size_t j = 0; j < k; ++j) {
    const auto& p = copies_[j];
    const std::size_t plen = p.size() - kHdr;
    m::store_u16(&shard_[0], static_cast<std::uint16_t>(plen));
    shard_[2] = p[m::off::kSliceIndex];
    shard_[3] = p[m::off::kFlags] & kShardFlagsMask;
    // Copies fragment index and count in one go, which relies on the two fields being adjacent in
    // the header.
    std::memcpy(&shard_[4], &p[m::off::kFragIndex], 4);
    std::memcpy(&shard_[kShardPrefix], p.data() + kHdr, plen);
    // shard_ is reused for each packet, so the tail must be cleared or bytes of a longer previous
    // payload would enter the parity.
    std::memset(&shard_[kShardPrefix + plen], 0, shard_len - kShardPrefix - plen);
    if (!encoder_->add_data_shard(shard_)) return FecBlockError{K::UnsupportedBlock, k, r};
  }
  if (!encoder_->encode()) return FecBlockError{K::UnsupportedBlock, k, r};

  // A buffer still referenced by parity packets handed out earlier (the pacer may hold
  // them) is never written again: take a fresh one instead.
  if (!parity_buf_ || parity_buf_.use_count() > 1)
    parity_buf_ = std::make_shared<std::vector<std::uint8_t>>();
  auto& buf = *parity_buf_;
  buf.resize(r * parity_len);
  m::MediaHeader h;
  h.first = first[m::off::kFirst];
  h.flags =
      static_cast<std::uint8_t>((first[m::off::kFlags] & kParityKeptFlags) | m::kFlagFecParity);
  h.display_id = first[m::off::kDisplayId];
  h.slice_index = 0;
  h.frame_id = frame_id_;
  h.frag_count = static_cast<std::uint16_t>(k + r);
  h.fec_base_seq = base_seq_;
  h.t_packetize_us = t_packetize_us;
  for (std::size_t i = 0; i < r; ++i) {
    const std::span<std::uint8_t> out(buf.data() + i * parity_len, parity_len);
    // Parity continues the numbering of the data. With base 100, k = 10 and r = 4 it gets sequence
    // numbers 110 to 113 and fragment indexes 10 to 13, with a fragment count of 14.
    h.seq = static_cast<std::uint32_t>(base_seq_ + k + i);
    h.frag_index = static_cast<std::uint16_t>(k + i);
    h.write(out);
    m::FecExtension{static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(r),
                    static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(shard_len)}
        .write(out.subspan(kHdr, m::kFecExtensionLen));
    if (!encoder_->copy_recovery(i, out.subspan(kParityOverhead, shard_len))) {
      return FecBlockError{K::UnsupportedBlock, k, r};
    }
  }
  // The packets are slices of one buffer and share its ownership, so it outlives this sender's use
  // of it.
  std::shared_ptr<const std::vector<std::uint8_t>> owner = parity_buf_;
  output_.reserve(r);
  for (std::size_t i = 0; i < r; ++i) output_.emplace_back(owner, i * parity_len, parity_len);
  return std::nullopt;
}

}  // namespace zv::transport::fec

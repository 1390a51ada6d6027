// CcFeedback value layout: a 16-byte header (flags, block count, reserved, report time, rtt,
// jitter; little-endian) and blocks of {2 unread bytes, count u16, base_seq u32,
// ref_time_us u32} followed by u16 status entries padded to a multiple of 4 bytes. An entry
// has bit 15 set when received, the ECN codepoint in bits 14-13 and the arrival offset after
// the reference time in 1/1024 s in bits 12-0 (0x1FFF: no offset).

#include <algorithm>

#include "zv/ccsim/ccsim.hpp"
#include "zv/proto/hotpath/messages.hpp"
#include "zv/transport/cc/feedback_wire.hpp"

namespace zv::ccsim {

namespace {

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> encode_cc_feedback(std::uint32_t first_seq,
                                             std::span<const MonoNs> arrivals,
                                             std::span<const std::uint8_t> ecn,
                                             std::uint32_t rtt_us, std::uint32_t jitter_us,
                                             MonoNs session_epoch, bool ecn_valid) {
  struct Block {
    std::uint32_t base_seq = 0;
    std::uint32_t ref_us = 0;
    std::vector<std::uint16_t> entries;
  };
  std::vector<Block> blocks;
  MonoNs ref_ns = 0;
  bool have_ref = false;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const MonoNs a = arrivals[i];
    const bool received = a != 0;
    std::uint16_t entry = 0;
    if (received) {
      const MonoNs rel = a - session_epoch;
      bool need_block = blocks.empty() || !have_ref || rel < ref_ns ||
                        (rel - ref_ns) * 1024 / 1'000'000'000 >= 0x1FFF ||
                        blocks.back().entries.size() >= 0xFFFF;
      if (need_block) {
        blocks.push_back({first_seq + static_cast<std::uint32_t>(i), 0, {}});
        ref_ns = rel / 1000 * 1000;
        blocks.back().ref_us = static_cast<std::uint32_t>(rel / 1000);
        have_ref = true;
      }
      const std::uint64_t off = (rel - ref_ns) * 1024 / 1'000'000'000;
      entry = static_cast<std::uint16_t>(0x8000 | ((ecn.empty() ? 0 : (ecn[i] & 3)) << 13) | off);
    } else if (blocks.empty()) {
      blocks.push_back({first_seq + static_cast<std::uint32_t>(i), 0, {}});
    }
    blocks.back().entries.push_back(entry);
  }
  std::vector<std::uint8_t> out;
  out.push_back(ecn_valid ? 0x01 : 0x00);
  out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(blocks.size(), 255)));
  put16(out, 0);
  put32(out, 0);
  put32(out, rtt_us);
  put32(out, jitter_us);
  for (std::size_t b = 0; b < blocks.size() && b < 255; ++b) {
    const auto& bl = blocks[b];
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(bl.entries.size()));
    put32(out, bl.base_seq);
    put32(out, bl.ref_us);
    for (auto e : bl.entries) put16(out, e);
    if (bl.entries.size() % 2) put16(out, 0);
  }
  return out;
}

transport::cc::FeedbackReport decode_feedback_value(std::span<const std::uint8_t> value, MonoNs B,
                                                    std::uint64_t N) {
  std::vector<std::uint8_t> msg;
  msg.reserve(value.size() + 3);
  msg.push_back(65);
  put16(msg, static_cast<std::uint16_t>(value.size()));
  msg.insert(msg.end(), value.begin(), value.end());
  const auto parsed = proto::parse_hotpath_message(msg);
  if (!parsed) return {};
  const auto* view = std::get_if<proto::CcFeedbackView>(&parsed->message);
  if (!view) return {};
  return transport::cc::to_feedback_report(proto::decode_cc_feedback(*view, B, N));
}

}  // namespace zv::ccsim

/*
 * Rebuilds video frames from datagrams in whatever order they arrive, and works out which packets
 * to ask for again. A new datagram given to take() is first entered in the sequence bookkeeping,
 * then goes into its frame or, if it is parity, into its FEC block. A block with enough shards is
 * decoded, and its rebuilt packets pass through the same bookkeeping and frame assembly as
 * received ones. Gaps in the sequence numbers feed due(), whose ranges nack_datagram() turns into
 * bytes. Time enters only through the now_ns arguments, and nothing here locks.
 */
#pragma once
// The viewer's side of the video datagrams, as far as the sender's tests need it: slices are
// put back together from the 24-byte media headers, packets lost on the way are rebuilt from
// the parity of their block with the Reed-Solomon decoder, and what neither brings back is
// asked for again with Nack datagrams.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "zv/fec/reed_solomon.hpp"
#include "zv/transport/media/datagram.hpp"

namespace zv::host::service::testing {

class MediaReassembly {
 public:
  struct Slice {
    std::uint16_t frag_count = 0;
    // An empty optional is a fragment still to come; the slice's first packet to arrive fixes the
    // size.
    std::vector<std::optional<std::vector<std::uint8_t>>> frags;  // payloads
    std::size_t have = 0;
  };
  struct Frame {
    std::map<std::uint8_t, Slice> slices;
    std::optional<std::uint8_t> slice_count;  // known from the end-of-frame packet
    bool complete = false;
    bool used_parity = false;
    bool used_repair = false;
  };
  // last_nack_ns means something only once tries is above 0.
  struct Missing {
    std::uint64_t noticed_ns = 0;
    std::uint64_t last_nack_ns = 0;
    int tries = 0;
  };
  struct NackRange {
    std::uint32_t seq;
    std::uint16_t count;
    std::uint16_t frame_tag;
  };

  // One received datagram at `now_ns`; `stamp_check(stamp_us)` sees the send stamp of every
  // datagram as it came (repairs and parity included).
  void take(std::span<const std::uint8_t> d, std::uint64_t now_ns) {
    namespace m = transport::media;
    if (d.size() < m::kMediaHeaderLen) return;
    ++datagrams;
    const auto h = m::MediaHeader::read(d);
    stamps.push_back(h.t_packetize_us);
    const bool repair = h.flags & m::kFlagRetransmit;
    if (repair) ++repairs_received;
    if (!repair) {
      // Takes the maximum because datagrams can arrive out of order; it runs before the duplicate
      // check, so a second first-copy counts too.
      auto& last = last_stamp[h.frame_id];
      last = std::max(last, h.t_packetize_us);
    }
    // A repair that comes after its packet arrived or was rebuilt ends here, already counted
    // above.
    if (held_.count(h.seq)) return;
    note_seq(h.seq, h.frame_id, now_ns);
    if (h.flags & m::kFlagFecParity) {
      if (d.size() < m::kMediaHeaderLen + m::kFecExtensionLen) return;
      auto& b = blocks_[h.fec_base_seq];
      b.ext = m::FecExtension::read(d.subspan(m::kMediaHeaderLen, m::kFecExtensionLen));
      b.parity_header = h;
      b.parity[b.ext->recovery_index].assign(d.begin(), d.end());
      try_decode(h.fec_base_seq, now_ns);
      return;
    }
    add_data(h, d.subspan(m::kMediaHeaderLen), repair, false);
    // A base of 0 means no block. Otherwise the index is the distance from the base: seq 14 with
    // base 12 is shard 2. The whole datagram is kept, since try_decode() needs header fields as
    // well as the payload.
    if (h.fec_base_seq != 0 && h.seq >= h.fec_base_seq) {
      blocks_[h.fec_base_seq].data[static_cast<std::uint16_t>(h.seq - h.fec_base_seq)].assign(
          d.begin(), d.end());
      try_decode(h.fec_base_seq, now_ns);
    }
  }

  // The packets to ask for again now: missing for at least `delay_ns`, asked at most every
  // `retry_ns`; each with the frame tags its neighbours suggest.
  std::vector<NackRange> due(std::uint64_t now_ns, std::uint64_t delay_ns, std::uint64_t retry_ns) {
    std::vector<NackRange> out;
    for (auto& [seq, m] : missing_) {
      if (now_ns - m.noticed_ns < delay_ns) continue;
      if (m.tries > 0 && now_ns - m.last_nack_ns < retry_ns) continue;
      if (m.tries >= 40) continue;
      ++m.tries;
      m.last_nack_ns = now_ns;
      ++nacked;
      std::set<std::uint16_t> tags;
      // The frame of a lost packet is unknown, so the nearest held packets above and below supply
      // the tags. With 4 in frame 1 and 6 in frame 2, packet 5 is asked for under both tags; the
      // set leaves one tag when both neighbours agree.
      auto above = frame_of_.upper_bound(seq);
      if (above != frame_of_.end()) tags.insert(static_cast<std::uint16_t>(above->second));
      if (above != frame_of_.begin())
        tags.insert(static_cast<std::uint16_t>(std::prev(above)->second));
      for (auto tag : tags) {
        // Only the last range can grow: 5, 6 and 7 lost inside one frame become a single range {5,
        // 3}. Between two frames the tags alternate, so each packet gets its own range per tag.
        if (!out.empty() && out.back().frame_tag == tag &&
            out.back().seq + out.back().count == seq && out.back().count < 0xFFFF)
          ++out.back().count;
        else
          out.push_back({seq, 1, tag});
      }
    }
    return out;
  }

  const Frame* frame(std::uint32_t id) const {
    auto it = frames_.find(id);
    return it == frames_.end() ? nullptr : &it->second;
  }
  // The payload of a complete frame's slice, its fragments joined.
  std::vector<std::uint8_t> slice_bytes(std::uint32_t frame, std::uint8_t slice) const {
    std::vector<std::uint8_t> out;
    // Call this only for a complete frame: at() throws on an unknown frame or slice, and each
    // fragment is dereferenced without a check.
    for (const auto& f : frames_.at(frame).slices.at(slice).frags)
      out.insert(out.end(), f->begin(), f->end());
    return out;
  }
  std::size_t missing() const { return missing_.size(); }

  std::vector<std::uint32_t> completed;  // frame ids in the order they completed
  std::vector<std::uint32_t> stamps;     // send stamps in arrival order
  // The latest send stamp of each frame's first copies (parity included, repairs not).
  std::map<std::uint32_t, std::uint32_t> last_stamp;
  std::uint64_t datagrams = 0, repairs_received = 0, rebuilt = 0, nacked = 0;

 private:
  // Both maps hold whole datagrams, headers included. ext stays empty until a parity packet
  // arrives, and until then the block's size is unknown.
  struct Block {
    std::optional<transport::media::FecExtension> ext;
    transport::media::MediaHeader parity_header;
    std::map<std::uint16_t, std::vector<std::uint8_t>> data;  // by index in the block
    std::map<std::uint16_t, std::vector<std::uint8_t>> parity;
    bool done = false;
  };

  void note_seq(std::uint32_t seq, std::uint32_t frame, std::uint64_t now_ns) {
    held_.insert(seq);
    frame_of_[seq] = frame;
    missing_.erase(seq);
    // Numbering is taken to start at 0, so if seq 3 arrives first, 0 to 2 are missing. Parity
    // packets use sequence numbers too, so a lost one is also noted.
    const std::uint32_t from = any_ ? next_ : 0;
    for (std::uint32_t s = from; s < seq; ++s)
      if (!held_.count(s)) missing_.emplace(s, Missing{now_ns});
    // next_ is one past the highest number seen; a late packet fills its gap without moving it
    // back.
    if (!any_ || seq >= next_) next_ = seq + 1;
    any_ = true;
  }

  void add_data(const transport::media::MediaHeader& h, std::span<const std::uint8_t> payload,
                bool repair, bool rebuilt_now) {
    namespace m = transport::media;
    auto& f = frames_[h.frame_id];
    auto& s = f.slices[h.slice_index];
    if (s.frags.empty()) {
      s.frag_count = h.frag_count;
      s.frags.resize(h.frag_count);
    }
    if (h.frag_index >= s.frags.size() || s.frags[h.frag_index]) return;
    s.frags[h.frag_index].emplace(payload.begin(), payload.end());
    ++s.have;
    if (repair) f.used_repair = true;
    if (rebuilt_now) f.used_parity = true;
    if (h.flags & m::kFlagEndOfFrame) f.slice_count = static_cast<std::uint8_t>(h.slice_index + 1);
    if (f.complete || !f.slice_count) return;
    // The end-of-frame packet may overtake others, so every slice below the count must be present
    // and full.
    for (std::uint8_t i = 0; i < *f.slice_count; ++i) {
      auto it = f.slices.find(i);
      if (it == f.slices.end() || it->second.have != it->second.frag_count) return;
    }
    f.complete = true;
    completed.push_back(h.frame_id);
  }

  void try_decode(std::uint32_t base, std::uint64_t now_ns) {
    namespace m = transport::media;
    auto& b = blocks_[base];
    if (b.done || !b.ext) return;
    const std::size_t k = b.ext->data_count;
    if (b.data.size() >= k) {
      b.done = true;
      return;
    }
    // Any k shards are enough: with k = 12, eleven data packets and one parity packet will do.
    if (b.data.size() + b.parity.size() < k) return;
    zv::fec::Decoder dec;
    if (!dec.reset(k, b.ext->recovery_count, b.ext->shard_len)) return;
    for (const auto& [j, p] : b.data) {
      // Lays the packet out as a shard: payload length in bytes 0-1, slice index, flags, fragment
      // index and count in 4-7, then the payload, zero-padded to shard_len. The copy-out below
      // reads the same offsets, so change both together.
      std::vector<std::uint8_t> shard(b.ext->shard_len, 0);
      m::store_u16(&shard[0], static_cast<std::uint16_t>(p.size() - m::kMediaHeaderLen));
      shard[2] = p[m::off::kSliceIndex];
      shard[3] = p[m::off::kFlags] & 0x77;
      std::memcpy(&shard[4], &p[m::off::kFragIndex], 4);
      std::memcpy(&shard[8], p.data() + m::kMediaHeaderLen, p.size() - m::kMediaHeaderLen);
      if (!dec.add_data_shard(j, shard)) return;
    }
    for (const auto& [i, p] : b.parity)
      if (!dec.add_recovery_shard(i,
                                  std::span(p).subspan(m::kMediaHeaderLen + m::kFecExtensionLen)))
        return;
    // done stays false on failure, so the block's next packet tries again.
    if (!dec.decode()) return;
    b.done = true;
    for (std::uint16_t j = 0; j < k; ++j) {
      if (b.data.count(j)) continue;
      std::vector<std::uint8_t> shard(b.ext->shard_len);
      if (!dec.copy_data(j, shard)) return;
      const std::size_t plen = m::load_u16(&shard[0]);
      // The parity header supplies what the shard lacks, such as the frame id; the fields that
      // differ per packet are overwritten below.
      m::MediaHeader h = b.parity_header;
      h.flags = shard[3];
      h.slice_index = shard[2];
      h.seq = base + j;
      h.frag_index = m::load_u16(&shard[4]);
      h.frag_count = m::load_u16(&shard[6]);
      h.t_packetize_us = 0;
      ++rebuilt;
      if (held_.count(h.seq)) continue;
      // Takes the packet off the missing list, so due() stops asking for it.
      note_seq(h.seq, h.frame_id, now_ns);
      add_data(h, std::span(shard).subspan(8, plen), false, true);
    }
  }

  std::map<std::uint32_t, Frame> frames_;
  std::map<std::uint32_t, Block> blocks_;
  // Received and rebuilt numbers alike; a number in here is never in missing_.
  std::set<std::uint32_t> held_;
  std::map<std::uint32_t, std::uint32_t> frame_of_;
  std::map<std::uint32_t, Missing> missing_;
  std::uint32_t next_ = 0;
  bool any_ = false;
};

// A Nack datagram of the Repair channel for up to 64 ranges.
inline std::vector<std::uint8_t> nack_datagram(std::span<const MediaReassembly::NackRange> ranges) {
  namespace m = transport::media;
  // A 12-byte head, then 8 bytes per range: two ranges make 28 bytes, the second starting at
  // offset 20.
  std::vector<std::uint8_t> d(12 + 8 * ranges.size(), 0);
  d[0] = m::first_byte(transport::Channel::Repair);
  d[4] = static_cast<std::uint8_t>(transport::Channel::Video);
  m::store_u16(&d[6], static_cast<std::uint16_t>(ranges.size()));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    m::store_u32(&d[12 + 8 * i], ranges[i].seq);
    m::store_u16(&d[16 + 8 * i], ranges[i].count);
    m::store_u16(&d[18 + 8 * i], ranges[i].frame_tag);
  }
  return d;
}

}  // namespace zv::host::service::testing

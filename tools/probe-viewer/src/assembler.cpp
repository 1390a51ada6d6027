/*
 * Turns incoming video datagrams into whole frames, handed out in frame order, and keeps track of
 * loss on the way. take() passes a packet through note_seq(), which opens and closes entries in
 * missing_, then files the payload under its frame and its FEC block; try_rebuild() may recreate
 * lost packets and feeds them through note_seq() and add_data() as well. poll() decides frame
 * next_frame_ as ready or lost, and forget_through() then drops the state that belonged to it.
 * due_nacks() and take_arrivals() draw repair requests and arrival reports from the same state,
 * and next_deadline() tells the caller when to look again.
 */
#include "zv/probe/assembler.hpp"

#include <algorithm>
#include <cstring>

#include "zv/fec/reed_solomon.hpp"

namespace zv::probe {

namespace m = transport::media;

namespace {
// Prefix of every shard of a block: payload length (2), slice index (1), flags (1), fragment
// index and count (4); the flags keep all but FEC_PARITY and RETRANSMIT.
constexpr std::size_t kShardPrefix = 8;
// 0x77 clears bits 0x08 and 0x80, so a resent copy gives the same shard byte as the first sending:
// 0x8F becomes 0x07.
constexpr std::uint8_t kShardFlagsMask = 0x77;
// A gap longer than this is not filled with missing entries (a jump of the sequence, not loss).
constexpr std::uint32_t kMaxGap = 4096;
// Largest run one feedback report covers.
constexpr std::size_t kMaxReportRun = 4096;
// Sequence numbers remembered as received, for telling duplicates apart.
constexpr std::uint32_t kHeldWindow = 65536;
}  // namespace

// Ranges past kMaxNackRanges are left out, so a caller with more needs several datagrams. Header
// bytes not set below stay 0 from the fill.
std::vector<std::uint8_t> nack_datagram(std::span<const NackRange> ranges,
                                        std::uint32_t t_request_us, std::uint16_t request_id) {
  const std::size_t n = std::min<std::size_t>(ranges.size(), m::kMaxNackRanges);
  std::vector<std::uint8_t> d(m::kNackHeaderEnd + m::kNackRangeLen * n, 0);
  d[0] = m::first_byte(transport::Channel::Repair);
  m::store_u16(&d[2], request_id);
  d[4] = static_cast<std::uint8_t>(transport::Channel::Video);
  m::store_u16(&d[6], static_cast<std::uint16_t>(n));
  m::store_u32(&d[8], t_request_us);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* r = &d[m::kNackHeaderEnd + m::kNackRangeLen * i];
    m::store_u32(r, ranges[i].seq);
    m::store_u16(r + 4, ranges[i].count);
    m::store_u16(r + 6, ranges[i].frame_tag);
  }
  return d;
}

// The order of steps matters: the arrival is logged first, duplicates leave next, the repair time
// is taken while the missing_ entry still exists, and only then is the number noted and the
// payload stored.
void FrameAssembler::take(std::span<const std::uint8_t> d, std::uint64_t now_ns) {
  if (d.size() < m::kMediaHeaderLen) return;
  ++datagrams_;
  bytes_ += d.size();
  const auto h = m::MediaHeader::read(d);
  const bool resent = h.flags & m::kFlagRetransmit;
  // A resent copy would show the repair's delay instead of the first sending's, so it is not
  // logged. Numbers below report_from_ were covered by an earlier report.
  if (!resent && (!report_from_ || h.seq >= *report_from_)) arrivals_.emplace(h.seq, now_ns);
  // This also stops the late original of a packet rebuilt from parity, since try_rebuild() notes
  // rebuilt numbers in held_ too.
  if (held_.count(h.seq)) return;
  // Must run before note_seq(), which erases the entry holding first_nack_ns.
  if (resent)
    if (auto it = missing_.find(h.seq); it != missing_.end() && it->second.tries > 0) {
      const std::uint64_t took = now_ns - std::min(now_ns, it->second.first_nack_ns);
      // Smoothed with weight 1/8 for the new sample: an average of 8 ms and a repair of 16 ms give
      // (8 * 7 + 16) / 8 = 9 ms.
      repair_ns_ = repair_ns_ ? (*repair_ns_ * 7 + took) / 8 : took;
    }
  if (next_frame_ && h.frame_id < *next_frame_) {
    // A frame decided already: a late copy or the first packets of a run that began earlier.
    if (handed_any_) {
      // The number still counts as received, so it is not asked for again, but the payload is
      // dropped: a decided frame must not reappear in frames_.
      note_seq(h.seq, h.frame_id, now_ns);
      return;
    }
    // Until something has been handed out the start may move back: if frame 10 came first and a
    // packet of frame 9 follows, poll() begins with 9.
    next_frame_ = h.frame_id;
  }
  if (!next_frame_) next_frame_ = h.frame_id;
  // Parity packets use sequence numbers as well, so they are noted before the paths split.
  note_seq(h.seq, h.frame_id, now_ns);
  if (h.flags & m::kFlagFecParity) {
    if (d.size() < m::kMediaHeaderLen + m::kFecExtensionLen) return;
    auto& b = blocks_[h.fec_base_seq];
    b.frame_id = h.frame_id;
    b.ext = m::FecExtension::read(d.subspan(m::kMediaHeaderLen, m::kFecExtensionLen));
    // Kept because a shard carries only part of a header; try_rebuild() takes the other fields
    // from here.
    b.parity_header = h;
    b.parity[b.ext->recovery_index].assign(d.begin(), d.end());
    try_rebuild(h.fec_base_seq, now_ns);
    return;
  }
  add_data(h, d.subspan(m::kMediaHeaderLen), resent, false, now_ns);
  // A base of 0 is treated as no block. The comparison comes before the unsigned subtraction, and
  // the limit keeps the index within 16 bits: base 1000 and sequence 1007 give index 7.
  if (h.fec_base_seq != 0 && h.seq >= h.fec_base_seq && h.seq - h.fec_base_seq < 65536) {
    auto& b = blocks_[h.fec_base_seq];
    b.frame_id = h.frame_id;
    b.data[static_cast<std::uint16_t>(h.seq - h.fec_base_seq)].assign(d.begin(), d.end());
    try_rebuild(h.fec_base_seq, now_ns);
  }
}

// next_seq_ is one past the highest number seen. With next_seq_ at 100, packet 103 opens entries
// for 100, 101 and 102 and moves it to 104; a later 101 only erases its own entry. held_ is
// trimmed at the end so that it stays bounded.
void FrameAssembler::note_seq(std::uint32_t seq, std::uint32_t frame, std::uint64_t now_ns) {
  held_.insert(seq);
  frame_of_[seq] = frame;
  missing_.erase(seq);
  if (any_seq_ && seq > next_seq_ && seq - next_seq_ <= kMaxGap) {
    for (std::uint32_t s = next_seq_; s < seq; ++s)
      if (!held_.count(s)) missing_.emplace(s, Missing{now_ns, 0, 0});
  }
  if (!any_seq_ || seq >= next_seq_) next_seq_ = seq + 1;
  any_seq_ = true;
  while (!held_.empty() && next_seq_ - *held_.begin() > kHeldWindow) held_.erase(held_.begin());
}

// Files one payload in its slice and marks the frame complete when the last piece is in. The first
// copy of a fragment wins; resent and rebuilt only feed the counters.
void FrameAssembler::add_data(const m::MediaHeader& h, std::span<const std::uint8_t> payload,
                              bool resent, bool rebuilt, std::uint64_t now_ns) {
  auto& f = frames_[h.frame_id];
  if (f.first_ns == 0) f.first_ns = now_ns;
  // poll() and forget_through() use these two bounds to tell which missing numbers belong to the
  // frame.
  f.min_seq = std::min(f.min_seq, h.seq);
  f.max_seq = std::max(f.max_seq, h.seq);
  const bool aux = h.flags & m::kFlagAuxView;
  View& view = aux ? f.aux : f.main;
  auto& s = view.slices[h.slice_index];
  // The first fragment seen fixes the slice's size. A later one with an index outside that size is
  // dropped below.
  if (s.frags.empty()) {
    if (h.frag_count == 0) return;
    s.frag_count = h.frag_count;
    s.frags.resize(h.frag_count);
  }
  if (h.frag_index >= s.frags.size() || s.frags[h.frag_index]) return;
  // Only a new fragment gets this far, so duplicates do not prolong the wait computed in
  // give_up_at().
  f.last_ns = std::max(f.last_ns, now_ns);
  s.frags[h.frag_index].emplace(payload.begin(), payload.end());
  ++s.have;
  ++f.packets;
  if (resent) ++f.resent;
  if (rebuilt) ++f.rebuilt;
  if (h.flags & m::kFlagKeyframe) (aux ? f.aux_key : f.keyframe) = true;
  if (h.flags & m::kFlagPairMain) f.pair_main = true;
  if (!aux && (h.flags & m::kFlagNonReference)) f.non_reference = true;
  // The number of slices is known only from this flag: on slice index 3 it means 4 slices. Until
  // it comes, whole() stays false.
  if (h.flags & m::kFlagEndOfFrame) view.slice_count = static_cast<std::uint8_t>(h.slice_index + 1);
  // A pair's frame is whole with both its pictures.
  if (f.complete || !f.main.whole() || (f.pair_main && !f.aux.whole())) return;
  f.complete = true;
  f.complete_ns = now_ns;
}

bool FrameAssembler::View::whole() const {
  if (!slice_count) return false;
  for (std::uint8_t i = 0; i < *slice_count; ++i) {
    auto it = slices.find(i);
    if (it == slices.end() || it->second.have != it->second.frag_count) return false;
  }
  return true;
}

// Tries to recreate a block's lost data packets, and runs after each packet stored in the block.
// With k = 10, nine data and one parity packet are enough; eight and one keep waiting.
void FrameAssembler::try_rebuild(std::uint32_t base, std::uint64_t now_ns) {
  auto& b = blocks_[base];
  // The block's dimensions come with a parity packet, so data alone cannot start a rebuild.
  if (b.done || !b.ext) return;
  const std::size_t k = b.ext->data_count;
  if (b.data.size() >= k) {
    b.done = true;
    return;
  }
  if (b.data.size() + b.parity.size() < k) return;
  const std::size_t len = b.ext->shard_len;
  if (len < kShardPrefix) return;
  zv::fec::Decoder dec;
  if (!dec.reset(k, b.ext->recovery_count, len)) return;
  std::vector<std::uint8_t> shard(len);
  for (const auto& [j, p] : b.data) {
    const std::size_t plen = p.size() - m::kMediaHeaderLen;
    if (j >= k || kShardPrefix + plen > len) return;
    // The buffer is reused, so what a longer packet left behind must be cleared; the decoder needs
    // the same padding in each shard as was used for the parity.
    std::fill(shard.begin(), shard.end(), 0);
    m::store_u16(&shard[0], static_cast<std::uint16_t>(plen));
    shard[2] = p[m::off::kSliceIndex];
    shard[3] = p[m::off::kFlags] & kShardFlagsMask;
    // Copies fragment index and count together, as they lie side by side in the header; they are
    // read back below from offsets 4 and 6.
    std::memcpy(&shard[4], &p[m::off::kFragIndex], 4);
    std::memcpy(&shard[kShardPrefix], p.data() + m::kMediaHeaderLen, plen);
    if (!dec.add_data_shard(j, shard)) return;
  }
  for (const auto& [i, p] : b.parity) {
    const auto body = std::span(p).subspan(m::kMediaHeaderLen + m::kFecExtensionLen);
    if (body.size() != len || !dec.add_recovery_shard(i, body)) return;
  }
  if (!dec.decode()) return;
  b.done = true;
  for (std::uint16_t j = 0; j < k; ++j) {
    if (b.data.count(j)) continue;
    if (!dec.copy_data(j, shard)) return;
    const std::size_t plen = m::load_u16(&shard[0]);
    // This length comes out of the decoder, so it is checked against the shard before the payload
    // is cut from it.
    if (kShardPrefix + plen > len) continue;
    // Frame id and the rest are borrowed from the parity packet, which relies on a block holding
    // packets of a single frame.
    m::MediaHeader h = b.parity_header;
    h.flags = shard[3];
    h.slice_index = shard[2];
    h.seq = base + j;
    h.frag_index = m::load_u16(&shard[4]);
    h.frag_count = m::load_u16(&shard[6]);
    if (held_.count(h.seq)) continue;
    note_seq(h.seq, h.frame_id, now_ns);
    add_data(h, std::span(shard).subspan(kShardPrefix, plen), false, true, now_ns);
  }
}

// A frame seen in part is given up give_up_ns after its last new fragment; one not seen at all,
// that long after the earliest arrival of any later frame. With 50 ms, a last fragment at 120 ms
// gives 170 ms. None means nothing to measure from yet.
std::optional<std::uint64_t> FrameAssembler::give_up_at(std::uint32_t frame_id) const {
  if (auto it = frames_.find(frame_id); it != frames_.end())
    return std::max(it->second.first_ns, it->second.last_ns) + times_.give_up_ns;
  std::optional<std::uint64_t> first;
  for (auto it = frames_.upper_bound(frame_id); it != frames_.end(); ++it)
    first = std::min(first.value_or(UINT64_MAX), it->second.first_ns);
  if (!first) return std::nullopt;
  return *first + times_.give_up_ns;
}

void FrameAssembler::forget_through(std::uint32_t frame_id) {
  std::optional<std::uint32_t> last_seq;
  if (auto it = frames_.find(frame_id); it != frames_.end()) last_seq = it->second.max_seq;
  frames_.erase(frames_.begin(), frames_.upper_bound(frame_id));
  std::erase_if(blocks_, [&](const auto& b) { return b.second.frame_id <= frame_id; });
  std::erase_if(frame_of_, [&](const auto& s) { return s.second <= frame_id; });
  // The packets still missing up to the last one seen of what was decided belonged to it.
  // Those after it may be the first packets of the next frame (its lowest packet seen is not
  // its first when the first was lost): they are still asked for, and end with that frame.
  // Of a frame nothing of which came, what is missing before the next frame's lowest packet
  // seen is taken for its own.
  std::optional<std::uint32_t> bound;
  if (last_seq)
    bound = *last_seq + 1;
  else if (!frames_.empty())
    bound = frames_.begin()->second.min_seq;
  // If the decided frame's highest packet was 210, a missing 208 is dropped and a missing 212
  // stays.
  if (bound) {
    missing_.erase(missing_.begin(), missing_.lower_bound(*bound));
    asked_out_.erase(asked_out_.begin(), asked_out_.lower_bound(*bound));
  }
}

// Decides frames strictly in order, looping until the next one still has to wait; complete frames
// behind it wait too.
std::vector<AssembledFrame> FrameAssembler::poll(std::uint64_t now_ns) {
  std::vector<AssembledFrame> out;
  while (next_frame_) {
    const std::uint32_t id = *next_frame_;
    auto it = frames_.find(id);
    // Erases the frame's entry, so `it` and references into it are dead afterwards; results are
    // put in `out` first.
    const auto advance = [&] {
      forget_through(id);
      next_frame_ = id + 1;
      handed_any_ = true;
    };
    // A whole key frame further on makes waiting for this one pointless.
    const auto key_later = [&] {
      return std::any_of(frames_.upper_bound(id), frames_.end(),
                         [](const auto& f) { return f.second.complete && f.second.keyframe; });
    };
    const auto due = give_up_at(id);
    const bool given_up = key_later() || (due && now_ns >= *due);
    // A pair's main picture goes on its own when its aux picture does not come in time.
    if (it != frames_.end() && (it->second.complete || (given_up && it->second.main.whole()))) {
      auto& f = it->second;
      ReadyFrame r;
      r.frame_id = id;
      r.keyframe = f.keyframe;
      r.non_reference = f.non_reference;
      r.aux = f.aux.whole();
      r.aux_key = r.aux && f.aux_key;
      r.packets = f.packets;
      r.rebuilt = f.rebuilt;
      r.resent = f.resent;
      r.first_arrival_ns = f.first_ns;
      r.complete_ns = f.complete ? f.complete_ns : now_ns;
      // Each fragment is present here because main.whole() holds; slices stored past the final one
      // are left out.
      for (const auto& [index, s] : f.main.slices) {
        if (index >= *f.main.slice_count) break;
        for (const auto& frag : s.frags) r.bytes.insert(r.bytes.end(), frag->begin(), frag->end());
      }
      out.emplace_back(std::move(r));
      advance();
      continue;
    }
    // Filled in before it is known whether the frame is lost; if it may still come, this is thrown
    // away at the break.
    LostFrame lost;
    lost.frame_id = id;
    if (it != frames_.end()) {
      lost.seen = true;
      lost.non_reference = it->second.non_reference;
      lost.packets_seen = it->second.packets;
      const std::uint32_t from = it->second.min_seq;
      const auto later = frames_.upper_bound(id);
      const std::uint32_t to = later != frames_.end() ? later->second.min_seq : next_seq_;
      for (auto m = missing_.lower_bound(from); m != missing_.end() && m->first < to; ++m)
        ++lost.still_missing;
      for (auto a = asked_out_.lower_bound(from); a != asked_out_.end() && *a < to; ++a)
        ++lost.asked_out;
      lost.waited_ns = now_ns - std::max(it->second.first_ns, it->second.last_ns);
    }
    if (it == frames_.end()) {
      // Nothing of it came, and nothing is missing before the next frame's first packet (nor
      // was asked for there without coming: those packets were sent).
      auto later = frames_.upper_bound(id);
      // Example: nothing of frame 6 came, frame 7 begins at 300 and no number below 300 is open.
      // Then frame 6 is reported at once, without waiting for its deadline.
      if (later != frames_.end() &&
          (missing_.empty() || missing_.begin()->first >= later->second.min_seq) &&
          (asked_out_.empty() || *asked_out_.begin() >= later->second.min_seq)) {
        lost.never_sent = true;
        out.emplace_back(lost);
        advance();
        continue;
      }
    }
    if (given_up) {
      out.emplace_back(lost);
      advance();
      continue;
    }
    break;
  }
  return out;
}

// With a delay of 5, a retry of 20 and 2 tries, a packet noticed missing at 100 is asked for at
// 105 and 125 and moves to asked_out_ at 145.
std::vector<NackRange> FrameAssembler::due_nacks(std::uint64_t now_ns) {
  std::vector<NackRange> out;
  for (auto it = missing_.begin(); it != missing_.end();) {
    auto& [seq, miss] = *it;
    if (miss.tries >= times_.nack_tries) {
      if (now_ns - miss.last_nack_ns >= times_.nack_retry_ns) {
        // Remembered so that poll() can still count it and does not take its frame for one never
        // sent.
        asked_out_.insert(seq);
        it = missing_.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    const bool due = miss.tries == 0 ? now_ns - miss.noticed_ns >= times_.nack_delay_ns
                                     : now_ns - miss.last_nack_ns >= times_.nack_retry_ns;
    if (!due) {
      ++it;
      continue;
    }
    if (miss.tries == 0) miss.first_nack_ns = now_ns;
    ++miss.tries;
    miss.last_nack_ns = now_ns;
    ++nacked_;
    // The frame a missing packet belongs to is one of its neighbours'.
    std::set<std::uint16_t> tags;
    // Looks at the nearest received numbers above and below. At a frame boundary they differ, and
    // the packet is asked for under both tags.
    auto above = frame_of_.upper_bound(seq);
    if (above != frame_of_.end()) tags.insert(static_cast<std::uint16_t>(above->second));
    if (above != frame_of_.begin())
      tags.insert(static_cast<std::uint16_t>(std::prev(above)->second));
    if (tags.empty() && next_frame_) tags.insert(static_cast<std::uint16_t>(*next_frame_));
    for (auto tag : tags) {
      // Consecutive numbers with one tag grow a single range: 100 and 101 with tag 7 become {100,
      // 2, 7}.
      if (!out.empty() && out.back().frame_tag == tag && out.back().seq + out.back().count == seq &&
          out.back().count < 0xFFFF)
        ++out.back().count;
      else
        out.push_back({seq, 1, tag});
    }
    ++it;
  }
  return out;
}

// Reports continue where the last one ended, with 0 for a number that did not arrive. From 100,
// with 101 and 103 logged, the run has four slots: 0, time, 0, time; the next starts at 104.
std::optional<ArrivalRun> FrameAssembler::take_arrivals() {
  if (arrivals_.empty()) return std::nullopt;
  const std::uint32_t last = arrivals_.rbegin()->first;
  std::uint32_t first = report_from_.value_or(arrivals_.begin()->first);
  // Keeps the newest part: for 1000 to 10000 the run starts at 5905.
  if (last - first + 1 > kMaxReportRun)
    first = last - static_cast<std::uint32_t>(kMaxReportRun) + 1;
  ArrivalRun run;
  run.first_seq = first;
  run.arrivals_ns.assign(last - first + 1, 0);
  for (const auto& [seq, at] : arrivals_)
    if (seq >= first) run.arrivals_ns[seq - first] = at;
  arrivals_.clear();
  report_from_ = last + 1;
  return run;
}

// The retry times repeat the conditions in due_nacks() and must change with them, or the caller
// wakes at the wrong moment.
std::optional<std::uint64_t> FrameAssembler::next_deadline() const {
  std::optional<std::uint64_t> at;
  const auto earliest = [&](std::uint64_t t) { at = std::min(at.value_or(UINT64_MAX), t); };
  if (next_frame_)
    if (auto d = give_up_at(*next_frame_)) earliest(*d);
  for (const auto& [seq, miss] : missing_)
    earliest(miss.tries == 0 ? miss.noticed_ns + times_.nack_delay_ns
                             : miss.last_nack_ns + times_.nack_retry_ns);
  return at;
}

}  // namespace zv::probe

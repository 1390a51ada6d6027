/*
 * Cuts an encoded slice into numbered media datagrams and manages changes of the payload limit. A
 * new limit is first parked by set_payload_max and takes effect only when apply_payload_max is
 * called, so the caller decides at which point fragment sizes may change.
 */
#include "zv/transport/media/packetize.hpp"

#include <cstring>

#include "zv/app/log.hpp"

namespace zv::transport::media {

namespace {
constexpr std::string_view kTarget = "zv_transport::packetize";
}

std::expected<std::vector<Packet>, MediaError> packetize_slice(
    const Slice& slice, std::uint8_t slice_count, std::uint8_t display_id, std::uint32_t& seq,
    std::uint32_t t_packetize_us, std::size_t payload_max, std::uint32_t fec_base_seq) {
  // A limit of 0 becomes 1, which keeps the divisions below defined.
  const std::size_t m = payload_max == 0 ? 1 : payload_max;
  const std::size_t len = slice.bytes.size();
  // Division rounded up: 2500 bytes at 1200 per packet give 3 fragments, the last with 100 bytes.
  const std::size_t n = len / m + (len % m != 0);
  if (n > kMaxFragments)
    return std::unexpected(MediaError::slice_too_large(len, m * kMaxFragments));
  // An empty slice still yields one packet with a header alone, so its end flags are sent.
  const std::size_t count = n == 0 ? 1 : n;

  std::uint8_t base_flags = slice.keyframe ? kFlagKeyframe : 0;
  if (slice.non_reference) base_flags |= kFlagNonReference;
  if (slice.aux_view) {
    base_flags |= kFlagAuxView;
  } else if (slice.pair_main) {
    base_flags |= kFlagPairMain;
  }
  std::uint8_t last_flags = kFlagEndOfSlice;
  // The sum is computed as int, so index 255 gives 256 and does not wrap to 0.
  if (slice.slice_index + 1 == slice_count) last_flags |= kFlagEndOfFrame;

  std::vector<Packet> out;
  out.reserve(count);
  MediaHeader h;
  h.first = first_byte(Channel::Video);
  h.display_id = display_id;
  h.slice_index = slice.slice_index;
  h.frame_id = slice.frame_id;
  h.frag_count = static_cast<std::uint16_t>(count);
  h.fec_base_seq = fec_base_seq;
  h.t_packetize_us = t_packetize_us;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = std::min(i * m, len);
    const std::size_t end = std::min(begin + m, len);
    h.flags = static_cast<std::uint8_t>(base_flags | (i + 1 == count ? last_flags : 0));
    // The caller's counter moves only here, after the size check, so a rejected slice uses up no
    // numbers.
    h.seq = seq++;
    h.frag_index = static_cast<std::uint16_t>(i);
    Packet p(kMediaHeaderLen + (end - begin));
    h.write(p);
    if (end > begin)
      std::memcpy(p.data() + kMediaHeaderLen, slice.bytes.data() + begin, end - begin);
    out.push_back(std::move(p));
  }
  return out;
}

void set_payload_max(PacketizerState& state, std::size_t candidate) {
  if (candidate >= kMinPayloadMax) {
    // A later candidate replaces one not yet applied.
    state.pending_max = candidate;
    return;
  }
  ZV_DEBUG(kTarget, "payload_max ниже минимума QUIC проигнорирован",
           app::log::field("payload_max", candidate), app::log::field("min", kMinPayloadMax));
}

bool apply_payload_max(PacketizerState& state) {
  const auto pending = state.pending_max;
  // The pending value is consumed even if it equals the current limit; true is returned only for a
  // real change.
  state.pending_max.reset();
  if (!pending || *pending == state.payload_max) return false;
  ZV_DEBUG(kTarget, "payload_max обновлён на границе кадра (DPLPMTUD)",
           app::log::field("from", state.payload_max), app::log::field("to", *pending));
  state.payload_max = *pending;
  return true;
}

}  // namespace zv::transport::media

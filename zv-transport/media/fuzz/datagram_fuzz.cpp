// libFuzzer target: media datagrams as a peer sends them, and the erasure decoder fed
// whatever set of shards arrives. The first byte picks the area:
//   0  classification and header check of one datagram (version, channel mask, then the
//      datagram): every view lies inside the datagram, headers and parity extensions write
//      back to the bytes they were read from, a Nack announces 1 to 64 ranges it holds;
//   1  the packetizer's datagrams of a slice classify as Video, carry its fragments in
//      order with consistent headers, and their payloads are the slice again;
//   2  a block of k data shards and r recovery shards, of which an arbitrary list (repeats,
//      bad indices and wrong sizes included) reaches the decoder: any k distinct shards
//      restore every data shard exactly, fewer are refused, nothing reads out of bounds.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#include "zv/fec/reed_solomon.hpp"
#include "zv/transport/media/datagram.hpp"
#include "zv/transport/media/packetize.hpp"

namespace {

using namespace zv::transport;
using namespace zv::transport::media;
using Bytes = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

volatile std::uint64_t sink;

void inside(Bytes whole, Bytes part) {
  check(part.empty() ||
        (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size()));
  std::uint64_t s = 0;
  for (auto b : part) s += b;
  sink = sink + s;
}

void classify(Bytes in) {
  if (in.size() < 3) return;
  const std::uint8_t version = in[0] & 0x0F;
  const std::uint16_t mask = static_cast<std::uint16_t>(in[1] | (in[2] << 8));
  const Bytes dg = in.subspan(3);
  auto v = classify_datagram(dg, version, mask);
  if (!v) {
    check(!to_string(v.error()).empty());
    check(!debug_string(v.error(), true).empty());
    return;
  }
  check(dg.size() >= kMinDatagram && (dg[0] >> 4) == version);
  const auto raw = static_cast<std::uint8_t>(dg[0] & 0x0F);
  check(is_datagram_channel(static_cast<Channel>(raw)) && ((mask >> raw) & 1));
  if (auto* p = std::get_if<PlainView>(&*v)) {
    check(p->datagram.size() == dg.size());
  } else if (auto* m = std::get_if<MediaView>(&*v)) {
    inside(dg, m->header);
    inside(dg, m->payload);
    check(m->header.size() == kMediaHeaderLen);
    std::uint8_t again[kMediaHeaderLen];
    MediaHeader::read(m->header).write(again);
    check(std::memcmp(again, m->header.data(), kMediaHeaderLen) == 0);
    const bool parity = (dg[off::kFlags] & kFlagFecParity) != 0;
    check(m->extension.has_value() == parity);
    if (m->extension) {
      inside(dg, *m->extension);
      check(m->extension->size() == kFecExtensionLen);
      std::uint8_t ext[kFecExtensionLen];
      FecExtension::read(*m->extension).write(ext);
      check(std::memcmp(ext, m->extension->data(), kFecExtensionLen) == 0);
    }
    check(m->header.size() + (parity ? kFecExtensionLen : 0) + m->payload.size() == dg.size());
  } else {
    const auto& n = std::get<NackView>(*v);
    inside(dg, n.header);
    inside(dg, n.ranges);
    check(n.range_cnt() >= 1 && n.range_cnt() <= kMaxNackRanges);
    check(n.ranges.size() >= std::size_t{n.range_cnt()} * kNackRangeLen);
    for (std::size_t i = 0; i < n.range_cnt(); ++i)
      sink = sink + load_u32(&n.ranges[i * kNackRangeLen]) +
             load_u32(&n.ranges[i * kNackRangeLen + 4]);
  }
}

void packetize(Bytes in) {
  if (in.size() < 4) return;
  Slice s;
  s.frame_id = in[0];
  s.slice_index = in[1] & 7;
  s.keyframe = in[1] & 8;
  s.non_reference = in[1] & 16;
  // Small payload sizes so that short inputs already make many fragments.
  const std::size_t payload_max = 1 + in[2];
  std::uint32_t seq = 0xFFFFFFF0u + (in[3] & 31);
  s.bytes = in.subspan(4);
  const std::uint32_t first_seq = seq;
  auto packets = packetize_slice(s, 8, 0, seq, 1234, payload_max, 0);
  if (!packets) {
    check(seq == first_seq && !packets.error().message().empty());
    return;
  }
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const Packet& p = (*packets)[i];
    check(p.size() <= kMediaHeaderLen + payload_max);
    auto v = classify_datagram(p, kProtocolVersion, kDatagramChannels);
    check(v.has_value());
    auto* m = std::get_if<MediaView>(&*v);
    check(m != nullptr && m->channel == Channel::Video && !m->extension);
    const MediaHeader h = MediaHeader::read(m->header);
    check(h.frame_id == s.frame_id && h.slice_index == s.slice_index);
    check(h.frag_index == i && h.frag_count == packets->size());
    check(h.seq == static_cast<std::uint32_t>(first_seq + i));
    check(((h.flags & kFlagKeyframe) != 0) == s.keyframe);
    check(((h.flags & kFlagEndOfSlice) != 0) == (i + 1 == packets->size()));
    joined.insert(joined.end(), m->payload.begin(), m->payload.end());
  }
  check(seq == static_cast<std::uint32_t>(first_seq + packets->size()));
  check(joined.size() == s.bytes.size() &&
        std::equal(joined.begin(), joined.end(), s.bytes.begin()));
}

void erasure(Bytes in) {
  if (in.size() < 4) return;
  // Counts up to 64 reach both coding forms and every power-of-two rounding up to 128 code
  // positions; shards up to 144 bytes hold full 64-byte chunks and a short tail. Larger
  // blocks only cost executions.
  const std::size_t k = 1 + in[0] % 64;
  const std::size_t r = 1 + in[1] % 64;
  const std::size_t shard_len = 2 * (1 + in[2] % 72);
  const zv::fec::Path path = (in[3] & 1) && zv::fec::path_supported(zv::fec::Path::avx2)
                                 ? zv::fec::Path::avx2
                                 : zv::fec::Path::portable;
  in = in.subspan(4);
  // The picks come first (two bytes each, up to the first 0xFF 0xFF); the rest fills the
  // data shards, repeated.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> picks;
  while (in.size() >= 2 && !(in[0] == 0xFF && in[1] == 0xFF)) {
    picks.emplace_back(in[0], in[1]);
    in = in.subspan(2);
  }
  if (in.size() >= 2) in = in.subspan(2);

  std::vector<std::vector<std::uint8_t>> data(k, std::vector<std::uint8_t>(shard_len));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < shard_len; ++j) {
      const std::size_t at = i * shard_len + j;
      data[i][j] = in.empty() ? static_cast<std::uint8_t>(at * 131) : in[at % in.size()];
    }
  }
  zv::fec::Encoder enc(path);
  check(enc.reset(k, r, shard_len).has_value());
  for (const auto& d : data) check(enc.add_data_shard(d).has_value());
  check(enc.encode().has_value());
  std::vector<std::vector<std::uint8_t>> recovery(r, std::vector<std::uint8_t>(shard_len));
  for (std::size_t i = 0; i < r; ++i) check(enc.copy_recovery(i, recovery[i]).has_value());

  zv::fec::Decoder dec(path);
  check(dec.reset(k, r, shard_len).has_value());
  std::set<std::size_t> have;  // code positions: data i as i, recovery i as k + i
  for (auto [what, index] : picks) {
    const bool is_recovery = what & 1;
    const std::size_t limit = is_recovery ? r : k;
    // Most picks are in range; bit 1 sends the index as given, bit 2 a shard one byte short.
    const std::size_t i = (what & 2) ? index : index % limit;
    const bool short_shard = (what & 4) && (what & 8);
    std::vector<std::uint8_t> shard =
        i < limit ? (is_recovery ? recovery[i] : data[i]) : std::vector<std::uint8_t>(shard_len, 7);
    if (short_shard) shard.pop_back();
    auto got = is_recovery ? dec.add_recovery_shard(i, shard) : dec.add_data_shard(i, shard);
    const std::size_t pos = is_recovery ? k + i : i;
    if (i >= limit) {
      check(!got && got.error() == zv::fec::Errc::bad_index);
    } else if (short_shard) {
      check(!got && got.error() == zv::fec::Errc::wrong_shard_size);
    } else if (have.contains(pos)) {
      check(!got && got.error() == zv::fec::Errc::duplicate_shard);
    } else {
      check(got.has_value());
      have.insert(pos);
    }
  }
  auto decoded = dec.decode();
  if (have.size() < k) {
    check(!decoded && decoded.error() == zv::fec::Errc::not_enough_shards);
    return;
  }
  check(decoded.has_value());
  std::vector<std::uint8_t> out(shard_len);
  for (std::size_t i = 0; i < k; ++i) {
    check(dec.copy_data(i, out).has_value());
    check(out == data[i]);
  }
  check(!dec.copy_data(k, out).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      classify(in);
      break;
    case 1:
      packetize(in);
      break;
    default:
      erasure(in);
      break;
  }
  return 0;
}

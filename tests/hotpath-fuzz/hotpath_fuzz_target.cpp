// Fuzz target: the hot-path cutter over a whole stream buffer, the feedback decoder and
// message texts on what it cuts, the probe verifier, address field and relay report
// readers, and the rendezvous envelope's signing input. The first byte picks the area; the
// rest is the input. Properties that must
// hold for every input are checked with abort(), so that a driver sees them as findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "zv/blake3/blake3.hpp"
#include "zv/proto/hotpath/messages.hpp"
#include "zv/proto/hotpath/text.hpp"
#include "zv/proto/probe/probe.hpp"

using namespace zv::proto;

namespace {

// abort() raises SIGABRT, which a fuzz driver records as a crash together with the input that
// caused it.
void check(bool ok) {
  if (!ok) std::abort();
}

// Writes to a volatile cannot be optimised away, so the reads that feed this sum stay in the
// build.
volatile std::uint64_t sink;

// Reads every byte of a view so that the sanitizer sees any read outside the input.
void touch(ByteView whole, ByteView part) {
  // An empty view may carry a null or unrelated pointer, so it leaves before the pointer
  // comparison.
  if (part.empty()) return;
  // Bounds come before the reads: a view that leaves its message fails here even when the bytes it
  // points to are valid memory.
  check(part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
  std::uint64_t s = 0;
  for (auto b : part) s += b;
  sink = sink + s;
}

// For fixed records: the bytes are checked first, then the tag is read through get(), so the typed
// access is exercised as well.
template <class R>
void touch(ByteView whole, const RecordView<R>& v) {
  touch(whole, ByteView(v.bytes()));
  sink = sink + v.get().tag;
}

// Cuts one message after another from the front and stops at the first error, so bytes behind a
// bad message are not looked at.
void cut_stream(ByteView data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const ByteView rest = data.subspan(pos);
    auto r = parse_hotpath_message(rest);
    if (!r) {
      if (r.error().kind == HotpathError::Kind::Incomplete)
        check(r.error().need > rest.size() || r.error().need <= 16);
      sink = sink + to_string(r.error()).size();
      return;
    }
    // A length of at least 1 guarantees that the loop advances, and the upper bound keeps pos from
    // passing the end, where subspan would be undefined.
    check(r->length >= 1 && r->length <= rest.size());
    // Views are checked against this message alone, so one that reaches into the next message is a
    // finding although it is still inside the input.
    const ByteView msg = rest.first(r->length);
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, KeyUnicodeView>) {
            touch(msg, ByteView(m.header.bytes()));
            touch(msg, m.utf8);
          } else if constexpr (std::is_same_v<M, CcFeedbackView>) {
            touch(msg, ByteView(m.header.bytes()));
            touch(msg, m.blocks_raw);
            // The epoch is taken from the last 8 bytes left, so the fuzzer can steer it. They may
            // overlap the message itself, and with 8 bytes or fewer it is 0.
            const std::uint64_t epoch =
                rest.size() > 8 ? load_u64le(rest.data() + rest.size() - 8) : 0;
            const auto report = decode_cc_feedback(m, epoch, epoch >> 7);
            // A raw byte may account for at most two packets: 10 bytes of blocks allow no more
            // than 20 received and lost entries together.
            check(report.received.size() + report.lost.size() <= m.blocks_raw.size() * 2);
            // An ECN mark can only sit on a packet that arrived, so the three counts together
            // cannot exceed the received list.
            check(report.ect0 + report.ect1 + report.ce <= report.received.size());
          } else if constexpr (std::is_same_v<M, NackView>) {
            touch(msg, ByteView(m.header.bytes()));
            touch(msg, m.ranges_raw);
          } else if constexpr (std::is_same_v<M, hotpath::RecoveryRequestMsg>) {
            touch(msg, ByteView(m.payload.bytes()));
          } else if constexpr (std::is_same_v<M, hotpath::Reserved> ||
                               std::is_same_v<M, hotpath::Skipped> ||
                               std::is_same_v<M, hotpath::Control>) {
            touch(msg, m.payload);
          } else {
            touch(msg, m);
            // What is left are the fixed records, whose view must cover the whole message with no
            // bytes over.
            check(m.bytes().size() == r->length);
          }
        },
        r->message);
    sink = sink + to_string(r->message).size();
    pos += r->length;
  }
}

// Builds a repeatable key from the input, modulo 256: a byte 10 at index 2 gives 10 * 31 + 2 =
// 312, stored as 56. Positions beyond the input stay zero.
PathKey key_from(ByteView data) {
  PathKey k{};
  for (std::size_t i = 0; i < k.size() && i < data.size(); ++i)
    k[i] = static_cast<std::uint8_t>(data[i] * 31 + i);
  return k;
}

// The low bit of the first byte is the verifier's role. The bytes after it serve twice, as key
// material and as the start of the packet.
void verify_probe(ByteView data, bool fix_tag) {
  if (data.empty()) return;
  const std::uint8_t own_role = data[0] & 1;
  const PathKey key = key_from(data.subspan(1, std::min<std::size_t>(data.size() - 1, 8)));
  std::vector<std::uint8_t> pkt(data.begin() + 1, data.end());
  // Mutation would hardly ever hit a matching keyed tag, so this mode writes the right one at
  // offset 48 and the checks behind the tag are reached. Shorter packets stay as they are.
  if (fix_tag && pkt.size() >= 64) {
    const auto tag = probe_tag(key, std::span<const std::uint8_t>(pkt).first<probe_tagged_size>());
    std::memcpy(pkt.data() + 48, tag.data(), tag.size());
  }
  auto v = verify_probe_packet(pkt, key, own_role);
  if (!v) {
    // The error's numeric value must stay within 0 to 3; a new enumerator beyond that needs this
    // bound raised.
    check(static_cast<unsigned>(v.error()) <= 3);
    return;
  }
  check(pkt.size() == probe_long_size || pkt.size() == probe_short_size);
  // A probe carrying the verifier's own role must be refused, so an accepted one names the other
  // role.
  check(v->role != own_role);
  // A verified probe re-encodes to the same 64 leading bytes.
  ProbeFields f;
  f.kind = v->kind;
  f.role = v->role;
  f.probe_type = v->probe_type;
  f.generation = v->generation;
  // The verifier returns the nonce as two integers; they go back as 8 and then 4 little-endian
  // bytes, or the comparison below fails.
  store_u64le(f.nonce.data(), v->nonce_lo);
  store_u32le(f.nonce.data() + 8, v->nonce_hi);
  f.address = v->address;
  // Sized for the long form, which also holds the short one; the returned length must match the
  // form that came in.
  std::vector<std::uint8_t> again(probe_long_size);
  auto n = encode_probe_packet(f, key, again);
  check(n.has_value() && *n == pkt.size());
  check(std::memcmp(again.data(), pkt.data(), 64) == 0);
}

void decode_fields(ByteView data) {
  // Steps through whole fields only; a shorter remainder at the end is left out of the round trip.
  for (std::size_t at = 0; at + address_field_size <= data.size(); at += address_field_size) {
    auto a = decode_probe_address(data.subspan(at, address_field_size));
    // Two levels: decoding can fail, or succeed with no address in the field. Only a real address
    // is encoded again.
    if (a && a->has_value()) {
      std::array<std::uint8_t, address_field_size> out;
      encode_probe_address(*a, out);
      // Byte equality means an accepted address has just one encoding.
      check(std::memcmp(out.data(), data.data() + at, out.size()) == 0);
      sink = sink + (*a)->to_string().size();
    }
  }
  (void)decode_probe_address(data);
  if (auto r = decode_relay_observed(data)) sink = sink + r->value;
}

// The input's first byte is the server name's length, then name, key and the two fields
// from what follows; the rest is the body. The signing input lays them out in order.
void signing_input(ByteView data) {
  if (data.empty()) return;
  // The second byte's low bit adds 256, so names over the 255 limit occur too: bytes 10 and 1 ask
  // for 266. That second byte is also the name's first.
  const std::size_t want = data[0] + (data.size() > 1 && (data[1] & 1) ? 256 : 0);
  data = data.subspan(1);
  const std::size_t name_len = std::min(want, data.size());
  const ByteView name = data.first(name_len);
  data = data.subspan(name_len);
  std::array<std::uint8_t, 32> key{};
  std::uint64_t first = 0, second = 0;
  for (std::size_t i = 0; i < key.size() && i < data.size(); ++i) key[i] = data[i];
  // A short input may fill part of the key, but the two numbers are read only when all 48 bytes
  // are there.
  if (data.size() >= 48) {
    first = load_u64le(data.data() + 32);
    second = load_u64le(data.data() + 40);
  }
  const ByteView body = data.size() > 48 ? data.subspan(48) : ByteView{};
  auto in = build_envelope_signing_input(name, 1, key, first, second, body);
  // The name's length is stored in one byte, so 256 and more must be refused with a printable
  // error.
  if (name.size() > 255) {
    check(!in && !to_string(in.error()).empty());
    return;
  }
  // The 85 fixed bytes are 1 for the length, 4 for the number, 32 for the key, 8 + 8 for the two
  // fields and 32 for the body's hash.
  check(in.has_value() && in->size() == name.size() + 85);
  const std::uint8_t* p = in->data();
  check(p[0] == name.size() && std::equal(name.begin(), name.end(), p + 1));
  p += 1 + name.size();
  check(load_u32le(p) == 1 && std::memcmp(p + 4, key.data(), 32) == 0);
  check(load_u64le(p + 36) == first && load_u64le(p + 44) == second);
  // The body enters only as its BLAKE3 hash, which is why its size does not change the length
  // checked above.
  const auto digest = zv::blake3::hash(body);
  check(std::memcmp(p + 52, digest.data(), 32) == 0);
}

}  // namespace

// The area is the first byte modulo 5, so 7 picks the probe verifier with a corrected tag.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      cut_stream(in);
      break;
    case 1:
      verify_probe(in, false);
      break;
    case 2:
      verify_probe(in, true);
      break;
    case 3:
      decode_fields(in);
      break;
    default:
      signing_input(in);
      break;
  }
  return 0;
}

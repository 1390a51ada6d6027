// Arbitrary input into the receiving side of the path layer: probes (raw, or signed with the
// session key so that the state machine behind the tag is reached) directly from a handful
// of addresses or through the relay, on either role, with the clock moving by the input,
// arbitrary peer generations, and relay frames as they come over a QUIC leg or over raw UDP.
// Checks the table's bounds after every step, and that only DATA of the session is ever
// handed to QUIC.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "zv/proto/messages.hpp"
#include "zv/proto/probe/probe.hpp"
#include "zv/transport/outage_flag.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/candidates.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/probe_receive.hpp"
#include "zv/transport/path/relay_leg.hpp"
#include "zv/transport/path/session_io.hpp"

using namespace zv::transport::path;

namespace {

constexpr PathKey kKey = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                          7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
};

// A leg that sends nothing.
class NullLeg final : public QuicLeg {
 public:
  void leg_send_datagram(std::span<const std::uint8_t>) override {}
  void close_connection(std::uint64_t, std::string_view) override {}
};

constexpr std::uint32_t kTag = 1;

// One frame from the relay, on the route the socket would take it: every frame over the
// leg (or over raw UDP without a leg) is examined; over raw UDP beside a leg only ECHO
// replies are taken. Anything delivered must be DATA of this session.
void relay_frame_in(RelayState& st, const SessionIo& io, std::span<const std::uint8_t> f,
                    bool udp_beside_leg) {
  const auto dropped = st.dropped.load();
  const bool malformed = f.size() < kRelayHeader || f[0] != kRelayMagic || f[1] >= 7;
  if (udp_beside_leg) {
    if (!malformed && f[1] == static_cast<std::uint8_t>(RelayType::EchoReply))
      handle_relay_message(st, *read_relay_header(f), f.subspan(kRelayHeader));
    return;
  }
  const auto delivered = examine_relay_frame(st, io, f);
  if (malformed && st.dropped.load() != dropped + 1) std::abort();
  if (!delivered) return;
  if (malformed || f[1] != static_cast<std::uint8_t>(RelayType::Data) ||
      read_relay_header(f)->session_tag != kTag || *delivered != f.size() - kRelayHeader)
    std::abort();
}

void check(RelayState& st) {
  std::lock_guard lk(st.paths_mu);
  const auto& t = st.paths;
  if (t.paths.size() > PathTable::kMaxPaths || t.prflx > PathTable::kMaxPrflx ||
      t.replay.size() > PathTable::kReplayCapacity || t.pending.size() > PathTable::kMaxPending ||
      t.cands.size() > kMaxCandidates)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  Instant now = Instant{} + std::chrono::hours(1);
  const RelaySlot slot = in.byte() & 1 ? RelaySlot::Host : RelaySlot::Initiator;
  // Nothing leaves: the answers the receiver sends are swallowed as during an outage.
  zv::transport::outage_flag().store(true);
  static const auto io = [] {
    auto s = UdpSocket::bind(ipv4_address(127, 0, 0, 1, 0));
    if (!s) std::abort();
    return new_session_io(*s);
  }();
  auto st = new_relay_state(ipv4_address(10, 9, 0, 1, 3478), slot, kTag, 8000, true, io,
                            [&now] { return now; });
  const bool with_leg = in.byte() & 1;
  if (with_leg) st->leg = std::make_shared<NullLeg>();
  ExchangeSources src;
  src.export_key = [] { return std::optional<PathKey>(kKey); };
  src.start_path_task = [](const std::shared_ptr<RelayState>&) { return true; };
  CandidateExchange ex(st, src, 5000);
  ex.build_path_candidates(kFeaturePathCandidates, now);

  while (in.n > 0) {
    const std::uint8_t op = in.byte();
    now += std::chrono::milliseconds(in.byte() * (op & 0x80 ? 200 : 1));
    const std::optional<sockaddr_storage> from =
        (op & 0x70) == 0 ? std::nullopt
                         : std::optional(ipv4_address(198, 51, 100, (op >> 4) & 7, 4000));
    switch (op & 3) {
      case 0: {  // raw bytes: a probe, or a relay frame (with a valid header or not)
        const std::size_t len = std::min<std::size_t>(in.byte() * 8, in.n);
        if (op & 0x08) {
          std::vector<std::uint8_t> f(in.p, in.p + len);
          if ((op & 0x04) && f.size() >= kRelayHeader) {
            f[0] = kRelayMagic;
            f[1] %= 7;
            f[4] = static_cast<std::uint8_t>(kTag);
            f[5] = f[6] = f[7] = 0;
          }
          relay_frame_in(*st, *io, f, with_leg && (op & 0x70) != 0);
        } else {
          accept_probe(*st, std::span(in.p, len), from, now);
        }
        in.p += len;
        in.n -= len;
        break;
      }
      case 1: {  // a signed probe
        zv::proto::ProbeFields f;
        f.kind = in.byte() & 1 ? zv::proto::probe_kind_long : zv::proto::probe_kind_short;
        f.role = in.byte() & 1;
        f.probe_type = in.byte() & 3;
        f.generation = in.byte();
        for (auto& b : f.nonce) b = in.byte() & 3;
        if (in.byte() & 1) f.address = to_probe_address(ipv4_address(203, 0, 113, 1, 9));
        std::vector<std::uint8_t> buf(zv::proto::probe_long_size);
        const auto len = zv::proto::encode_probe_packet(f, kKey, buf);
        if (!len) break;
        buf.resize(*len);
        if (f.kind == zv::proto::probe_kind_short && in.byte() & 1) {
          // Make it answer a PING of ours.
          std::lock_guard lk(st->paths_mu);
          st->paths.push_pending({f.nonce, from ? PathKind::to(*from) : PathKind::relay(), now});
        }
        accept_probe(*st, buf, from, now);
        break;
      }
      case 2: {  // a peer generation
        zv::proto::PathCandidates msg;
        msg.gen = in.byte();
        msg.port_mapped = in.byte() & 1;
        const int n = in.byte() % 12;
        for (int i = 0; i < n; ++i) {
          zv::proto::PathCandidate c;
          c.kind = in.byte() % 4;
          c.ip.resize(in.byte() & 1 ? 4 : in.byte() % 17);
          for (auto& b : c.ip) b = in.byte() % 4 == 0 ? 198 : in.byte();
          c.port = in.byte() % 4 == 0 ? 4000 : in.u32();
          c.prio = in.u32();
          msg.cands.push_back(std::move(c));
        }
        ex.handle_path_candidates(kFeaturePathCandidates, msg, now);
        break;
      }
      case 3: {  // time passes on the path task's side
        std::lock_guard lk(st->paths_mu);
        check_direct_silence(*st, now);
        break;
      }
    }
    check(*st);
  }
  return 0;
}

// The cost of one received probe on the Host once warm, without a peer: a PING verified,
// admitted to the replay window and answered with an encoded PONG; and a PONG matched to its
// PING, turned into an RTT sample of the active path and run through nomination (the time
// includes recording the PING it answers, a copy into the pending list).

#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <vector>

#include "zv/proto/probe/probe.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/probe_receive.hpp"

namespace {

using namespace zv::transport::path;
using namespace std::chrono_literals;

constexpr PathKey kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const sockaddr_storage kPeer = ipv4_address(203, 0, 113, 5, 4000);

struct Host {
  Instant now = Instant{} + 1000s;
  std::shared_ptr<RelayState> st;
  Host() {
    st = new_relay_state(ipv4_address(10, 9, 0, 1, 3478), RelaySlot::Host, 7, 8000, true, {},
                         [this] { return now; });
    std::lock_guard lk(st->paths_mu);
    st->paths.key = kKey;
    auto p = DirectPath::make(kPeer, PathOrigin::Candidate, now);
    p.state = PathState::Validated;
    p.add_rtt(20ms);
    st->paths.add_path(p);
    switch_send_path(*st, kPeer, now, kReasonNominated);
    st->paths.pending.reserve(PathTable::kMaxPending);
  }
};

std::vector<std::uint8_t> probe(std::uint8_t kind, std::uint32_t n) {
  zv::proto::ProbeFields f;
  f.kind = kind;
  f.role = 0;
  for (int i = 0; i < 4; ++i) f.nonce[i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (kind == zv::proto::probe_kind_short)
    f.address = to_probe_address(ipv4_address(198, 51, 100, 1, 9));
  std::vector<std::uint8_t> out(kind == zv::proto::probe_kind_long ? 1200 : 64);
  (void)zv::proto::encode_probe_packet(f, kKey, out);
  return out;
}

TxId tx_of(std::uint32_t n) {
  TxId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

void BM_PingAnsweredWithPong(benchmark::State& state) {
  Host h;
  std::vector<std::vector<std::uint8_t>> pings;
  for (std::uint32_t i = 0; i < 1024; ++i) pings.push_back(probe(zv::proto::probe_kind_long, i));
  std::array<std::uint8_t, 64> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    h.now += 150ms;  // the replay window and the PONG bucket never refuse
    auto r = accept_probe(*h.st, pings[i++ % pings.size()], kPeer, h.now);
    if (r) benchmark::DoNotOptimize(zv::proto::encode_probe_packet(r->fields, r->key, out));
  }
  if (h.st->path_counters.probes_rejected.load() != 0) state.SkipWithError("PINGs refused");
}
BENCHMARK(BM_PingAnsweredWithPong);

void BM_PongAccepted(benchmark::State& state) {
  Host h;
  std::vector<std::vector<std::uint8_t>> pongs;
  for (std::uint32_t i = 0; i < 1024; ++i) pongs.push_back(probe(zv::proto::probe_kind_short, i));
  std::uint32_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard lk(h.st->paths_mu);
      h.st->paths.push_pending({tx_of(i % 1024), PathKind::to(kPeer), h.now});
    }
    h.now += 20ms;
    accept_probe(*h.st, pongs[i++ % 1024], kPeer, h.now);
  }
  if (h.st->path_counters.probes_rejected.load() != 0) state.SkipWithError("PONGs refused");
}
BENCHMARK(BM_PongAccepted);

}  // namespace

BENCHMARK_MAIN();

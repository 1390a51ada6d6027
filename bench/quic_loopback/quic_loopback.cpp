// One QUIC connection over loopback: 1200-byte datagrams host → viewer for 3 s (Mbit/s
// and loss), with the session's connection limiter watching every packet (argument 0) and
// with no controller of ours (1, the cost of the limiter's feed by difference), and the
// handshake time (median of 50).

#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "zv/transport/quic.hpp"
#include "zv/transport/tls_identity.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zv::transport;
using quic::Clock;

EndpointIdentity identity() {
  std::array<std::uint8_t, 32> seed{};
  gnutls_rnd(GNUTLS_RND_RANDOM, seed.data(), seed.size());
  return *generate_self_signed_identity(wrap_ed25519_seed(seed), false);
}

struct Pair {
  EndpointIdentity host_id = identity(), viewer_id = identity();
  std::shared_ptr<quic::Endpoint> host, viewer;
  explicit Pair(bool limiter = true) {
    quic::EndpointOptions h;
    if (!limiter) h.settings.congestion_controller = nullptr;
    h.tls_server = *build_quic_crypto_config(host_id, kSessionAlpn);
    host = *quic::Endpoint::bind(quic::make_address("127.0.0.1", 0), h);
    quic::EndpointOptions v;
    v.tls_client =
        *build_unpinned_client_config(viewer_id, std::make_shared<HostKeyObserver>(), kSessionAlpn);
    viewer = *quic::Endpoint::bind(quic::make_address("127.0.0.1", 0), v);
  }
};

void BM_DatagramThroughput(benchmark::State& state) {
  Pair p(state.range(0) == 0);
  auto client = p.viewer->connect(p.host->local_address(), Clock::now() + 5s);
  auto server = p.host->accept(Clock::now() + 5s);
  if (!client || !server) {
    state.SkipWithError("handshake failed");
    return;
  }
  // Path MTU discovery lifts the datagram limit above 1200 on loopback.
  for (auto until = Clock::now() + 3s;
       server->max_datagram_size() < 1200 && Clock::now() < until;) {
    (void)server->send_datagram(std::vector<std::uint8_t>(100));
    std::this_thread::sleep_for(10ms);
  }
  std::atomic<std::uint64_t> received{0};
  client->set_datagram_handler({.datagram = [&](quic::Bytes d) {
    if (d.size() == 1200) received.fetch_add(1, std::memory_order_relaxed);
  }});
  const std::vector<std::uint8_t> payload(1200, 0x5A);
  std::uint64_t sent = 0, refused = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto end = start + 3s;
    while (Clock::now() < end) {
      if (server->send_datagram(payload))
        ++sent;
      else
        ++refused, std::this_thread::yield();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  std::this_thread::sleep_for(300ms);
  const auto got = received.load();
  state.counters["Mbit/s"] = static_cast<double>(got) * 1200 * 8 / seconds / 1e6;
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["loss_%"] =
      sent ? 100.0 * static_cast<double>(sent - std::min(sent, got)) / static_cast<double>(sent)
           : 0;
  state.counters["refused_busy"] = static_cast<double>(refused);
}
BENCHMARK(BM_DatagramThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_Handshake(benchmark::State& state) {
  Pair p;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      auto c = p.viewer->connect(p.host->local_address(), Clock::now() + 5s);
      const auto t1 = Clock::now();
      if (!c) {
        state.SkipWithError("handshake failed");
        return;
      }
      auto s = p.host->accept(Clock::now() + 5s);
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      c->close();
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}
BENCHMARK(BM_Handshake)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

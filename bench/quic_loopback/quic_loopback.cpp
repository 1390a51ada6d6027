// One QUIC connection over loopback: 1200-byte datagrams host → viewer for 3 s (Mbit/s
// and loss), with the session's connection limiter watching every packet (argument 0) and
// with no controller of ours (1, the cost of the limiter's feed by difference), and the
// handshake time (median of 50). Then the same transfer with the limiter and a quic-go pair's
// (bench/quic_loopback/quic-go-pair) in turns, five rounds, and the medians.

#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// --trace_ms=N: every N ms of a transfer, the sender's view on standard error.
std::chrono::milliseconds g_trace{0};

struct Transfer {
  double mbit = 0;     // received, per second of sending
  double seconds = 0;  // of sending
  double mtu_ms = -1;  // from the handshake until 1200-byte datagrams fit (-1: never)
  std::uint64_t sent = 0, got = 0, refused = 0, too_large = 0;
  std::string error;
};

// 1200-byte datagrams host → viewer for `seconds`, as fast as the host's queue takes them;
// the viewer counts what arrives until 300 ms after the last one was queued.
Transfer datagram_transfer(bool limiter, std::chrono::duration<double> seconds) {
  Pair p(limiter);
  auto client = p.viewer->connect(p.host->local_address(), Clock::now() + 5s);
  auto server = p.host->accept(Clock::now() + 5s);
  if (!client || !server) return {.error = "handshake failed"};
  // Path MTU discovery lifts the datagram limit above 1200 on loopback.
  const auto opened = Clock::now();
  for (auto until = opened + 3s; server->max_datagram_size() < 1200 && Clock::now() < until;) {
    (void)server->send_datagram(std::vector<std::uint8_t>(100));
    std::this_thread::sleep_for(10ms);
  }
  std::atomic<std::uint64_t> received{0};
  client->set_datagram_handler({.datagram = [&](quic::Bytes d) {
    if (d.size() == 1200) received.fetch_add(1, std::memory_order_relaxed);
  }});
  const std::vector<std::uint8_t> payload(1200, 0x5A);
  Transfer t;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(seconds);
  if (server->max_datagram_size() >= 1200)
    t.mtu_ms = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
  auto next_trace = start + g_trace;
  std::uint64_t traced = 0;
  while (Clock::now() < end) {
    if (g_trace.count() > 0 && Clock::now() >= next_trace) {
      next_trace += g_trace;
      const auto ps = server->path_stats();
      const auto got = received.load(std::memory_order_relaxed);
      const auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
      std::fprintf(stderr,
                   "trace t=%.3f s received=%.0f Mbit/s cwnd=%llu in_flight=%llu srtt=%.0f us"
                   " latest_rtt=%.0f us queue_free=%zu host_dropped=%llu\n",
                   std::chrono::duration<double>(Clock::now() - start).count(),
                   static_cast<double>(got - traced) * 9600 / us(g_trace),
                   static_cast<unsigned long long>(ps.cwnd),
                   static_cast<unsigned long long>(ps.bytes_in_flight), us(ps.smoothed_rtt),
                   us(ps.latest_rtt), server->datagram_send_space(),
                   static_cast<unsigned long long>(p.host->counters()->packets_dropped.load()));
      traced = got;
    }
    if (auto r = server->send_datagram(payload)) {
      ++t.sent;
    } else {
      ++t.refused;
      if (r.error().kind == quic::ErrorKind::DatagramTooLarge) ++t.too_large;
      std::this_thread::yield();
    }
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(300ms);
  t.got = received.load();
  client->clear_events();
  t.mbit = static_cast<double>(t.got) * 1200 * 8 / t.seconds / 1e6;
  return t;
}

void BM_DatagramThroughput(benchmark::State& state) {
  Transfer t;
  for (auto _ : state) {
    t = datagram_transfer(state.range(0) == 0, 3s);
    if (!t.error.empty()) {
      state.SkipWithError(t.error.c_str());
      return;
    }
    state.SetIterationTime(t.seconds);
  }
  state.counters["Mbit/s"] = t.mbit;
  state.counters["sent"] = static_cast<double>(t.sent);
  state.counters["loss_%"] = t.sent
                                 ? 100.0 * static_cast<double>(t.sent - std::min(t.sent, t.got)) /
                                       static_cast<double>(t.sent)
                                 : 0;
  state.counters["refused_busy"] = static_cast<double>(t.refused - t.too_large);
  state.counters["refused_large"] = static_cast<double>(t.too_large);
  state.counters["mtu_ms"] = t.mtu_ms;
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

// The quic-go pair's figure for the same transfer: its line "mbit X sent N got M".
std::optional<double> quic_go_mbit() {
#ifdef ZV_QUIC_GO_PAIR
  std::FILE* p = ::popen(ZV_QUIC_GO_PAIR " 3 1200", "r");
  if (!p) return std::nullopt;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = ::pclose(p);
  double mbit = 0;
  if (!read || rc != 0 || std::sscanf(line, "mbit %lf", &mbit) != 1) return std::nullopt;
  return mbit;
#else
  return std::nullopt;
#endif
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // --peer_rounds=N: rounds of ours and quic-go in turns (default 5; 0: none).
  // --trace_ms=N: see g_trace.
  int rounds = 5;
  for (int i = 1; i < argc;) {
    const std::string_view a = argv[i];
    if (a.starts_with("--peer_rounds="))
      rounds = std::atoi(a.substr(14).data());
    else if (a.starts_with("--trace_ms="))
      g_trace = std::chrono::milliseconds(std::atoi(a.substr(11).data()));
    else {
      ++i;
      continue;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (rounds <= 0) return 0;

  // Ours (with the session's limiter) and quic-go in turns, so that both meet the same load.
  if (!quic_go_mbit()) {
    std::printf("quic-go: пара не собрана или не запустилась, сравнение пропущено\n");
    return 0;
  }
  std::vector<double> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    const auto t = datagram_transfer(true, 3s);
    const auto g = quic_go_mbit();
    if (!t.error.empty() || !g) break;
    ours.push_back(t.mbit);
    peer.push_back(*g);
    std::printf("round %d: zv %.0f Mbit/s, quic-go %.0f Mbit/s\n", round + 1, t.mbit, *g);
  }
  if (ours.empty()) return 0;
  std::printf(
      "datagrams of 1200 bytes, loopback, medians of %zu rounds in turns: zv %.0f Mbit/s,"
      " quic-go 0.29 %.0f Mbit/s, %.2fx\n",
      ours.size(), median(ours), median(peer), median(ours) / median(peer));
  return 0;
}

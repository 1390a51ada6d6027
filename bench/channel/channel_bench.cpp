// Hand-off through zv::Channel: how long an item takes from a sending thread to a receiver
// that was asleep waiting for it (an edge thread, or a task on the run time), and how many
// items per second pass when both sides run flat out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/runtime/task.hpp"

namespace {

using zv::Channel;
using namespace zv::runtime;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One-way delays, in ns, written by the receiver.
struct Samples {
  std::vector<std::int64_t> ns;
  std::atomic<std::uint64_t> handled{0};

  void record(std::int64_t sent_ns) {
    ns.push_back(now_ns() - sent_ns);
    handled.fetch_add(1, std::memory_order_release);
  }
  void report(benchmark::State& state) {
    std::sort(ns.begin(), ns.end());
    auto pct = [&](double q) {
      return ns.empty() ? 0.0
                        : static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]);
    };
    state.counters["p50_ns"] = pct(0.50);
    state.counters["p99_ns"] = pct(0.99);
  }
};

// The sender sends one item, then waits (spinning, so that its own wake-up is not measured)
// until the receiver has handled it: every item finds its receiver asleep in the channel.
void send_one_at_a_time(benchmark::State& state, Channel<std::int64_t>& ch, Samples& s) {
  std::uint64_t sent = 0;
  for (auto _ : state) {
    ch.try_send(now_ns());
    ++sent;
    while (s.handled.load(std::memory_order_acquire) != sent) {
    }
  }
  ch.close();
}

void BM_LatencyThreadToThread(benchmark::State& state) {
  Channel<std::int64_t> ch(64);
  Samples s;
  s.ns.reserve(1 << 22);
  auto receiver = EdgeThread::start({.name = "bench-receiver"}, [&](std::stop_token stop) {
    while (auto r = ch.recv(stop)) s.record(*r);
  });
  if (!receiver) return state.SkipWithError(receiver.error().message().c_str());
  send_one_at_a_time(state, ch, s);
  receiver->join();
  s.report(state);
}
BENCHMARK(BM_LatencyThreadToThread)->UseRealTime();

void BM_LatencyThreadToTask(benchmark::State& state) {
  auto rt = Runtime::start({.name = "bench-rt", .workers = 1, .blocking = 1});
  if (!rt) return state.SkipWithError(rt.error().message().c_str());
  Channel<std::int64_t> ch(64);
  Samples s;
  s.ns.reserve(1 << 22);
  auto done = asio::co_spawn(
      make_strand(*rt),
      [&]() -> Task<void> {
        while (auto r = co_await ch.async_receive()) s.record(*r);
      },
      asio::use_future);
  send_one_at_a_time(state, ch, s);
  done.get();
  s.report(state);
}
BENCHMARK(BM_LatencyThreadToTask)->UseRealTime();

// Flat out: the sender blocks only when the channel is full.
void BM_ThroughputThreadToThread(benchmark::State& state) {
  Channel<std::int64_t> ch(static_cast<std::size_t>(state.range(0)));
  std::atomic<std::uint64_t> received{0};
  auto receiver = EdgeThread::start({.name = "bench-receiver"}, [&](std::stop_token stop) {
    std::uint64_t n = 0;
    while (ch.recv(stop)) ++n;
    received = n;
  });
  if (!receiver) return state.SkipWithError(receiver.error().message().c_str());
  std::int64_t i = 0;
  for (auto _ : state) ch.send(++i);
  ch.close();
  receiver->join();
  state.SetItemsProcessed(static_cast<std::int64_t>(received.load()));
}
BENCHMARK(BM_ThroughputThreadToThread)->Arg(2)->Arg(64)->Arg(256)->UseRealTime();

void BM_ThroughputThreadToTask(benchmark::State& state) {
  auto rt = Runtime::start({.name = "bench-rt", .workers = 1, .blocking = 1});
  if (!rt) return state.SkipWithError(rt.error().message().c_str());
  Channel<std::int64_t> ch(static_cast<std::size_t>(state.range(0)));
  auto done = asio::co_spawn(
      make_strand(*rt),
      [&]() -> Task<std::uint64_t> {
        std::uint64_t n = 0;
        while (co_await ch.async_receive()) ++n;
        co_return n;
      },
      asio::use_future);
  std::int64_t i = 0;
  for (auto _ : state) ch.send(++i);
  ch.close();
  state.SetItemsProcessed(static_cast<std::int64_t>(done.get()));
}
BENCHMARK(BM_ThroughputThreadToTask)->Arg(2)->Arg(64)->Arg(256)->UseRealTime();

// The channel's own cost with nobody waiting: one try_send and one try_recv.
void BM_UncontendedSendReceive(benchmark::State& state) {
  Channel<std::int64_t> ch(256);
  std::int64_t i = 0;
  for (auto _ : state) {
    ch.try_send(++i);
    benchmark::DoNotOptimize(ch.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UncontendedSendReceive);

}  // namespace

BENCHMARK_MAIN();

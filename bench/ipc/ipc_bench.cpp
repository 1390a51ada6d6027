// Encoded slices from a second process: the slice ring against the pipe it stands in for.
// Each benchmark starts a writer process (fork) that sends as many 64 KiB slices as the run
// has iterations; one iteration receives one slice.
//   Throughput: the writer sends as fast as it can (bytes per second of received slices).
//   Latency:    the writer sends one slice every 200 µs, stamped with the system's monotonic
//               clock when it starts sending; p50 … p99 and the largest from that stamp to the
//               slice in the reader's hands, in µs. On a loaded machine the tail shows the
//               reader's scheduling stalls: a descheduled reader catches up 200 µs per slice.
//               The ring keeps taking slices meanwhile (up to 8 MiB), while the pipe's small
//               socket buffer holds the writer back, whose later stamps then hide the stall.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "ipc/ring.hpp"

using namespace zv::host::ipc;

namespace {

constexpr std::size_t kSliceBytes = 64 * 1024;
constexpr auto kPace = std::chrono::microseconds(200);

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

EncodedSlice make_slice(std::uint32_t i, const zv::SharedBytes& bytes) {
  EncodedSlice s;
  s.frame_id = i;
  s.data = bytes;
  return s;
}

// Runs `send(i, stamp)` for each slice in a child process, paced or not.
template <class Send>
pid_t start_writer(std::uint64_t count, bool paced, Send&& send) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (paced) {
      next += kPace;
      std::this_thread::sleep_until(next);
    }
    if (!send(static_cast<std::uint32_t>(i), now_ns())) ::_exit(1);
  }
  ::_exit(0);
}

void finish(benchmark::State& state, pid_t writer, std::vector<double>& latencies_us) {
  int status = 0;
  ::waitpid(writer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the writer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSliceBytes));
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    state.counters["p90_us"] = latencies_us[latencies_us.size() * 90 / 100];
    state.counters["p95_us"] = latencies_us[latencies_us.size() * 95 / 100];
    state.counters["max_us"] = latencies_us.back();
  }
}

void ring_run(benchmark::State& state, bool paced) {
  const RingNames names = make_ring_names(static_cast<std::uint32_t>(::getpid()), next_ring_seed());
  auto ring = SliceRing::create(names);
  if (!ring) {
    state.SkipWithError(ring.error().message().c_str());
    return;
  }
  // Opened before the fork: the writer process inherits the mapping and the semaphores.
  auto agent = SliceRing::open(make_ring_setup(names, kRingCapacity, 0, {}));
  if (!agent) {
    state.SkipWithError(agent.error().message().c_str());
    return;
  }
  const zv::SharedBytes bytes(std::vector<std::uint8_t>(kSliceBytes, 0x5A));
  const pid_t writer =
      start_writer(state.max_iterations, paced, [&](std::uint32_t i, std::uint64_t t) {
        EncodedSlice s = make_slice(i, bytes);
        s.stamp_ns = t;
        while (agent->push(s).kind == PushResult::Kind::Full) {
        }
        return true;
      });
  std::vector<double> latencies_us;
  if (paced) latencies_us.reserve(state.max_iterations);
  for (auto _ : state) {
    std::optional<EncodedSlice> s;
    while (!s) {
      auto r = ring->pop();
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        ::kill(writer, SIGKILL);
        break;
      }
      s = std::move(*r);
    }
    if (!s) break;
    if (paced) latencies_us.push_back(static_cast<double>(now_ns() - s->stamp_ns) / 1000.0);
    benchmark::DoNotOptimize(s->data.data());
  }
  finish(state, writer, latencies_us);
}

void pipe_run(benchmark::State& state, bool paced) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const zv::SharedBytes bytes(std::vector<std::uint8_t>(kSliceBytes, 0x5A));
  const pid_t writer =
      start_writer(state.max_iterations, paced, [&](std::uint32_t i, std::uint64_t t) {
        EncodedSlice s = make_slice(i, bytes);
        s.stamp_ns = t;
        std::vector<std::uint8_t> frame;
        frame.reserve(64);
        encode_ipc_msg(s, frame);
        for (std::size_t at = 0; at < frame.size();) {
          const ssize_t n = ::write(fds[1], frame.data() + at, frame.size() - at);
          if (n <= 0) return false;
          at += static_cast<std::size_t>(n);
        }
        return true;
      });
  ::close(fds[1]);
  FrameReader reader;
  std::vector<double> latencies_us;
  if (paced) latencies_us.reserve(state.max_iterations);
  for (auto _ : state) {
    std::optional<IpcMsg> msg;
    while (!msg) {
      auto next = reader.next();
      if (!next) {
        state.SkipWithError(next.error().message().c_str());
        break;
      }
      if (*next) {
        msg = std::move(*next);
        break;
      }
      auto room = reader.read_space();
      const ssize_t n = ::read(fds[0], room.data(), room.size());
      if (n <= 0) {
        state.SkipWithError("the pipe ended early");
        break;
      }
      reader.commit(static_cast<std::size_t>(n));
    }
    if (!msg) break;
    const auto& s = std::get<EncodedSlice>(*msg);
    if (paced) latencies_us.push_back(static_cast<double>(now_ns() - s.stamp_ns) / 1000.0);
    benchmark::DoNotOptimize(s.data.data());
  }
  ::close(fds[0]);
  finish(state, writer, latencies_us);
}

void BM_RingThroughput(benchmark::State& state) {
  ring_run(state, false);
}
void BM_RingLatency(benchmark::State& state) {
  ring_run(state, true);
}
void BM_PipeThroughput(benchmark::State& state) {
  pipe_run(state, false);
}
void BM_PipeLatency(benchmark::State& state) {
  pipe_run(state, true);
}

}  // namespace

BENCHMARK(BM_RingThroughput)->Iterations(50000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeThroughput)->Iterations(50000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingLatency)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeLatency)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

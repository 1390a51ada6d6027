// Cost of cutting slices into media datagrams and of protecting a frame's block.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zv/transport/fec/sender.hpp"
#include "zv/transport/media/packetize.hpp"

namespace {

namespace m = zv::transport::media;
namespace f = zv::transport::fec;

// time_per_packet: seconds per cut packet.
void BM_PacketizeSlice(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> slice(len, 0x5a);
  std::uint32_t seq = 1;
  std::size_t packets = 0;
  for (auto _ : state) {
    auto r = m::packetize_slice(m::Slice{slice, 7, 0, true}, 1, 0, seq, 123, 1132, 0);
    // Summed over all iterations because the counter below is divided by the time of the whole
    // run.
    packets += r->size();
    benchmark::DoNotOptimize(r->data());
  }
  // kIsRate divides the packet total by elapsed seconds and kInvert flips the result: 1000 packets
  // in 0.002 s is 500000 per second, reported as 2 microseconds each.
  state.counters["time_per_packet"] = benchmark::Counter(
      static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_PacketizeSlice)->Arg(1000)->Arg(16 * 1024)->Arg(256 * 1024);

// One keyframe block through the sender: packets copied in, parity built.
void BM_FecBlock(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> slice(len);
  std::mt19937 rng(1);
  for (auto& b : slice) b = static_cast<std::uint8_t>(rng());
  // Lives outside the loop, so sender state carries over from one block to the next.
  f::FecSender fec;
  fec.fec_on = true;
  fec.fec_p = 0.05;
  std::uint32_t seq = 1;
  for (auto _ : state) {
    // Has to run before packetizing, because the plan supplies the payload size and the FEC base
    // sequence that the packets are cut with.
    const auto plan = fec.begin_slice({0, 1, f::View::Main, true, false}, seq, true, 1132);
    auto packets = m::packetize_slice(m::Slice{slice, 1, 0, true}, 1, 0, seq, 0, plan.payload_max,
                                      plan.fec_base_seq);
    // Every packet of the slice is handed over before the parity is built from them.
    for (const auto& p : *packets) f::fec_add_packet(fec, p);
    const auto parity = f::encode_fec_block(fec, seq, 1132, 0);
    // Moves seq on by the number of parity packets, so the next iteration's begin_slice starts
    // beyond them.
    seq += static_cast<std::uint32_t>(parity.size());
    benchmark::DoNotOptimize(parity.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
// Slice sizes are 35712 and 142848 bytes; throughput counts these bytes and leaves parity out.
BENCHMARK(BM_FecBlock)->Arg(32 * 1116)->Arg(128 * 1116);

}  // namespace

BENCHMARK_MAIN();

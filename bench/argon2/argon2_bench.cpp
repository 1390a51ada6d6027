// Time of one PIN key derivation with the default costs (64 MiB, 3 passes, 1 lane): the
// price of one PIN guess against a stolen record, and of setting a PIN.

#include <benchmark/benchmark.h>

#include <vector>

#include "zv/identity/pin_record.hpp"

namespace {

void BM_DerivePinKeyDefaults(benchmark::State& state) {
  const std::vector<std::uint8_t> pin = {'1', '2', '3', '4', '5', '6'};
  const std::vector<std::uint8_t> salt(16, 0x5a);
  const zv::identity::PinParams params;
  for (auto _ : state) {
    auto key = zv::identity::derive_pin_key(pin, salt, params);
    if (!key) state.SkipWithError("Argon2id failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DerivePinKeyDefaults)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// Encoding and decoding of typical control messages (time per message).

#include <benchmark/benchmark.h>

#include "typical.hpp"
#include "zv/proto/control.hpp"

namespace {

using namespace zv::proto;

// The message is converted to a ControlMessage once, before the loop, so the measured time covers
// the encoding and the release of its result, but not that conversion.
template <class T>
void encode_envelope(benchmark::State& state, const T& msg) {
  const ControlMessage m = msg;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto env = encode_control_envelope(m);
    bytes = env->size();
    benchmark::DoNotOptimize(env->data());
  }
  // Holds the size from the last iteration; the message never changes between iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Encodes the body and looks up its type once before timing, since decode_control_envelope takes
// the two separately; only decoding is repeated, on the same bytes.
template <class T>
void decode_envelope(benchmark::State& state, const T& msg) {
  const ControlMessage m = msg;
  const Bytes body = encode_control_body(m);
  const std::uint16_t type = msg_type_of(m);
  for (auto _ : state) {
    auto out = decode_control_envelope(type, body);
    benchmark::DoNotOptimize(out->index());
  }
  // Counts the body alone, while encode_envelope reports the whole envelope, so the two figures
  // are not the same measure.
  state.counters["bytes"] = static_cast<double>(body.size());
}

// The sample message is built as the argument, before the helper's timed loop starts.
void BM_EncodeSessionConfig(benchmark::State& s) {
  encode_envelope(s, test::typical_session_config());
}
void BM_EncodeCapabilities(benchmark::State& s) {
  encode_envelope(s, test::typical_capabilities());
}
void BM_EncodeDisplayList(benchmark::State& s) {
  encode_envelope(s, test::typical_display_list());
}
void BM_DecodeSessionConfig(benchmark::State& s) {
  decode_envelope(s, test::typical_session_config());
}
void BM_DecodeCapabilities(benchmark::State& s) {
  decode_envelope(s, test::typical_capabilities());
}
void BM_DecodeDisplayList(benchmark::State& s) {
  decode_envelope(s, test::typical_display_list());
}

BENCHMARK(BM_EncodeSessionConfig);
BENCHMARK(BM_EncodeCapabilities);
BENCHMARK(BM_EncodeDisplayList);
BENCHMARK(BM_DecodeSessionConfig);
BENCHMARK(BM_DecodeCapabilities);
BENCHMARK(BM_DecodeDisplayList);

}  // namespace

BENCHMARK_MAIN();

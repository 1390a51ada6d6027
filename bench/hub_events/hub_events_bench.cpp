// What one publish on the control hub's broadcast costs the publisher: with no subscriber,
// with one that reads every event, and with one that never reads (its queue stays full, so
// every publish also drops that queue's oldest event).
#include <benchmark/benchmark.h>

#include "service/hub/hub_events.hpp"

namespace {

using zv::host::service::HubEvents;

const zv::host::service::HubEvent kEvent = zv::control::PinAttemptsFailed{3, false};

void BM_PublishNoSubscriber(benchmark::State& state) {
  HubEvents events;
  for (auto _ : state) benchmark::DoNotOptimize(events.publish(kEvent));
}
BENCHMARK(BM_PublishNoSubscriber);

void BM_PublishReadingSubscriber(benchmark::State& state) {
  HubEvents events;
  auto s = events.subscribe();
  for (auto _ : state) {
    benchmark::DoNotOptimize(events.publish(kEvent));
    benchmark::DoNotOptimize(s->try_recv());
  }
}
BENCHMARK(BM_PublishReadingSubscriber);

void BM_PublishNeverReadingSubscriber(benchmark::State& state) {
  HubEvents events;
  auto s = events.subscribe();
  for (int i = 0; i < 10'000; ++i) events.publish(kEvent);
  for (auto _ : state) benchmark::DoNotOptimize(events.publish(kEvent));
}
BENCHMARK(BM_PublishNeverReadingSubscriber);

}  // namespace

BENCHMARK_MAIN();

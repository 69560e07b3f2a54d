// The state's JSON, written on every poll of the page (every 2 s per window, and as fast as a
// client asks).
#include <benchmark/benchmark.h>

#include "bench/micro/signed_in_state.h"
#include "core/app/state.h"

namespace keln::bench {
namespace {

void writeStateJson(benchmark::State& run, const State& state) {
  std::size_t bytes = 0;
  for (auto _ : run) {
    auto body = stateJson(state);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  run.SetLabel(std::to_string(stateJson(state).size()) + "-byte body");
}

void BM_StateJson_SignedIn(benchmark::State& run) { writeStateJson(run, signedInState()); }
void BM_StateJson_SignedOut(benchmark::State& run) { writeStateJson(run, signedOutState()); }

BENCHMARK(BM_StateJson_SignedIn);
BENCHMARK(BM_StateJson_SignedOut);

}  // namespace
}  // namespace keln::bench

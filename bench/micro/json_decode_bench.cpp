// Decoding what comes from outside: the backend's answers at every refresh, the host's answer
// to every status poll.
#include <benchmark/benchmark.h>

#include "bench/micro/signed_in_state.h"
#include "core/json/reader.h"

namespace keln::bench {
namespace {

// The text is built once by the caller, outside the timed loop. DoNotOptimize keeps the compiler
// from dropping a decode whose value is otherwise unused.
void decode(benchmark::State& run, const std::string& text) {
  for (auto _ : run) {
    auto value = decodeJson(text);
    if (!value) {
      run.SkipWithError("the answer did not decode");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  // Turns the run into a throughput figure: 1000 iterations over a 200-byte text count as 200000
  // bytes.
  run.SetBytesProcessed(run.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_DecodeJson_Locations(benchmark::State& run) { decode(run, backendAnswers().locations); }
void BM_DecodeJson_Quota(benchmark::State& run) { decode(run, backendAnswers().quota); }
void BM_DecodeJson_Billing(benchmark::State& run) { decode(run, backendAnswers().billing); }
void BM_DecodeJson_Session(benchmark::State& run) { decode(run, backendAnswers().session); }
// The temporary line lives until decode returns, so the reference stays valid for the whole run.
void BM_DecodeJson_StatusAnswer(benchmark::State& run) { decode(run, runningTunnelStatusLine(4242)); }

BENCHMARK(BM_DecodeJson_Locations);
BENCHMARK(BM_DecodeJson_Quota);
BENCHMARK(BM_DecodeJson_Billing);
BENCHMARK(BM_DecodeJson_Session);
BENCHMARK(BM_DecodeJson_StatusAnswer);

}  // namespace
}  // namespace keln::bench

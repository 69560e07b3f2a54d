// The micro-benchmarks of keln-core's hot paths. Google Benchmark's own flags apply.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/i18n/i18n.h"

int main(int argc, char** argv) {
  // As at start-up: translation needs the built-in catalogues.
  if (!keln::i18n::loadCatalogs()) {
    std::fputs("the built-in language data did not load\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

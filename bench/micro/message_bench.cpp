// Translation of the texts a snapshot carries (error, notice, tunnel error) and of every
// action's failure, for each poll and each answer.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "core/i18n/i18n.h"

namespace keln::bench {
namespace {

struct Case {
  std::string_view label;
  std::string_view preference;
  std::string_view text;
};

// One text of each kind Message tells apart, in the order it tries them.
constexpr std::array<Case, 7> cases{{
    {"host text (en)", "en-US", "macOS could not complete the VPN operation. Please try again."},
    {"core message (en)", "en-US", "Дочекайтеся завершення поточної дії."},
    {"core message (uk)", "uk", "Дочекайтеся завершення поточної дії."},
    {"HTTP status (en)", "en-US", "Не вдалося виконати запит (HTTP 503). Спробуйте ще раз."},
    {"update notice (de)", "de", "У вас остання версія: 0.1.2."},
    {"unknown text (en)", "en-US", "connect: connection refused"},
    {"core message (system)", "system", "Дочекайтеся завершення поточної дії."},
}};

void BM_Message(benchmark::State& run) {
  const auto& c = cases[static_cast<std::size_t>(run.range(0))];
  for (auto _ : run) {
    auto text = i18n::Message(c.preference, c.text);
    benchmark::DoNotOptimize(text);
  }
  run.SetLabel(std::string(c.label));
}

BENCHMARK(BM_Message)->DenseRange(0, cases.size() - 1);

}  // namespace
}  // namespace keln::bench

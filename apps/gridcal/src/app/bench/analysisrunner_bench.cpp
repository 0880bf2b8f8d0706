// The analysis run's own cost per photo (two entry copies under the data lock, the status and
// measurement records, one progress post) over 1,000 entries with an analyser that returns at
// once, against a bare loop calling the same analyser on the same entries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "app/analysis/analysisrunner.h"

namespace {

constexpr int kEntries = 1000;

QUtils::ErrorChain instantAnalyse(CalibrationEntry& e, float m[4], ShowImageInterface*) {
  for (int j = 0; j < 4; ++j) m[j] = 0.0f;
  e.flags = CalibrationEntry::FLAG_ANALYSED;
  return {};
}

DistortionProfile makeProfile() {
  DistortionProfile profile;
  profile.setCount(kEntries);
  for (int i = 0; i < kEntries; ++i) profile[i] = CalibrationEntry();
  return profile;
}

std::vector<int> allRows() {
  std::vector<int> rows(kEntries);
  for (int i = 0; i < kEntries; ++i) rows[size_t(i)] = i;
  return rows;
}

void BM_AnalysisRunner(benchmark::State& state) {
  DistortionProfile profile = makeProfile();
  const std::vector<int> rows = allRows();
  std::atomic<int> posts{0};
  for (auto _ : state) {
    AnalysisRunner runner(profile, rows);
    runner.run(instantAnalyse, nullptr, [&posts] { posts.fetch_add(1, std::memory_order_relaxed); });
    benchmark::DoNotOptimize(runner.completed);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_AnalysisRunner)->Unit(benchmark::kMicrosecond);

void BM_BareLoop(benchmark::State& state) {
  DistortionProfile profile = makeProfile();
  const std::vector<int> rows = allRows();
  for (auto _ : state) {
    for (int row : rows) {
      float m[4];
      QUtils::ErrorChain error = instantAnalyse(profile[row], m, nullptr);
      benchmark::DoNotOptimize(m);
      benchmark::DoNotOptimize(error);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
